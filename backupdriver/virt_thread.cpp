// The virtual thread and its transfers through the backing file.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/bio.h>
#include <linux/highmem.h>
#include <linux/sched.h>

#include "virt_thread.h"
#include "fc.h"
#include "generation.h"
#include "kfc.h"
#include "transfers.h"
#include "work_records.h"

void io_on_chunk(struct cow_session *cs, struct file_copy *fc)
{
    struct bio *bio = fc->bio;
    struct cow_chunk *cc = fc->cc;
    int rw = (bio->bi_rw & 3) == 1 ? 1 : 0;
    u64 p = calc_bio_disk_pos(cs, cc, bio);
    u64 s = cc->old_chunk * cs->chunk_size;
    struct bio_vec *bv;
    int i;
    bio_for_each_segment(bv, bio, i)
    {
        u64 len = bv->bv_len;
        if (s <= p && p < s + cs->chunk_size) {
            unsigned to_copy = (unsigned)min_t(u64, len, s + cs->chunk_size - p);
            loff_t file_pos = cc->new_chunk * cs->chunk_size + (p - s);
            char *buf = (char *)kmap(bv->bv_page) + bv->bv_offset;
            down(&cs->file_lock);
            set_marker(cs, &debug_info::cow_virtual_thread_has_file_lock, cc->old_chunk);
            ssize_t done = buf_to_file_f_op(rw, cs->cow_file, buf, file_pos, to_copy);
            up(&cs->file_lock);
            set_marker(cs, &debug_info::cow_virtual_thread_has_file_lock, ~0ULL);
            kunmap(bv->bv_page);
            if (rw)
                throttle_dirty_file(cs->cow_file->f_mapping);
            cond_resched();
            if (done < (ssize_t)to_copy) {
                printk("<3>%s: ERROR: error while doing IO on file: wanted %u, got %u\n", VZT_NAME,
                       to_copy, (unsigned)done);
                invalidate_session(cs, "VIRT IO ERROR");
                return;
            }
        }
        p += len;
    }
}

static bool is_write(struct file_copy *fc)
{
    return (fc->bio->bi_rw & 3) == 1;
}

static void end_virtual_request(struct file_copy *fc, bool done)
{
    put_saved_info(fc->saved_info);
    if (done) {
        bio_endIO(fc->bio, 0);
    } else {
        set_bit(BIO_EOF, &fc->bio->bi_flags);
        bio_endIO(fc->bio, -EIO);
    }
    put_file_copy(fc);
}

// Writes into the backing file end only once they are on its device; when they cannot get there,
// the session fails and so do they.
static void end_virtual_writes(struct cow_session *cs, struct list_head *written)
{
    if (list_empty(written))
        return;
    bool on_device = sync_backing_file(cs, "VIRT IO ERROR");
    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, written, list)
    {
        list_del(&fc->list);
        end_virtual_request(fc, on_device);
    }
}

static void virtual_item(struct cow_session *cs, struct file_copy *fc, struct list_head *written)
{
    set_marker(cs, &debug_info::cow_virtual_thread_working, fc->cc->old_chunk);
    if (is_valid_session(cs))
        io_on_chunk(cs, fc);
    if (is_write(fc) && is_valid_session(cs))
        list_add_tail(&fc->list, written);
    else
        end_virtual_request(fc, is_valid_session(cs));
}

// A read of the file comes after the writes before it are on the device, so that it never reads a
// page of theirs that the device may not have.
static void virtual_work(struct cow_session *cs)
{
    LIST_HEAD(work);
    LIST_HEAD(written);
    take_thread_work(cs->virt_thread, &work);
    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &work, list)
    {
        list_del(&fc->list);
        if (!is_write(fc))
            end_virtual_writes(cs, &written);
        virtual_item(cs, fc, &written);
    }
    end_virtual_writes(cs, &written);
}

int virt_file_io_thread(void *data)
{
    return run_session_thread(data, "%s_virtual/%d.%d", &cow_session::virt_thread, has_work_or_stop,
                              true, virtual_work);
}
