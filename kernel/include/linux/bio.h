#pragma once

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/version.h>
#include <linux/mempool.h>
#include <asm/atomic.h>

struct page;
struct block_device;
struct request_queue;
struct bio;

#define BIO_MAX_PAGES 256
#define BIO_MAX_SIZE (BIO_MAX_PAGES << 12)

struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

// The completion callback: from 2.6.24 it gets the bio and its status; earlier ones also get
// the bytes done and may be called before the whole bio has completed.
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
typedef void(bio_end_io_t)(struct bio *, int);
#else
typedef int(bio_end_io_t)(struct bio *, unsigned int, int);
#endif
typedef void(bio_destructor_t)(struct bio *);

struct bio {
    sector_t bi_sector;
    struct bio *bi_next; // request queue link, and the deferred-submission list
    struct block_device *bi_bdev;
    unsigned long bi_flags; // status, BIO_* bits
    unsigned long bi_rw;    // bottom bits: read or write, read-ahead; see BIO_RW_*
    unsigned short bi_vcnt; // how many bio_vecs
    unsigned short bi_idx;  // current index into bi_io_vec
    unsigned short bi_phys_segments;
    unsigned short bi_hw_segments;
    unsigned int bi_size;     // residual I/O count in bytes
    unsigned int bi_max_vecs; // how many bio_vecs the array can hold
    struct bio_vec *bi_io_vec;
    bio_end_io_t *bi_end_io;
    atomic_t bi_cnt;
    void *bi_private;
    bio_destructor_t *bi_destructor;
};

// bi_flags
#define BIO_UPTODATE 0
#define BIO_RW_BLOCK 1
#define BIO_EOF 2
#define BIO_SEG_VALID 3
#define BIO_CLONED 4
#define bio_flagged(bio, flag) ((bio)->bi_flags & (1UL << (flag)))

// bi_rw
#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2
#define BIO_RW_FAILFAST 3
#define BIO_RW_SYNC 4
#define BIO_RW_META 5

#define READ 0
#define WRITE 1
#define READA 2
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
// The segments of a request start at bi_idx: a bio cloned by a stacking driver may carry vectors
// in front of it that are not part of the request.
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_for_each_segment(bvl, bio, i)                                                          \
    for ((i) = (bio)->bi_idx, (bvl) = bio_iovec_idx((bio), (i)); (i) < (bio)->bi_vcnt;             \
         (i)++, (bvl)++)

// A bio split in two; the halves live inside the pair.
struct bio_pair {
    struct bio bio1, bio2;
    struct bio_vec bv1, bv2;
    atomic_t cnt;
    int error;
};

// Allocation. bio_alloc returns NULL for more than BIO_MAX_PAGES vectors; the vector array holds
// at least nr_iovecs (rounded up to the kernel's pool sizes). bio_put frees the bio and its vectors
// at the last reference, never its pages.
KAPI struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs);
KAPI void bio_put(struct bio *bio);
#define bio_get(bio) atomic_inc(&(bio)->bi_cnt)

// Fill calls: the number of bytes taken (len), or 0 when the bio has reached its queue's limits.
// bio_add_page uses the queue of bi_bdev (which must be set) and its max_sectors.
KAPI int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
KAPI int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page,
                         unsigned int len, unsigned int offset);
#endif

// Ending a bio. A cleared BIO_UPTODATE flag turns a success into -EIO. Nothing touches the bio
// after its bi_end_io ran: the callback may free it.
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
KAPI void bio_endio(struct bio *bio, int error);
#else
// Ends bytes_done bytes: bi_size shrinks and bi_sector advances by them before bi_end_io runs.
KAPI void bio_endio(struct bio *bio, unsigned int bytes_done, int error);
#endif

// Splits a single-vector bio at first_sectors. The master ends once both halves have ended and
// bio_pair_release has dropped the caller's reference; the pair then goes back to pool.
KAPI struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors);
KAPI void bio_pair_release(struct bio_pair *dbio);
