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
    // Only a write (low bits 1) goes into the file; everything else reads from it.
    int rw = (bio->bi_rw & 3) == 1 ? 1 : 0;
    u64 p = calc_bio_disk_pos(cs, cc, bio);
    u64 s = cc->old_chunk * cs->chunk_size;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        u64 len = bv->bv_len;
        // A segment outside the old chunk is skipped, but p still advances past it.
        if (s <= p && p < s + cs->chunk_size) {
            // Clipped at the chunk end. For example, with chunk_size 65536 and s 196608, p 258048
            // with len 8192 moves 262144 − 258048 = 4096 bytes to file position new_chunk*65536 +
            // 61440.
            unsigned to_copy = (unsigned)min_t(u64, len, s + cs->chunk_size - p);
            loff_t file_pos = cc->new_chunk * cs->chunk_size + (p - s);
            char *buf = (char *)kmap(bv->bv_page) + bv->bv_offset;
            down(&cs->file_lock);
            // Marks which chunk holds file_lock while it is held; it is reset to ~0 afterwards.
            cs->debug_info->cow_virtual_thread_has_file_lock = cc->old_chunk;
            ssize_t done = buf_to_file_f_op(rw, cs->cow_file, buf, file_pos, to_copy);
            up(&cs->file_lock);
            cs->debug_info->cow_virtual_thread_has_file_lock = ~0ULL;
            kunmap(bv->bv_page);
            if (rw)
                throttle_dirty_file(cs->cow_file->f_mapping);
            cond_resched();
            // A short transfer invalidates the session and stops; any later segments are left
            // unmoved.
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

static void virtual_item(struct cow_session *cs, struct file_copy *fc)
{
    cs->debug_info->cow_virtual_thread_working = fc->cc->old_chunk;
    if (is_valid_session(cs))
        io_on_chunk(cs, fc);
    put_saved_info(fc->saved_info);
    // Validity is checked again after the transfer, so a session found invalid ends the request
    // with -EIO and BIO_EOF.
    if (is_valid_session(cs)) {
        bio_endIO(fc->bio, 0);
    } else {
        set_bit(BIO_EOF, &fc->bio->bi_flags);
        bio_endIO(fc->bio, -EIO);
    }
    list_del(&fc->list);
    put_file_copy(fc);
}

static void virtual_work(struct cow_session *cs)
{
    LIST_HEAD(work);
    take_thread_work(cs->virt_thread, &work);
    struct file_copy *fc, *next;
    // The safe iteration is needed because virtual_item unlinks and frees each entry.
    list_for_each_entry_safe(fc, next, &work, list) virtual_item(cs, fc);
}

int virt_file_io_thread(void *data)
{
    return run_session_thread(data, "%s_virtual/%d.%d", &cow_session::virt_thread, has_work_or_stop,
                              true, virtual_work);
}
