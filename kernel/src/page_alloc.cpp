// The page allocator's memory. Pages are carved from sections of host memory that are taken once
// and kept: a freed page goes onto a free list of its zone and order, as in the kernel, so that a
// page costs a list operation and not a host allocation with its page faults. Each thread keeps
// a short list of free single pages per zone (the kernel's per-CPU lists) and moves them to and
// from its zone's lists in batches, so that the usual allocation and free take no shared lock.
//
// Pages on the free lists hold the allocation poison: a freed page is poisoned at once, so that
// a late user of it reads garbage, and under AddressSanitizer it cannot be touched at all.
#include <atomic>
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

constexpr unsigned section_pages = 1u << max_page_order; // room for the largest allocation
// Per-thread lists: refilled and drained a batch at a time, drained down once above high.
constexpr unsigned pcp_batch = 32;
constexpr unsigned pcp_high = 6 * pcp_batch;

struct section {
    struct page map[section_pages]; // the section's page descriptors, in address order
};

struct free_list {
    struct page *first = nullptr;
    unsigned long count = 0;

    void push(struct page *page)
    {
        page->next_free = first;
        first = page;
        ++count;
    }
    struct page *pop()
    {
        struct page *page = first;
        if (page) {
            first = page->next_free;
            page->next_free = nullptr;
            --count;
        }
        return page;
    }
};

// Low memory, and high memory that has no permanent kernel address.
struct zone {
    std::mutex lock; // the free lists and the section being carved
    bool highmem = false;
    free_list free[max_page_order + 1];
    section *carving = nullptr;
    unsigned carved = 0; // pages of `carving` handed out so far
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

// A fresh page descriptor of zone z for bytes at data; the bytes are poisoned.
void init_page(struct page *page, const zone &z, char *data)
{
    *page = {};
    page->data = data;
    if (z.highmem)
        set_bit(PG_highmem, &page->flags);
    else
        page->virt = data;
    memset(data, ksim::detail::alloc_poison, PAGE_SIZE);
    set_bit(PG_buddy, &page->flags);
    keep_out(data, PAGE_SIZE);
}

void start_section(zone &z)
{
    auto *s = new section;
    auto *mem = static_cast<char *>(aligned_alloc(PAGE_SIZE, section_pages * PAGE_SIZE));
    if (!mem)
        ksim::detail::die("ksim: out of host memory for pages");
    for (unsigned i = 0; i < section_pages; ++i)
        s->map[i].data = mem + i * PAGE_SIZE; // described lazily, as pages are carved
    z.carving = s;
    z.carved = 0;
    section_bytes += static_cast<long>(section_pages * PAGE_SIZE);
}

// Takes 2^order pages never used before from the section being carved; what is left of a
// section too small for them goes onto the single-page list. Under z.lock.
struct page *carve(zone &z, unsigned order)
{
    unsigned n = 1u << order;
    if (z.carving && z.carved + n > section_pages) {
        while (z.carved < section_pages) {
            struct page *rest = &z.carving->map[z.carved++];
            init_page(rest, z, static_cast<char *>(rest->data));
            z.free[0].push(rest);
        }
    }
    if (!z.carving || z.carved == section_pages)
        start_section(z);
    struct page *first = &z.carving->map[z.carved];
    for (unsigned i = 0; i < n; ++i)
        init_page(first + i, z, static_cast<char *>(first[i].data));
    z.carved += n;
    return first;
}

// Under z.lock.
struct page *take_from_zone(zone &z, unsigned order)
{
    struct page *page = z.free[order].pop();
    return page ? page : carve(z, order);
}

// A thread's lists of free single pages, by zone; given back to the zones when the thread ends.
struct cpu_pages {
    free_list lists[2];

    ~cpu_pages()
    {
        for (int high = 0; high < 2; ++high)
            move_to_zone(high, lists[high].count);
    }

    free_list &list(bool highmem) { return lists[highmem ? 1 : 0]; }

    void refill(bool highmem)
    {
        zone &z = zone_of(highmem);
        std::lock_guard guard(z.lock);
        for (unsigned i = 0; i < pcp_batch; ++i)
            list(highmem).push(take_from_zone(z, 0));
    }

    void move_to_zone(bool highmem, unsigned long n)
    {
        zone &z = zone_of(highmem);
        std::lock_guard guard(z.lock);
        for (unsigned long i = 0; i < n; ++i)
            z.free[0].push(list(highmem).pop());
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
            this_cpu.refill(highmem);
        page = list.pop();
    } else {
        zone &z = zone_of(highmem);
        std::lock_guard guard(z.lock);
        page = take_from_zone(z, order);
    }
    for (unsigned i = 0; i < (1u << order); ++i) {
        let_in(page[i].data, PAGE_SIZE);
        clear_bit(PG_buddy, &page[i].flags);
    }
    atomic_set(&page->_count, 1);
    page->order = order;
    return page;
}

void give_free_pages(struct page *page, unsigned order)
{
    if (test_bit(PG_buddy, &page->flags))
        die("BUG: Bad page state: a free page freed again");
    if (page->order != order)
        die("BUG: Bad page state: a page of order " + std::to_string(page->order) +
            " freed as order " + std::to_string(order));
    bool highmem = test_bit(PG_highmem, &page->flags);
    for (unsigned i = 0; i < (1u << order); ++i) {
        // Back as the allocator hands pages out: no owner, no other flags.
        page[i].flags = highmem ? 1UL << PG_highmem : 0;
        page[i].mapping = nullptr;
        page[i].index = 0;
        page[i].virt = highmem ? nullptr : page[i].data;
        memset(page[i].data, alloc_poison, PAGE_SIZE);
        set_bit(PG_buddy, &page[i].flags);
        keep_out(page[i].data, PAGE_SIZE);
    }
    if (order == 0) {
        free_list &list = this_cpu.list(highmem);
        list.push(page);
        if (list.count > pcp_high)
            this_cpu.move_to_zone(highmem, pcp_batch);
    } else {
        zone &z = zone_of(highmem);
        std::lock_guard guard(z.lock);
        z.free[order].push(page);
    }
}

long page_memory_bytes()
{
    return section_bytes.load();
}

} // namespace ksim::detail
