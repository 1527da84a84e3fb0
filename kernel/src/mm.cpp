// Memory: kmalloc, slab caches, mempools, pages with their mappings, vmalloc. Every allocator
// counts what is out, and the fault-injection rules can make any of them fail.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <ksim/fault.h>
#include <ksim/memory.h>
#include "internal.h"
#include "object_pool.h"

#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/vmalloc.h>
#include <linux/fs.h>
#include <linux/wait.h>

namespace
{

using ksim::detail::alloc_poison;

// One count per live allocation of each kind, raised on allocation and lowered on free; the ksim
// accessors below read them.
ksim::detail::cpu_counter kmalloc_count;
ksim::detail::cpu_counter vmalloc_count;
ksim::detail::cpu_counter page_count;
ksim::detail::cpu_counter mempool_count;

// Bytes out, as the kernel would have spent them: kmalloc by its size classes, slab objects by
// their aligned size, pages by their order. vmalloc's bytes are vmalloc_used.
ksim::detail::cpu_counter kmalloc_bytes;
ksim::detail::cpu_counter slab_bytes;
ksim::detail::cpu_counter page_bytes;
// Larger requests get NULL; set_kmalloc_max changes the limit.
std::atomic<size_t> kmalloc_max{128 * 1024};
// When off, __GFP_HIGHMEM is ignored and alloc_pages takes low pages.
std::atomic<bool> highmem_on{true};

std::mutex vmalloc_mutex;
// Maps each live vmalloc address to its size, so vfree can return the bytes to vmalloc_used and
// reject unknown addresses; vmalloc_mutex guards it along with vmalloc_used and vmalloc_budget.
std::map<const void *, size_t> vmalloc_sizes;
size_t vmalloc_used = 0;
size_t vmalloc_budget = 128u << 20; // the i386 vmalloc area

std::mutex reports_mutex;
std::vector<std::string> reports;

// Printed at level 3 and kept for leak_reports until clear_leak_reports.
void leak_report(const std::string &what)
{
    printk("<3>%s\n", what.c_str());
    std::lock_guard lock(reports_mutex);
    reports.push_back(what);
}

void check_gfp_context(gfp_t flags)
{
    // Only an allocation that may sleep goes through might_sleep, so that check runs even when the
    // allocation would succeed.
    if (flags & __GFP_WAIT)
        might_sleep();
}

// kmalloc serves a request from the smallest of its power-of-two caches (32 bytes and up).
long kmalloc_class_bytes(size_t size)
{
    // Doubles until the class holds size: 1 gives 32, 32 gives 32, 33 gives 64, 100 gives 128.
    size_t bytes = 32;
    while (bytes < size)
        bytes <<= 1;
    return static_cast<long>(bytes);
}

// kfree is given only the address, so kmalloc keeps the size asked for in front of the object;
// 16 bytes keep the object as aligned as malloc's own.
struct alignas(16) kmalloc_header {
    // The size asked for, not the class size; kfree recomputes the class from it and finds the red
    // zone from it.
    size_t size;
};

// A red zone behind each object, as the kernel's slab debugging keeps: kfree reports an object
// whose red zone was written, so that a write one past an array shows in every build, not only
// under AddressSanitizer.
constexpr size_t kmalloc_redzone = 64;
constexpr unsigned char redzone_byte = 0x7b;

bool redzone_intact(const kmalloc_header *header)
{
    // The zone begins right after the caller's bytes, not at the end of the size class, so a
    // one-byte overrun is seen. Example: kmalloc(10) puts the zone at offset 10 of the object.
    const auto *zone = reinterpret_cast<const unsigned char *>(header + 1) + header->size;
    for (size_t i = 0; i < kmalloc_redzone; i++)
        if (zone[i] != redzone_byte)
            return false;
    return true;
}

} // namespace

