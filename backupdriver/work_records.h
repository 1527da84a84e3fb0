#pragma once

// The small records of the I/O paths, each with its own slab cache, and the helpers that take
// them, pages, bios and completions. None of the helpers prints: their callers report and decide.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/completion.h>
#include <linux/rbtree.h>
#include <linux/mempool.h>
#include <linux/bio.h>
#include <linux/blkdev.h>

#include "generation.h"

struct cow_session;
struct cow_chunk;
struct if_chunk;
struct page;

// The fields of a caller's bio kept while the module redirects it or hands it to a thread.
struct saved_info {
    u32 bi_size;
    sector_t bi_sector;
    void *bi_private;
    bio_end_io_t *bi_end_io;
    struct block_device *bi_bdev;
    u16 bi_idx;
    struct cow_session *cs;
    struct rb_wl *rbwl;
};

// A read hold on a never-copied chunk, taken by virtual-device reads from the origin.
struct rb_wl {
    struct rb_node node;
    s32 intree;
    sector_t n;
    u64 reads;
    u64 writes;
    struct completion done;
};

// One bio queued for a session's submit thread.
struct submit_bio {
    struct bio *bio;
    struct request_queue *q;
    make_request_fn *savedMRF;
    struct list_head list;
};

// Work item for one chunk of one request in one session.
struct chunk_list {
    sector_t chunk;
    struct cow_session *cs;
    struct cow_chunk *cc;
    struct if_chunk *ic;
    struct rb_wl *rbwl;
    struct bio *bio;
    s32 new_ic;
    struct list_head list;
};

// A read bio of a chunk copy, or a virtual-device request part served from the backing file.
struct file_copy {
    struct bio *bio;
    struct completion event;
    loff_t file_start;
    loff_t disk_start;
    sector_t size;
    s32 rb_cache;
    struct list_head fc_list;
    struct list_head list;
    struct cow_chunk *cc;
    struct saved_info *saved_info;
};

// A tree node from a 64-bit key to a page.
struct rb_cache {
    struct rb_node node;
    u64 n;
    struct page *p;
};

// The caches of these records, made at load, and the pool of bio pairs that splits draw from.
extern kmem_cache_q7 *saved_cache;
extern kmem_cache_q7 *rbwl_cache;
extern kmem_cache_q7 *submit_cache;
extern kmem_cache_q7 *cl_cache;
extern kmem_cache_q7 *fc_cache;
extern kmem_cache_q7 *rb_cache;
extern mempool_t *qmr_bp_cache;

struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *si);
struct rb_wl *alloc_rb_wl(void);
void put_rbwl(struct rb_wl *rbwl);
struct submit_bio *alloc_submit_bio(void);
void put_submit_bio(struct submit_bio *sb);
struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
struct file_copy *alloc_file_copy(void);
void put_file_copy(struct file_copy *fc);
struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *rbc);
struct page *alloc_high_page(void);
struct page *alloc_one_page(void);
struct bio *alloc_bio(int pages);
struct completion *alloc_compleation(void);
