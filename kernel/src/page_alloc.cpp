// The page allocator, as the kernel's: each zone hands out blocks of 2^order pages from free
// lists by order, splitting larger blocks and merging a freed block with its free buddy, so
// that pages allocated one after another lie one after another in memory. Each thread keeps a
// short list of free single pages per zone (the kernel's per-CPU lists), filled and drained a
// batch at a time, so that the usual allocation and free take no shared lock.
//
// The memory comes from sections of host memory taken once and kept, so that a page costs list
// operations and not a host allocation with its page faults. A free page holds the allocation
// poison: a freed page is poisoned at once, so that a late user reads garbage, and under
// AddressSanitizer it cannot be touched at all.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"

#include <linux/bitops.h>
#include <linux/mm.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define keep_out(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define let_in(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define keep_out(addr, size) ((void)(addr), (void)(size))
#define let_in(addr, size) ((void)(addr), (void)(size))
#endif

namespace
{

using ksim::detail::max_page_order;

// Platform page flags: a page not allocated (in a free block or on a per-thread list), and a page
// whose memory was never used (poisoned when it is first handed out, so that a new section is
// not touched all at once).
constexpr int PG_free_k = 20;
constexpr int PG_untouched_k = 21;
constexpr unsigned inside_block = ~0u; // the order of a free block's pages but its head

constexpr unsigned section_pages = 1u << max_page_order; // one block of the largest order
// Per-thread lists: filled and drained a batch at a time, drained down once above high.
constexpr unsigned pcp_batch = 32;
constexpr unsigned pcp_high = 6 * pcp_batch;

// A section's page descriptors, in address order. Sections are aligned to a power of two at least
// their size, so that a page finds its section, and so its buddy, from its own address.
struct section {
    struct page map[section_pages];
};
constexpr size_t section_align = [] {
    size_t a = 1;
    while (a < sizeof(section))
        a <<= 1;
    return a;
}();

section *section_of(struct page *page)
{
    return reinterpret_cast<section *>(reinterpret_cast<uintptr_t>(page) & ~(section_align - 1));
}

// Doubly linked, so that a free buddy can be taken out of the middle.
struct free_list {
    struct page *first = nullptr;
    unsigned long count = 0;

    void push(struct page *page)
    {
        page->prev_free = nullptr;
        page->next_free = first;
        if (first)
            first->prev_free = page;
        first = page;
        ++count;
    }
    void remove(struct page *page)
    {
        if (page->prev_free)
            page->prev_free->next_free = page->next_free;
        else
            first = page->next_free;
        if (page->next_free)
            page->next_free->prev_free = page->prev_free;
        page->next_free = page->prev_free = nullptr;
        --count;
    }
    struct page *pop()
    {
        struct page *page = first;
        if (page)
            remove(page);
        return page;
    }
};

// Low memory, and high memory that has no permanent kernel address.
struct zone {
    std::mutex lock; // the free lists
    bool highmem = false;
    free_list free[max_page_order + 1];
};

// Never destroyed: threads that end after the program's static objects give their pages back.
zone *const zones = [] {
    auto *z = new zone[2];
    z[1].highmem = true;
    return z;
}();
std::atomic<long> section_bytes{0};

zone &zone_of(bool highmem)
{
    return zones[highmem ? 1 : 0];
}

unsigned long zone_bits(const zone &z)
{
    return (z.highmem ? 1UL << PG_highmem : 0) | 1UL << PG_free_k;
}

// A new section, as one free block of the largest order. Under z.lock.
void add_section(zone &z)
{
    auto *s = static_cast<section *>(aligned_alloc(section_align, section_align));
    auto *mem = static_cast<char *>(aligned_alloc(PAGE_SIZE, section_pages * PAGE_SIZE));
    if (!s || !mem)
        ksim::detail::die("ksim: out of host memory for pages");
    keep_out(mem, section_pages * PAGE_SIZE);
    for (unsigned i = 0; i < section_pages; ++i) {
        struct page *page = &s->map[i];
        *page = {};
        page->data = mem + i * PAGE_SIZE;
        page->virt = z.highmem ? nullptr : page->data;
        page->flags = zone_bits(z) | 1UL << PG_untouched_k;
        page->order = inside_block;
    }
    s->map[0].order = max_page_order;
    set_bit(PG_buddy, &s->map[0].flags);
    z.free[max_page_order].push(&s->map[0]);
    section_bytes += static_cast<long>(section_pages * PAGE_SIZE);
}

// Takes a free block of 2^order pages, splitting a larger one: its upper halves go back onto the
// lists, so that blocks taken one after another follow each other. Under z.lock.
struct page *take_block(zone &z, unsigned order)
{
    unsigned o = order;
    while (o <= max_page_order && !z.free[o].count)
        ++o;
    if (o > max_page_order) {
        add_section(z);
        o = max_page_order;
    }
    struct page *page = z.free[o].pop();
    clear_bit(PG_buddy, &page->flags);
    while (o > order) {
        --o;
        struct page *upper = page + (1u << o);
        upper->order = o;
        set_bit(PG_buddy, &upper->flags);
        z.free[o].push(upper);
    }
    page->order = order;
    return page;
}

// Puts a free block back, merged with its buddy for as long as the buddy is free too. Under
// z.lock.
void give_block(zone &z, struct page *page, unsigned order)
{
    section *s = section_of(page);
    auto index = static_cast<unsigned>(page - s->map);
    while (order < max_page_order) {
        struct page *buddy = &s->map[index ^ (1u << order)];
        if (!test_bit(PG_buddy, &buddy->flags) || buddy->order != order)
            break;
        z.free[order].remove(buddy);
        clear_bit(PG_buddy, &buddy->flags);
        buddy->order = inside_block;
        page->order = inside_block;
        index &= ~(1u << order);
        page = &s->map[index];
        ++order;
    }
    page->order = order;
    set_bit(PG_buddy, &page->flags);
    z.free[order].push(page);
}

// A thread's lists of free single pages, by zone; given back to the zones when the thread ends.
struct cpu_pages {
    free_list lists[2];