KAPI void *kmalloc(size_t size, gfp_t flags)
{
    check_gfp_context(flags);
    // Fault injection is checked before the size tests, so it can fail even a zero-size request.
    if (ksim::should_fail(ksim::fault_kind::kmalloc))
        return nullptr;
    // ZERO_SIZE_PTR is neither counted nor poisoned, and kfree ignores it.
    if (size == 0)
        return ZERO_SIZE_PTR;
    if (size > kmalloc_max.load())
        return nullptr;
    // The block is the header, then the caller's size bytes, then kmalloc_redzone bytes.
    auto *header =
        static_cast<kmalloc_header *>(malloc(sizeof(kmalloc_header) + size + kmalloc_redzone));
    if (!header)
        return nullptr;
    header->size = size;
    void *p = header + 1;
    // Without __GFP_ZERO the object is filled with alloc_poison, so uninitialised reads see that
    // pattern rather than zeros.
    memset(p, (flags & __GFP_ZERO) ? 0 : alloc_poison, size);
    memset(static_cast<char *>(p) + size, redzone_byte, kmalloc_redzone);
    ++kmalloc_count;
    // Counts the class, not the request: kmalloc(100) adds 128.
    kmalloc_bytes += kmalloc_class_bytes(size);
    return p;
}

KAPI void *kzalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags | __GFP_ZERO);
}

KAPI void kfree(const void *objp)
{
    if (!objp || objp == ZERO_SIZE_PTR)
        return;
    // Steps back over the header, so objp must be an address kmalloc returned.
    auto *header = static_cast<const kmalloc_header *>(objp) - 1;
    // A damaged zone is reported, but the object is still freed and uncounted.
    if (!redzone_intact(header))
        leak_report("slab error in kfree(): a kmalloc object of " + std::to_string(header->size) +
                    " bytes: memory outside object was overwritten");
    kmalloc_bytes -= kmalloc_class_bytes(header->size);
    free(const_cast<kmalloc_header *>(header));
    --kmalloc_count;
}

// Slab caches.
// Slab caches. A cache keeps the objects given back to it for the next allocations.
struct kmem_cache {
    // object_bytes rounds size up to align: 40 with align 64 gives 64, and 40 with align 8 gives
    // 40. kmem_cache_create never passes align 0.
    kmem_cache(const char *name, size_t size, size_t align, unsigned long flags)
        : name(name), size(size), object_bytes((size + align - 1) / align * align), flags(flags),
          objects(size, align)
    {
    }

    std::string name;
    size_t size;
    size_t object_bytes; // size rounded up to the alignment: what one object takes
    unsigned long flags;
    ksim::detail::cpu_counter live;
    ksim::detail::object_pool objects;
};

namespace
{
std::mutex caches_mutex;
// slab_live searches from the newest end, so a reused name finds the later cache.
std::vector<kmem_cache *> caches; // in creation order
// Caches destroyed with objects still out: their memory stays, so that those objects stay valid.
std::vector<kmem_cache *> abandoned_caches;

// SLAB_HWCACHE_ALIGN uses this alignment whatever align was given.
constexpr size_t cache_line = 64;
} // namespace

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
KAPI struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                          unsigned long flags,
                                          void (*ctor)(struct kmem_cache *, void *))
#else
KAPI struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                          unsigned long flags,
                                          void (*ctor)(void *, struct kmem_cache *, unsigned long),
                                          void (*dtor)(void *, struct kmem_cache *, unsigned long))
#endif
{
    might_sleep();
    if (ctor)
        BUG(); // the driver's caches have no constructor; supporting one is not needed
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
    if (dtor)
        BUG();
#endif
    if (ksim::should_fail(ksim::fault_kind::slab_create, name))
        return nullptr;
    // Size 0 becomes 1. Alignment is the cache line under SLAB_HWCACHE_ALIGN, else align, else
    // pointer size.
    auto *c = new kmem_cache(
        name, size ? size : 1,
        (flags & SLAB_HWCACHE_ALIGN) ? cache_line : (align ? align : sizeof(void *)), flags);
    std::lock_guard lock(caches_mutex);
    caches.push_back(c);
    return c;
}

