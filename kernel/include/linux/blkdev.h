#pragma once

#include <linux/types.h>
#include <linux/version.h>
#include <linux/spinlock.h>
#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/fs.h>
#include <asm/atomic.h>

struct request_queue;
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 25)
typedef struct request_queue request_queue_t;
#endif

// 0: the function took the bio. Non-zero: it remapped bi_bdev/bi_sector and the block layer must
// submit the bio again.
typedef int(make_request_fn)(struct request_queue *q, struct bio *bio);
// How many bytes of bvec the queue takes into bio.
typedef int(merge_bvec_fn)(struct request_queue *q, struct bio *bio, struct bio_vec *bvec);

#define QUEUE_FLAG_DEAD 5

#define BLK_BOUNCE_HIGH ((u64)0x38000000ULL) // the end of i386 low memory
#define BLK_BOUNCE_ANY (~(u64)0)
#define BLK_DEFAULT_SG_TIMEOUT 0

#define SAFE_MAX_SECTORS 255
#define MAX_PHYS_SEGMENTS 128
#define MAX_HW_SEGMENTS 128
#define MAX_SEGMENT_SIZE 65536

struct request_queue {
    ::make_request_fn *make_request_fn; // read without the queue lock on every submission
    ::merge_bvec_fn *merge_bvec_fn;
    void *queuedata;
    unsigned long queue_flags;
    spinlock_t __queue_lock;
    spinlock_t *queue_lock; // NULL until someone gives the queue a lock

    unsigned long bounce_pfn; // highest page frame that needs no bouncing
    gfp_t bounce_gfp;

    unsigned int max_sectors;
    unsigned int max_hw_sectors;
    unsigned short max_phys_segments;
    unsigned short max_hw_segments;
    unsigned short hardsect_size;
    unsigned int max_segment_size;
    unsigned long seg_boundary_mask;
    unsigned int dma_alignment;

    atomic_t refcnt; // platform: freed at the last reference
};

KAPI struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
// Installs mfn and gives the queue the block layer's default limits.
KAPI void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
KAPI void blk_queue_bounce_limit(struct request_queue *q, u64 dma_addr);
KAPI void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors);
KAPI void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments);
KAPI void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments);
KAPI void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
KAPI void blk_queue_hardsect_size(struct request_queue *q, unsigned short size);
KAPI void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn *mbfn);
// Marks the queue dead and drops the creator's reference.
KAPI void blk_cleanup_queue(struct request_queue *q);
KAPI int blk_get_queue(struct request_queue *q);
KAPI void blk_put_queue(struct request_queue *q);

// The block device must be open (bd_disk is set only then).
static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
    return bdev->bd_disk->queue;
}

static inline int bdev_hardsect_size(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);
    return q && q->hardsect_size ? q->hardsect_size : 512;
}

// Remaps a partition's bio to its whole disk and hands it to the queue's make_request_fn, again
// while that returns non-zero. From 2.6.22 a bio submitted from inside a make_request_fn waits on
// the task until that function has returned.
KAPI void generic_make_request(struct bio *bio);
// Sets the direction, counts page-in or page-out sectors and submits.
KAPI void submit_bio(int rw, struct bio *bio);
