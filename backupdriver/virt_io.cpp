// The virtual device's per-chunk handlers.
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/completion.h>
#include <asm/semaphore.h>

#include "virt_io.h"
#include "chunk_copy.h"
#include "fc.h"
#include "module_entries.h"
#include "read_hold.h"
#include "session_maps.h"
#include "transfers.h"

void save_info(struct bio *bio, struct saved_info *si)
{
    si->bi_size = bio->bi_size;
    si->bi_sector = bio->bi_sector;
    si->bi_private = bio->bi_private;
    si->bi_end_io = bio->bi_end_io;
    si->bi_bdev = bio->bi_bdev;
    si->bi_idx = bio->bi_idx;
}

void restore_info(struct saved_info *si, struct bio *bio)
{
    bio->bi_size = si->bi_size;
    bio->bi_sector = si->bi_sector;
    bio->bi_private = si->bi_private;
    bio->bi_end_io = si->bi_end_io;
    bio->bi_bdev = si->bi_bdev;
    bio->bi_idx = si->bi_idx;
}

// A redirected read has completed: the hold goes, and the caller's request ends as it was sent.
// A failed origin read shows in the request's up-to-date flag.
static void end_redirected_read(struct bio *bio)
{
    request_enters_module();
    struct saved_info *si = (struct saved_info *)bio->bi_private;
    struct cow_session *cs = si->cs;
    release_read_hold(cs, si->rbwl);
    restore_info(si, bio);
    put_saved_info(si);
    bio_endIO(bio, 0);
    dec_users(cs);
    request_leaves_module();
}

DEFINE_BIO_END_IO(vrt_bio_endIO, end_redirected_read)

int virt_error_code(struct cow_session *cs)
{
    return !cs || is_shutdown(cs) || origin_replaced(cs) ? -EIO : -ENOSPC;
}

void virt_error(struct cow_session *cs, struct bio *bio)
{
    set_bit(BIO_EOF, &bio->bi_flags);
    bio_endIO(bio, virt_error_code(cs));
}

static int hand_to_virtual_thread(struct handle_io *hio)
{
    struct cow_session *cs = hio->cs;
    struct saved_info *si = alloc_saved_info();
    if (!si) {
        invalidate_session(cs, "OUT OF MEMORY");
        return -1;
    }
    save_info(hio->bio, si);
    struct file_copy *fc = alloc_file_copy();
    if (!fc) {
        invalidate_session(cs, "OUT OF MEMORY");
        put_saved_info(si);
        return -1;
    }
    fc->bio = hio->bio;
    fc->cc = hio->cl->cc;
    fc->saved_info = si;
    list_add_tail(&fc->list, hio->lf);
    return 0;
}

static int redirect_to_origin(struct handle_io *hio)
{
    struct cow_session *cs = hio->cs;
    struct bio *bio = hio->bio;
    struct request_queue *q = hio->bdev->bd_disk ? hio->bdev->bd_disk->queue : NULL;
    if (!q) {
        printk("<3>%s: ERROR: could not get target queue for read.\n", VZT_NAME);
        invalidate_session(cs, "GET QUEUE ERROR");
        return -1;
    }
    struct saved_info *si = alloc_saved_info();
    if (!si) {
        invalidate_session(cs, "OUT OF MEMORY");
        return -1;
    }
    save_info(bio, si);
    si->cs = cs;
    si->rbwl = hio->cl->rbwl;
    bio->bi_end_io = vrt_bio_endIO;
    bio->bi_private = si;
    bio->bi_bdev = hio->bdev;
    bio->bi_sector += cs->part.start_sect;
    // The completion gives back the hold and the session's use.
    inc_users(cs);
    hio->cl->rbwl = NULL;
    if (submitMRF(cs, q, hio->mrf, bio)) {
        // Not sent: the request ends as it came, and the hold goes with the error completion.
        hio->cl->rbwl = si->rbwl;
        restore_info(si, bio);
        put_saved_info(si);
        dec_users(cs);
        return -1;
    }
    return 0;
}

// Waits until the copy's old contents are in memory, then finds its map entry.
static void wait_for_copy(struct cow_session *cs, struct chunk_list *cl)
{
    if (cl->cc)
        return;
    down(&cl->ic->vert_lock);
    up(&cl->ic->vert_lock);
    cl->cc = find_copied_chunk(cs, cl->chunk);
}

enum memory_result { served_from_memory, copy_written, copy_failed };

// Serves a part from the chunk's copy in memory, unless the copy thread has written it already
// and the part must go to the backing file, or the copy failed and there is no image of it.
static enum memory_result serve_from_memory(struct handle_io *hio, int rw, unsigned *moved)
{
    struct cow_session *cs = hio->cs;
    struct chunk_list *cl = hio->cl;
    wait_for_copy(cs, cl);
    enum memory_result result = copy_failed;
    if (cl->cc) {
        down(&cl->ic->vert_lock);
        result = atomic_read(&cl->ic->processed) <= 0 ? served_from_memory : copy_written;
        if (result == served_from_memory)
            *moved = io_on_if_chunk(cs, cl->ic, cl->cc, hio->bio, rw);
        up(&cl->ic->vert_lock);
    }
    put_and_dec_if(cs, cl->ic);
    cl->ic = NULL;
    if (result == served_from_memory)
        bio_endIO(hio->bio, 0);
    return result;
}

// A part served from memory has its bytes moved; one that must go to the backing file goes to the
// virtual thread.
static int serve_chunk_in_flight(struct handle_io *hio, int rw)
{
    unsigned moved = 0;
    switch (serve_from_memory(hio, rw, &moved)) {
    case served_from_memory:
        return (int)moved;
    case copy_written:
        return hand_to_virtual_thread(hio);
    case copy_failed:
        break;
    }
    return -1;
}

int handle_vert_read(struct handle_io *hio)
{
    struct chunk_list *cl = hio->cl;
    if (cl->rbwl)
        return redirect_to_origin(hio);
    if (cl->ic)
        return serve_chunk_in_flight(hio, 0);
    return hand_to_virtual_thread(hio);
}

int handle_vert_write(struct handle_io *hio)
{
    struct cow_session *cs = hio->cs;
    struct chunk_list *cl = hio->cl;
    if (!cl->ic)
        return hand_to_virtual_thread(hio);
    if (!cl->new_ic)
        return serve_chunk_in_flight(hio, 1);
    unsigned moved = 0;
    struct if_chunk *ic = cl->ic;
    cl->cc = copy_chunk(cs, ic, hio->bdev, hio->mrf, NULL, hio->bio, &moved);
    if (cl->cc)
        add_copied_chunk(cs, cl->cc);
    up(&ic->real_lock);
    up(&ic->vert_lock);
    put_and_dec_if(cs, ic);
    cl->ic = NULL;
    // Without a copy the write is nowhere: it must not be reported as done.
    if (!cl->cc)
        return -1;
    bio_endIO(hio->bio, 0);
    return (int)moved;
}