KAPI void kmem_cache_destroy(struct kmem_cache *cachep)
{
    long live = cachep->live.load();
    if (live)
        leak_report("slab error in kmem_cache_destroy(): cache `" + cachep->name +
                    "': Can't free all objects (" + std::to_string(live) + " left)");
    std::lock_guard lock(caches_mutex);
    // Removed from caches either way, so slab_live and slab_caches no longer see it.
    std::erase(caches, cachep);
    if (live)
        abandoned_caches.push_back(cachep);
    else
        delete cachep;
}

KAPI void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    check_gfp_context(flags);
    if (ksim::should_fail(ksim::fault_kind::slab, cachep->name.c_str()))
        return nullptr;
    void *p = cachep->objects.take();
    // Only size bytes are poisoned or zeroed, while slab_bytes counts object_bytes, padding
    // included.
    memset(p, (flags & __GFP_ZERO) ? 0 : alloc_poison, cachep->size);
    ++cachep->live;
    slab_bytes += static_cast<long>(cachep->object_bytes);
    return p;
}

KAPI void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
    // Unlike kfree, freeing NULL here aborts.
    if (!objp)
        ksim::detail::die("BUG: kmem_cache_free of NULL on " + cachep->name);
    cachep->objects.give(objp);
    --cachep->live;
    slab_bytes -= static_cast<long>(cachep->object_bytes);
}

KAPI const char *kmem_cache_name(struct kmem_cache *cachep)
{
    return cachep->name.c_str();
}

// Mempools: a reserve of min_nr elements, used when the element allocator fails; a sleeping
// allocation waits for an element to come back rather than fail.
struct mempool_s {
    // lock guards curr_nr and elements. out counts elements handed out. Sleeping allocators wait
    // on wait until a free refills the reserve.
    spinlock_t lock;
    int min_nr;
    int curr_nr;
    void **elements;
    void *pool_data;
    mempool_alloc_t *alloc;
    mempool_free_t *free;
    wait_queue_head_t wait;
    std::atomic<long> out{0};
};

KAPI mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                               void *pool_data)
{
    might_sleep();
    if (ksim::should_fail(ksim::fault_kind::mempool))
        return nullptr;
    auto *pool = new mempool_s;
    spin_lock_init(&pool->lock);
    init_waitqueue_head(&pool->wait);
    pool->min_nr = min_nr;
    pool->curr_nr = 0;
    // At least one slot, so new[] never gets a count of 0 or less; min_nr of 0 or less means no
    // reserve.
    pool->elements = new void *[min_nr > 0 ? min_nr : 1];
    pool->pool_data = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    while (pool->curr_nr < min_nr) {
        // The reserve is filled with GFP_KERNEL. If one element fails, those already taken are
        // freed newest first and creation fails.
        void *element = alloc_fn(GFP_KERNEL, pool_data);
        if (!element) {
            while (pool->curr_nr)
                free_fn(pool->elements[--pool->curr_nr], pool_data);
            delete[] pool->elements;
            delete pool;
            return nullptr;
        }
        pool->elements[pool->curr_nr++] = element;
    }
    ++mempool_count;
    return pool;
}

KAPI void mempool_destroy(mempool_t *pool)
{
    // Only elements from mempool_alloc not yet passed to mempool_free count here; reserve elements
    // are freed either way.
    long out = pool->out.load();
    if (out)
        leak_report("mempool_destroy: " + std::to_string(out) + " elements still in use");
    while (pool->curr_nr)
        pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
    delete[] pool->elements;
    delete pool;
    --mempool_count;
}

