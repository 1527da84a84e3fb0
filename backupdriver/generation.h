#pragma once

// The forms of the kernel interfaces that changed between 2.6.10 and 2.6.26, one helper each, so
// that the rest of the driver is written once for every kernel generation.
#include <linux/version.h>
#include <linux/types.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/bio.h>
#include <linux/blkdev.h>

struct file;
struct kstatfs;
struct address_space;

typedef struct kmem_cache kmem_cache_q7;

kmem_cache_q7 *kmem_cache_create_q7(const char *name, size_t size);
// The pool of bio pairs that bio_split draws from.
mempool_t *create_bp_pool(void);
// Ends a whole request with err.
void bio_endIO(struct bio *bio, int err);
// Adds a page of a chunk copy's read to its bio; returns the bytes added.
int bio_add_copy_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned len);
// Counts a read the module sends for its own purposes as paged in.
void count_page_in(struct bio *bio);
int statfs_of_file(struct file *file, struct kstatfs *st);
// Lets the writeback of a file the module has dirtied catch up.
void throttle_dirty_file(struct address_space *mapping);
// The time of a snapshot in seconds.
unsigned long seconds_now(void);
// Returns once every request that read a queue's make_request function before the call has
// entered that function.
void wait_for_grace_period(void);

// A bio completion callback. Kernels before 2.6.24 may end a bio in several calls, each with the
// bytes done so far; the callback's work runs once, on the call after which no bytes remain.
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
#define DECLARE_BIO_END_IO(name) void name(struct bio *bio, int err)
#define DEFINE_BIO_END_IO(name, on_end)                                                            \
    void name(struct bio *bio, int)                                                                \
    {                                                                                              \
        on_end(bio);                                                                               \
    }
#else
#define DECLARE_BIO_END_IO(name) int name(struct bio *bio, unsigned int bytes_done, int err)
#define DEFINE_BIO_END_IO(name, on_end)                                                            \
    int name(struct bio *bio, unsigned int, int)                                                   \
    {                                                                                              \
        if (bio->bi_size == 0)                                                                     \
            on_end(bio);                                                                           \
        return 0;                                                                                  \
    }
#endif
