#pragma once

#include <linux/types.h>
#include <linux/gfp.h>
#include <asm/atomic.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_CACHE_SIZE PAGE_SIZE
#define PAGE_CACHE_SHIFT PAGE_SHIFT

// page->flags bits
#define PG_locked 0
#define PG_uptodate 3
#define PG_dirty 4
#define PG_highmem 8 /* no permanent kernel address: reached through kmap only */
#define PG_swapcache 15
#define PG_buddy 19 /* heads a free block of the page allocator */

#define PAGE_MAPPING_ANON 1

struct address_space;

struct page {
    unsigned long flags;
    atomic_t _count;
    struct address_space *mapping; // owner of a page-cache page; low bit set for anonymous pages
    unsigned long index;
    void *virt;             // the permanent kernel address, or NULL for a high page
    void *data;             // platform: where the page's bytes live
    struct page *next_free; // platform: links on the page allocator's free lists
    struct page *prev_free;
    unsigned int order; // platform: the order of the block it heads
};

#define PageHighMem(page) test_bit(PG_highmem, &(page)->flags)
#define PageSwapCache(page) test_bit(PG_swapcache, &(page)->flags)
#define PageAnon(page) (((unsigned long)(page)->mapping & PAGE_MAPPING_ANON) != 0)

KAPI void *page_address(struct page *page);
KAPI struct address_space *page_mapping(struct page *page);
extern "C" KSYM_EXPORT struct address_space swapper_space;

// The pages allocated by the platform and not yet freed.
KAPI long nr_live_pages(void);