KAPI void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    check_gfp_context(gfp_mask);
    // A sleeping allocation skips fault injection because it waits rather than fail.
    if (!(gfp_mask & __GFP_WAIT) && ksim::should_fail(ksim::fault_kind::mempool))
        return nullptr;
    for (;;) {
        // The element allocator runs without __GFP_WAIT and __GFP_IO, so it fails instead of
        // sleeping; the reserve is used only when it returns NULL.
        void *element = pool->alloc(gfp_mask & ~(__GFP_WAIT | __GFP_IO), pool->pool_data);
        unsigned long flags;
        if (!element) {
            spin_lock_irqsave(&pool->lock, flags);
            if (pool->curr_nr)
                element = pool->elements[--pool->curr_nr];
            spin_unlock_irqrestore(&pool->lock, flags);
        }
        if (element) {
            ++pool->out;
            return element;
        }
        if (!(gfp_mask & __GFP_WAIT))
            return nullptr;
        DEFINE_WAIT(wait);
        // The task joins the wait queue before the reserve is checked, so a mempool_free after the
        // check still wakes it. If the reserve already holds an element, schedule is skipped and
        // the loop retries.
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_lock_irqsave(&pool->lock, flags);
        bool empty = pool->curr_nr == 0;
        spin_unlock_irqrestore(&pool->lock, flags);
        if (empty)
            schedule();
        finish_wait(&pool->wait, &wait);
    }
}

KAPI void mempool_free(void *element, mempool_t *pool)
{
    if (!element)
        return;
    // out drops for every returned element, whether kept or freed.
    --pool->out;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    // Returned elements refill the reserve up to min_nr and wake waiters; past that, they go to
    // the pool's free function.
    if (pool->curr_nr < pool->min_nr) {
        pool->elements[pool->curr_nr++] = element;
        spin_unlock_irqrestore(&pool->lock, flags);
        wake_up(&pool->wait);
        return;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    pool->free(element, pool->pool_data);
}

KAPI void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
    // pool_data carries the element size as an integer in pointer form.
    return kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}

KAPI void mempool_kfree(void *element, void *)
{
    kfree(element);
}

// Pages. A page's bytes live out of line; a high page has no permanent address. The memory
// comes from the page allocator's free lists (page_alloc.cpp).
struct address_space swapper_space;

KAPI struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    check_gfp_context(gfp_mask);
    if (ksim::should_fail(ksim::fault_kind::pages))
        return nullptr;
    // Orders above max_page_order fail. An order-n block counts PAGE_SIZE << n bytes, so order 2
    // counts four pages.
    if (order > ksim::detail::max_page_order)
        return nullptr;
    // High pages are taken only when asked for and set_highmem has not turned them off.
    bool highmem = (gfp_mask & __GFP_HIGHMEM) && highmem_on.load();
    struct page *page = ksim::detail::take_free_pages(highmem, order);
    size_t bytes = PAGE_SIZE << order;
    // Without __GFP_ZERO the contents are whatever the free lists held.
    if (gfp_mask & __GFP_ZERO)
        memset(page->data, 0, bytes);
    ++page_count;
    page_bytes += static_cast<long>(bytes);
    return page;
}

KAPI void __free_pages(struct page *page, unsigned int order)
{
    if (!page)
        ksim::detail::die("BUG: __free_pages of NULL");
    ksim::detail::give_free_pages(page, order);
    --page_count;
    // order must match the allocation's order, or page_bytes drifts.
    page_bytes -= static_cast<long>(PAGE_SIZE << order);
}

KAPI void *page_address(struct page *page)
{
    return page->virt;
}

KAPI struct address_space *page_mapping(struct page *page)
{
    // Swap-cache pages report swapper_space and anonymous pages report none, before page->mapping
    // is consulted.
    if (PageSwapCache(page))
        return &swapper_space;
    if (PageAnon(page))
        return nullptr;
    return page->mapping;
}

KAPI long nr_live_pages(void)
{
    return page_count.load();
}

KAPI void *kmap(struct page *page)
{
    might_sleep();
    // Nothing is mapped: the page's data pointer is returned for high and low pages alike, so
    // kunmap has nothing to undo.
    return page->data;
}

KAPI void kunmap(struct page *) {}

KAPI void *kmap_atomic(struct page *page, enum km_type type)
{
    task_struct *t = current;
    // preempt_count rises before the slot check. Each km_type slot holds one mapping per task at a
    // time.
    ++t->preempt_count;
    if (t->priv->kmap_slot[type])
        ksim::detail::die("BUG: kmap_atomic slot " + std::to_string(type) + " already in use");
    t->priv->kmap_slot[type] = page->data;
    return page->data;
}