    ~cpu_pages()
    {
        for (int high = 0; high < 2; ++high)
            drain(high, lists[high].count);
    }

    free_list &list(bool highmem) { return lists[highmem ? 1 : 0]; }

    // Pushed last to first, so that they are taken in the order the zone gave them.
    void fill(bool highmem)
    {
        struct page *batch[pcp_batch];
        zone &z = zone_of(highmem);
        {
            std::lock_guard guard(z.lock);
            for (auto &page : batch)
                page = take_block(z, 0);
        }
        for (unsigned i = pcp_batch; i-- > 0;)
            list(highmem).push(batch[i]);
    }

    void drain(bool highmem, unsigned long n)
    {
        zone &z = zone_of(highmem);
        std::lock_guard guard(z.lock);
        for (unsigned long i = 0; i < n; ++i)
            give_block(z, list(highmem).pop(), 0);
    }
};

thread_local cpu_pages this_cpu;

} // namespace

namespace ksim::detail
{

struct page *take_free_pages(bool highmem, unsigned order)
{
    struct page *page;
    if (order == 0) {
        free_list &list = this_cpu.list(highmem);
        if (!list.count)
            this_cpu.fill(highmem);
        page = list.pop();
    } else {
        zone &z = zone_of(highmem);
        std::lock_guard guard(z.lock);
        page = take_block(z, order);
    }
    for (unsigned i = 0; i < (1u << order); ++i) {
        let_in(page[i].data, PAGE_SIZE);
        if (test_bit(PG_untouched_k, &page[i].flags))
            memset(page[i].data, alloc_poison, PAGE_SIZE);
        // Atomic, as every access to a page's flags: a thread merging a block under the zone lock
        // tests the flags of its buddies, which may be this page.
        __atomic_and_fetch(&page[i].flags, 1UL << PG_highmem, __ATOMIC_RELAXED);
        if (i)
            page[i].order = inside_block;
    }
    atomic_set(&page->_count, 1);
    page->order = order;
    return page;
}

void give_free_pages(struct page *page, unsigned order)
{
    if (test_bit(PG_free_k, &page->flags))
        die("BUG: Bad page state: a free page freed again");
    if (page->order != order)
        die("BUG: Bad page state: a page of order " + std::to_string(page->order) +
            " freed as order " + std::to_string(order));
    bool highmem = test_bit(PG_highmem, &page->flags);
    for (unsigned i = 0; i < (1u << order); ++i) {
        // Back as the allocator hands pages out: no owner, no other flags.
        __atomic_store_n(&page[i].flags, zone_bits(zone_of(highmem)), __ATOMIC_RELAXED);
        page[i].mapping = nullptr;
        page[i].index = 0;
        page[i].virt = highmem ? nullptr : page[i].data;
        memset(page[i].data, alloc_poison, PAGE_SIZE);
        keep_out(page[i].data, PAGE_SIZE);
    }
    if (order == 0) {
        free_list &list = this_cpu.list(highmem);
        list.push(page);
        if (list.count > pcp_high)
            this_cpu.drain(highmem, pcp_batch);
    } else {
        zone &z = zone_of(highmem);
        std::lock_guard guard(z.lock);
        give_block(z, page, order);
    }
}

long page_memory_bytes()
{
    return section_bytes.load();
}

} // namespace ksim::detail
