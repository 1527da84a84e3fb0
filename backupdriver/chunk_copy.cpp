// The chunk copy and the per-request page cache.
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/slab.h>
#include <linux/completion.h>
#include <linux/string.h>

#include "chunk_copy.h"
#include "fc.h"
#include "session_maps.h"
#include "transfers.h"
#include "trees.h"

static void end_copy_read(struct bio *bio)
{
    complete(&((struct file_copy *)bio->bi_private)->event);
}

DEFINE_BIO_END_IO(cow_bio_endIO, end_copy_read)

static void copy_page_contents(struct page *to, struct page *from)
{
    char *dst = (char *)kmap_atomic(to, KM_USER0);
    char *src = (char *)kmap_atomic(from, KM_USER1);
    memcpy(dst, src, PAGE_SIZE);
    kunmap_atomic(dst, KM_USER0);
    kunmap_atomic(src, KM_USER1);
}

int read_from_page_cache(struct rb_root *rb, struct bio *bio)
{
    if (!rb)
        return 0;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        struct page *cached = rb_search(rb, bio->bi_sector + 8 * (u64)i);
        if (!cached)
            return 0;
        copy_page_contents(bio->bi_io_vec[i].bv_page, cached);
    }
    return 1;
}

// Called once the read has completed: bi_sector has moved on, so the read's first sector comes
// from the position it was sent for.
void cache_pages(struct cow_session *cs, struct rb_root *rb, struct file_copy *fc)
{
    if (!rb)
        return;
    struct bio *bio = fc->bio;
    sector_t first = (fc->disk_start >> 9) + cs->part.start_sect;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        struct rb_cache *node = alloc_rb_cache();
        if (!node) {
            printk("<3>%s: ERROR: Could not allocate rb page cache for chunk cache.\n", VZT_NAME);
            return;
        }
        node->p = alloc_high_page();
        if (!node->p) {
            printk("<3>%s: ERROR: Could not allocate rb page for chunk cache.\n", VZT_NAME);
            put_rb_cache(node);
            return;
        }
        copy_page_contents(node->p, bio->bi_io_vec[i].bv_page);
        node->n = first + 8 * (u64)i;
        rb_insert(rb, node);
    }
}

void free_copy_read(struct file_copy *fc)
{
    for (int i = 0; i < fc->bio->bi_vcnt; i++)
        if (fc->bio->bi_io_vec[i].bv_page)
            __free_pages(fc->bio->bi_io_vec[i].bv_page, 0);
    bio_put(fc->bio);
    list_del(&fc->fc_list);
    put_file_copy(fc);
}

// Frees the reads of a copy that is given up.
static void release_copy_reads(struct if_chunk *ic)
{
    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) free_copy_read(fc);
}

static struct file_copy *new_copy_read(struct cow_session *cs, struct if_chunk *ic,
                                       struct block_device *bdev, struct cow_chunk *cc, u64 offset)
{
    struct bio *bio = alloc_bio(BIO_MAX_PAGES);
    if (!bio)
        return NULL;
    struct file_copy *fc = alloc_file_copy();
    if (!fc) {
        bio_put(bio);
        return NULL;
    }
    fc->rb_cache = 0;
    init_completion(&fc->event);
    fc->bio = bio;
    fc->file_start = cc->new_chunk * cs->chunk_size + offset;
    fc->disk_start = cc->old_chunk * cs->chunk_size + offset;
    fc->size = 0;
    fc->cc = NULL;
    fc->saved_info = NULL;
    bio->bi_bdev = bdev;
    bio->bi_rw = READ;
    bio->bi_end_io = cow_bio_endIO;
    bio->bi_private = fc;
    bio->bi_sector = (fc->disk_start >> 9) + cs->part.start_sect;
    list_add_tail(&fc->fc_list, &ic->fc_list_head);
    return fc;
}

// How many bytes of the chunk lie on the partition: the last chunk of a partition whose size is
// not a whole number of chunks is read only up to the partition's end, which may be the disk's.
static u64 chunk_bytes_on_partition(struct cow_session *cs, u64 chunk)
{
    u64 part_bytes = cs->part.nr_sects << 9;
    u64 start = chunk * cs->chunk_size;
    return start + cs->chunk_size <= part_bytes ? cs->chunk_size : part_bytes - start;
}

// Builds the reads of one chunk, each as large as the disk's queue takes; false when memory ran
// out.
static bool build_copy_reads(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             struct request_queue *q, struct cow_chunk *cc)
{
    u64 copy_len = chunk_bytes_on_partition(cs, cc->old_chunk);
    u64 len_submitted = 0;
    struct file_copy *read = NULL;
    struct page *page = NULL;
    while (len_submitted < copy_len) {
        if (!read && !(read = new_copy_read(cs, ic, bdev, cc, len_submitted)))
            break;
        if (!page && !(page = alloc_one_page()))
            break;
        unsigned len = (unsigned)min_t(u64, PAGE_SIZE, copy_len - len_submitted);
        int added = bio_add_copy_page(q, read->bio, page, len);
        read->size = read->bio->bi_size;
        if (added == (int)len) {
            len_submitted += added;
            page = NULL;
        } else if (read->bio->bi_vcnt == 0) {
            break; // a queue that takes not even one page
        } else {
            read = NULL;
        }
    }
    if (page)
        __free_pages(page, 0);
    return len_submitted == copy_len;
}

// A read that completed with an error holds no old contents.
static bool read_failed(struct bio *bio)
{
    return !test_bit(BIO_UPTODATE, &bio->bi_flags);
}

struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned *copied)
{
    if (not_valid_session(cs))
        return NULL;
    const char *reason = "OUT OF MEMEORY";
    struct request_queue *q = bdev && bdev->bd_disk ? bdev->bd_disk->queue : NULL;
    struct cow_chunk *cc = q ? alloc_cow_chunk() : NULL;
    if (!cc)
        goto failed;
    cc->old_chunk = ic->chunk;
    set_chunk_pos(cs, cc);

    if (!build_copy_reads(cs, ic, bdev, q, cc))
        goto failed;

    {
        // All reads go out before the first wait. One the submit thread cannot take ends the
        // sending; the reads before it are still waited for.
        struct file_copy *fc, *unsent = NULL;
        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
            fc->rb_cache = read_from_page_cache(rb, fc->bio);
            if (fc->rb_cache)
                continue;
            count_page_in(fc->bio);
            if (submitMRF(cs, q, savedMRF, fc->bio)) {
                unsent = fc;
                break;
            }
        }
        bool all_sent = unsent == NULL;
        bool read_error = false;
        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
            if (fc == unsent)
                break;
            if (fc->rb_cache)
                continue;
            wait_for_completion(&fc->event);
            if (read_failed(fc->bio))
                read_error = true;
            else
                cache_pages(cs, rb, fc);
        }
        if (!all_sent)
            goto failed;
        if (read_error) {
            reason = "COPY IO ERROR";
            goto failed;
        }
    }

    if (merge_bio)
        *copied += io_on_if_chunk(cs, ic, cc, merge_bio, 1);
    atomic_inc(&ic->count);
    submit_ic_file_write(ic, cs);
    return cc;

failed:
    printk("<3>%s: ERROR: could not copy chunk %llu.\n", VZT_NAME, (unsigned long long)ic->chunk);
    invalidate_session(cs, reason);
    release_copy_reads(ic);
    kfree(cc);
    return NULL;
}