KAPI void kunmap_atomic(void *kvaddr, enum km_type type)
{
    task_struct *t = current;
    // The address must be the one kmap_atomic returned for this slot.
    if (t->priv->kmap_slot[type] != kvaddr)
        ksim::detail::die("BUG: kunmap_atomic of an address not mapped in slot " +
                          std::to_string(type));
    t->priv->kmap_slot[type] = nullptr;
    // left_atomic runs only when preempt_count falls to zero and deferred_n is nonzero.
    if (--t->preempt_count == 0 && t->priv->deferred_n)
        ksim::detail::left_atomic(t);
}

// vmalloc: a budget as small as the i386 vmalloc area.
KAPI void *vmalloc(unsigned long size)
{
    might_sleep();
    if (ksim::should_fail(ksim::fault_kind::vmalloc))
        return nullptr;
    std::lock_guard lock(vmalloc_mutex);
    // A zero size, or a size larger than what remains of the budget, fails. Example: with 127 MiB
    // of a 128 MiB budget used, a 2 MiB request fails.
    if (size == 0 || size > vmalloc_budget - vmalloc_used)
        return nullptr;
    void *p = malloc(size);
    if (!p)
        return nullptr;
    memset(p, alloc_poison, size);
    vmalloc_sizes[p] = size;
    vmalloc_used += size;
    ++vmalloc_count;
    return p;
}

KAPI void vfree(const void *addr)
{
    if (!addr)
        return;
    std::lock_guard lock(vmalloc_mutex);
    auto it = vmalloc_sizes.find(addr);
    // Only addresses vmalloc returned and vfree has not yet freed are in the map; any other
    // aborts.
    if (it == vmalloc_sizes.end())
        ksim::detail::die("BUG: vfree of an address vmalloc did not give");
    vmalloc_used -= it->second;
    vmalloc_sizes.erase(it);
    free(const_cast<void *>(addr));
    --vmalloc_count;
}

namespace ksim
{

long kmalloc_live()
{
    return kmalloc_count.load();
}
long vmalloc_live()
{
    return vmalloc_count.load();
}
long pages_live()
{
    return page_count.load();
}
long page_bytes_free()
{
    // page_bytes counts whole orders, so this is the total page memory less every block out.
    return ksim::detail::page_memory_bytes() - page_bytes.load();
}
long mempools_live()
{
    return mempool_count.load();
}

memory_use memory_in_use()
{
    // The other fields are read without a lock; vmalloc is read under vmalloc_mutex.
    memory_use use{kmalloc_bytes.load(), slab_bytes.load(), 0, page_bytes.load()};
    std::lock_guard lock(vmalloc_mutex);
    use.vmalloc = static_cast<long>(vmalloc_used);
    return use;
}

long slab_live(const std::string &cache_name)
{
    std::lock_guard lock(caches_mutex);
    // Newest first, so the later of two same-named caches answers. -1 means no listed cache has
    // that name; abandoned caches are not listed.
    for (auto it = caches.rbegin(); it != caches.rend(); ++it)
        if ((*it)->name == cache_name)
            return (*it)->live.load();
    return -1;
}

bool slab_exists(const std::string &cache_name)
{
    return slab_live(cache_name) >= 0;
}

std::vector<std::string> slab_caches()
{
    std::lock_guard lock(caches_mutex);
    std::vector<std::string> out;
    for (auto *c : caches)
        out.push_back(c->name);
    return out;
}

std::vector<std::string> leak_reports()
{
    std::lock_guard lock(reports_mutex);
    return reports;
}

void clear_leak_reports()
{
    std::lock_guard lock(reports_mutex);
    reports.clear();
}

void set_kmalloc_max(size_t bytes)
{
    // Applies from the next kmalloc on; objects already out keep their sizes.
    kmalloc_max = bytes;
}

void set_vmalloc_budget(size_t bytes)
{
    std::lock_guard lock(vmalloc_mutex);
    vmalloc_budget = bytes;
}
void set_highmem(bool on)
{
    highmem_on = on;
}

} // namespace ksim
