/*
 * Flags that say what an allocator may do to satisfy a request, such as sleep, start I/O or call
 * into the filesystem. From GFP_NOIO to GFP_HIGHUSER each mask adds one permission to the one
 * before it.
 */
#pragma once

#include <linux/types.h>

#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_WAIT 0x10u // may sleep
#define __GFP_HIGH 0x20u // may use emergency pools
#define __GFP_IO 0x40u   // may start physical I/O
#define __GFP_FS 0x80u   // may call into the filesystem
#define __GFP_ZERO 0x8000u
#define __GFP_HARDWALL 0x20000u

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL | __GFP_HIGHMEM)

struct page;
// Allocates 2^order pages: order 2 gives four. Free them with the same order.
KAPI struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
#define alloc_page(gfp) alloc_pages(gfp, 0)
KAPI void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
