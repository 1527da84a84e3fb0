// The copy thread. It wakes when more than 800 copies are queued, or for a stop; tests the backing
// filesystem's free space against the session's floor; then writes every queued copy into its
// slot, and makes sure the batch is on the backing file's device before readers are sent there.
// While the session is stopping or failed it frees the copies unwritten.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/statfs.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/bio.h>

#include "copy_thread.h"
#include "chunk_copy.h"
#include "fc.h"
#include "generation.h"
#include "kfc.h"
#include "session_maps.h"

// The copy thread writes in batches: it wakes for more than 800 queued chunks, or a stop.
#define COPY_BATCH_THRESHOLD 800

static bool has_batch_or_stop(struct writer_thread *wt)
{
    return atomic_read(&wt->writes) > COPY_BATCH_THRESHOLD || atomic_read(&wt->stop_tread) != 0;
}

// A failed query says nothing about the space left; the writes themselves then report a full
// filesystem.
static void check_free_space(struct cow_session *cs)
{
    struct kstatfs st;
    if (statfs_of_file(cs->cow_file, &st) != 0)
        return;
    if ((u64)st.f_bavail < cs->bfree) {
        printk("<3>%s: ERROR: user specified quota reached, tarnwick session vzt%d ending.\n",
               VZT_NAME, session_id(cs));
        invalidate_session(cs, "USER QUOTA REACHED");
    }
}

// Writes one page of a chunk copy, unless the session is stopping or failed; false when it was
// not written.
static bool write_copy_page(struct cow_session *cs, u64 chunk, struct bio_vec *bv, loff_t pos)
{
    if (!is_valid_session(cs))
        return false;
    down(&cs->file_lock);
    set_marker(cs, &debug_info::cow_write_thread_has_file_lock, chunk);
    ssize_t done = bvec_to_file_f_op(1, cs->cow_file, bv, pos);
    up(&cs->file_lock);
    set_marker(cs, &debug_info::cow_write_thread_has_file_lock, ~0ULL);
    if (done < (ssize_t)bv->bv_len) {
        printk("<3>%s: ERROR: error while doing IO on file: wanted %u, got %u\n", VZT_NAME,
               bv->bv_len, (unsigned)done);
        invalidate_session(cs, "COPY IO ERROR");
        return false;
    }
    return true;
}

// How many vectors from `first` on hold bytes that follow each other in the kernel's address
// space, so that one file write takes them all. A high page has no permanent address: it goes
// alone.
static int contiguous_vectors(struct bio *bio, int first)
{
    struct bio_vec *bv = &bio->bi_io_vec[first];
    char *start = (char *)page_address(bv->bv_page);
    if (!start)
        return 1;
    char *end = start + bv->bv_offset + bv->bv_len;
    int n = 1;
    for (; first + n < bio->bi_vcnt; n++) {
        struct bio_vec *next = bv + n;
        char *next_start = (char *)page_address(next->bv_page);
        if (!next_start || next_start + next->bv_offset != end)
            break;
        end += next->bv_len;
    }
    return n;
}

// Writes n contiguous vectors in one call. When that call does not move them all, the pages
// from the first one it did not write whole are written one by one, so that a failure is
// reported, and leaves the file, as a page-by-page write does. The number of vectors written.
static int write_copy_run(struct cow_session *cs, u64 chunk, struct bio_vec *bv, int n, loff_t pos)
{
    int written = 0;
    if (n > 1 && is_valid_session(cs)) {
        unsigned bytes = 0;
        for (int i = 0; i < n; i++)
            bytes += bv[i].bv_len;
        down(&cs->file_lock);
        set_marker(cs, &debug_info::cow_write_thread_has_file_lock, chunk);
        ssize_t done = file_transfer(1, cs->cow_file,
                                     (char *)page_address(bv->bv_page) + bv->bv_offset, pos, bytes);
        up(&cs->file_lock);
        set_marker(cs, &debug_info::cow_write_thread_has_file_lock, ~0ULL);
        for (; written < n && done >= (ssize_t)bv[written].bv_len; written++) {
            done -= bv[written].bv_len;
            pos += bv[written].bv_len;
        }
    }
    for (; written < n && write_copy_page(cs, chunk, &bv[written], pos); written++)
        pos += bv[written].bv_len;
    return written;
}

// Writes a read record's pages, contiguous ones together, and frees each right after its write
// (or unwritten, once the session is stopping or failed). Whether a page was written.
static bool write_copy_read(struct cow_session *cs, u64 chunk, struct file_copy *fc)
{
    struct bio *bio = fc->bio;
    loff_t pos = fc->file_start;
    bool written = false;
    for (int i = 0; i < bio->bi_vcnt;) {
        int n = contiguous_vectors(bio, i);
        written = write_copy_run(cs, chunk, &bio->bi_io_vec[i], n, pos) > 0 || written;
        for (int end = i + n; i < end; i++) {
            struct bio_vec *bv = &bio->bi_io_vec[i];
            pos += bv->bv_len;
            __free_pages(bv->bv_page, 0);
            bv->bv_page = NULL;
        }
    }
    return written;
}

// Writes a chunk's copy into its slot and frees it. The chunk's vert_lock stays held: readers
// keep waiting for it until the batch is on the device. Whether a page was written.
static bool write_copied_chunk(struct cow_session *cs, struct if_chunk *ic)
{
    set_marker(cs, &debug_info::cow_write_thread_working, ic->chunk);
    down(&ic->vert_lock);
    set_marker(cs, &debug_info::cow_write_thread_has_virt_lock, ic->chunk);

    bool written = false;
    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list)
    {
        written = write_copy_read(cs, ic->chunk, fc) || written;
        free_copy_read(fc);
    }
    // Once per chunk, outside file_lock: a pass over many chunks gives the processor up.
    if (written)
        cond_resched();
    return written;
}

// The chunk is done: from now on its readers go to the backing file, or fail with the session.
static void release_copied_chunk(struct cow_session *cs, struct if_chunk *ic)
{
    list_del(&ic->submit_list);
    atomic_inc(&ic->processed);
    up(&ic->vert_lock);
    set_marker(cs, &debug_info::cow_write_thread_has_virt_lock, ~0ULL);
    set_marker(cs, &debug_info::cow_write_thread_working, ~0ULL);
    WRITE_ONCE(ic->real_thread_free, ic->real_thread_free + 1);
    put_and_dec_if(cs, ic);
}

static void copy_work(struct cow_session *cs)
{
    if (READ_ONCE(cs->cow_file))
        check_free_space(cs);
    LIST_HEAD(work);
    take_thread_work(cs->real_thread, &work);
    bool written = false;
    struct if_chunk *ic, *next;
    list_for_each_entry(ic, &work, submit_list) written = write_copied_chunk(cs, ic) || written;
    // Readers are sent to the file for the batch's chunks only once it is on the device.
    if (written)
        sync_backing_file(cs, "COPY IO ERROR");
    list_for_each_entry_safe(ic, next, &work, submit_list) release_copied_chunk(cs, ic);
}

int cow_write_thread(void *data)
{
    return run_session_thread(data, "%s_copy/%d.%d", &cow_session::real_thread, has_batch_or_stop,
                              true, copy_work);
}
