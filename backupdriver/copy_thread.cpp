// The copy thread. It wakes when more than 800 copies are queued, or for a stop; tests the backing
// filesystem's free space against the session's floor; then writes every queued copy into its
// slot. While the session is stopping or failed it frees the copies unwritten.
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
               VZT_NAME, cs->clone_id);
        invalidate_session(cs, "USER QUOTA REACHED");
    }
}

// Writes one page of a chunk copy, or only frees it once the session is stopping or failed.
static void write_copy_page(struct cow_session *cs, struct bio_vec *bv, loff_t pos)
{
    struct debug_info *d = cs->debug_info;
    if (is_valid_session(cs)) {
        down(&cs->file_lock);
        d->cow_write_thread_has_file_lock = d->cow_write_thread_working;
        ssize_t done = bvec_to_file_f_op(1, cs->cow_file, bv, pos);
        up(&cs->file_lock);
        d->cow_write_thread_has_file_lock = ~0ULL;
        if (done < (ssize_t)bv->bv_len) {
            printk("<3>%s: ERROR: error while doing IO on file: wanted %u, got %u\n", VZT_NAME,
                   bv->bv_len, (unsigned)done);
            invalidate_session(cs, "COPY IO ERROR");
        } else {
            cond_resched();
        }
    }
    __free_pages(bv->bv_page, 0);
    bv->bv_page = NULL;
}

static void write_copied_chunk(struct cow_session *cs, struct if_chunk *ic)
{
    struct debug_info *d = cs->debug_info;
    d->cow_write_thread_working = ic->chunk;
    down(&ic->vert_lock);
    d->cow_write_thread_has_virt_lock = ic->chunk;

    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list)
    {
        loff_t pos = fc->file_start;
        for (int i = 0; i < fc->bio->bi_vcnt; i++) {
            struct bio_vec *bv = &fc->bio->bi_io_vec[i];
            write_copy_page(cs, bv, pos);
            pos += bv->bv_len;
        }
        free_copy_read(fc);
    }

    list_del(&ic->submit_list);
    atomic_inc(&ic->processed);
    up(&ic->vert_lock);
    d->cow_write_thread_has_virt_lock = ~0ULL;
    d->cow_write_thread_working = ~0ULL;
    ic->real_thread_free++;
    put_and_dec_if(cs, ic);
}

static void copy_work(struct cow_session *cs)
{
    if (READ_ONCE(cs->cow_file))
        check_free_space(cs);
    LIST_HEAD(work);
    take_thread_work(cs->real_thread, &work);
    struct if_chunk *ic, *next;
    list_for_each_entry_safe(ic, next, &work, submit_list) write_copied_chunk(cs, ic);
}

int cow_write_thread(void *data)
{
    return run_session_thread(data, "%s_copy/%d.%d", &cow_session::real_thread, has_batch_or_stop,
                              true, copy_work);
}
