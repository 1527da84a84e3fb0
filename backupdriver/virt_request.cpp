// The virtual device's request path: session look-up, split at the chunk end, preparation of the
// parts under the request paths' locks, and their handling.
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/mm.h>
#include <linux/string.h>
#include <asm/semaphore.h>

#include "virt_request.h"
#include "change_records.h"
#include "change_tracking.h"
#include "clone.h"
#include "fc.h"
#include "module_entries.h"
#include "mrf.h"
#include "read_hold.h"
#include "registry.h"
#include "session_maps.h"
#include "virt_io.h"

// Finds a chunk's image for one part of a request. Runs under session_work_lock as the origin
// path's building of chunk lists does, so that neither path can create an in-flight entry for a
// chunk between the other's look-ups, and an origin write either sees the read hold taken here or
// made its in-flight entry before this look-up.
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw)
{
    cl->ic = get_and_inc_if(cs, cl->chunk);
    cl->cc = find_copied_chunk(cs, cl->chunk);
    cl->new_ic = 0;
    if (cl->ic || cl->cc)
        return 0;
    if (rw == 1) {
        struct if_chunk *ic = alloc_if_chunk(cl->chunk);
        if (!ic) {
            printk("<3>%s: ERROR: could not allocate new ic for chunk: %llu.\n", VZT_NAME,
                   (unsigned long long)cl->chunk);
            return 1;
        }
        ic->created = 2;
        add_and_inc_if(cs, ic);
        cl->ic = ic;
        cl->new_ic = 1;
        return 0;
    }
    cl->rbwl = take_read_hold(cs, cl->chunk);
    if (!cl->rbwl) {
        printk("<3>%s: ERROR: could not allocate new rbl for chunk: %llu.\n", VZT_NAME,
               (unsigned long long)cl->chunk);
        return 1;
    }
    return 0;
}

// Gives back what the preparation took for a part that will not be handled.
static void unprepare_chunk_list(struct cow_session *cs, struct chunk_list *cl)
{
    if (cl->ic) {
        if (cl->new_ic) {
            up(&cl->ic->real_lock);
            up(&cl->ic->vert_lock);
        }
        put_and_dec_if(cs, cl->ic);
        cl->ic = NULL;
    }
    if (cl->rbwl) {
        release_read_hold(cs, cl->rbwl);
        cl->rbwl = NULL;
    }
}

// The session of a virtual device, with a use of it taken, or NULL and the request's error when
// the device is gone or its session is stopping or failed. The record is read under rw_mutex,
// which its removal takes for writing, and the use is taken before the stop can count the
// session's users. The stop removes the record before it waits for the users: what the request
// needs of it is copied here.
static struct cow_session *get_virtual_session(struct bio *bio, struct blkdev_replica **record,
                                               int *error)
{
    down_read(&rw_mutex);
    struct blkdev_replica *r = get_blkdev_replica(MINOR(bio->bi_bdev->bd_dev));
    struct cow_session *cs = r ? r->cs : NULL;
    if (cs && is_valid_session(cs)) {
        inc_users(cs);
        *record = r;
    } else {
        *error = virt_error_code(cs);
        cs = NULL;
    }
    up_read(&rw_mutex);
    return cs;
}

// Ends the parts from cl on with the error completion and gives back what their preparation
// took. Parts already handled have ended or are queued for the virtual thread.
static void fail_parts(struct cow_session *cs, struct bio *bio, struct list_head *parts,
                       struct chunk_list *from)
{
    set_bit(BIO_EOF, &bio->bi_flags);
    bool failing = false;
    struct chunk_list *cl;
    list_for_each_entry(cl, parts, list)
    {
        failing = failing || cl == from;
        if (!failing)
            continue;
        unprepare_chunk_list(cs, cl);
        virt_error(cs, cl->bio);
    }
}

// Serves a request of a valid session: split at the chunk end, the parts prepared and handled,
// and those for the backing file handed to the virtual thread. The parts read from the origin go
// to the device the session holds, and to no other disk.
static void serve_request(struct cow_session *cs, struct bio *bio, int rw,
                          struct blkdev_replica *record)
{
    struct block_device *bdev = cs->bdev;
    // A removed disk answers nothing more of the image (another may be under its numbers). The
    // partition's tracking, if it held the same disk, has lost it too.
    if (origin_replaced(cs)) {
        cts_mark_if_disk_replaced(cs->cts);
        virt_error(cs, bio);
        return;
    }
    make_request_fn *mrf = get_mrf(bdev, &savedMRFS);
    if (!mrf) {
        virt_error(cs, bio);
        return;
    }
    if (bio->bi_size > PAGE_SIZE)
        printk("<3>%s: ERROR: bio larger than page, this is bad.\n", VZT_NAME);

    // Split at the chunk end; a request of at most a page spans two chunks at most.
    struct chunk_list parts[2];
    memset(parts, 0, sizeof(parts));
    LIST_HEAD(chunk_list_head);
    u64 c = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector);
    parts[0].chunk = c;
    parts[0].bio = bio;
    list_add_tail(&parts[0].list, &chunk_list_head);
    u64 p = bio->bi_sector << 9, e = p + bio->bi_size, b = (c + 1) * cs->chunk_size;
    if (e > b) {
        if (bio->bi_vcnt != 1 || bio->bi_idx != 0) {
            // Only a request of one segment can be split in two.
            printk("<3>%s: ERROR: could not split request at sector %llu.\n", VZT_NAME,
                   (unsigned long long)bio->bi_sector);
            virt_error(cs, bio);
            return;
        }
        struct bio_pair *bp = bio_split(bio, qmr_bp_cache, (int)((b - p) >> 9));
        parts[0].bio = &bp->bio1;
        parts[1].chunk = c + 1;
        parts[1].bio = &bp->bio2;
        list_add_tail(&parts[1].list, &chunk_list_head);
        bio_pair_release(bp);
    }

    struct chunk_list *cl, *failed = NULL;
    down(&session_list_lock);
    down(&session_work_lock);
    list_for_each_entry(cl, &chunk_list_head, list)
    {
        if (prep_chunk_list(cs, cl, rw)) {
            failed = cl;
            break;
        }
    }
    up(&session_work_lock);
    up(&session_list_lock);
    if (failed) {
        fail_parts(cs, bio, &chunk_list_head,
                   list_first_entry(&chunk_list_head, struct chunk_list, list));
        return;
    }

    LIST_HEAD(local_fc_list);
    struct handle_io hio = {0, cs, NULL, bdev, mrf, NULL, record, &local_fc_list};
    list_for_each_entry(cl, &chunk_list_head, list)
    {
        hio.cl = cl;
        hio.bio = cl->bio;
        int ret = rw == 1 ? handle_vert_write(&hio) : handle_vert_read(&hio);
        if (ret < 0) {
            fail_parts(cs, bio, &chunk_list_head, cl);
            break;
        }
    }

    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &local_fc_list, list)
    {
        list_del(&fc->list);
        submit_virt_fc(cs, fc);
    }
}

static void virtual_request(struct bio *bio)
{
    int rw = bio->bi_rw & 3;
    if (rw == 2) {
        set_bit(BIO_EOF, &bio->bi_flags);
        bio_endIO(bio, -EIO);
        return;
    }
    struct blkdev_replica *record = NULL;
    int error = 0;
    struct cow_session *cs = get_virtual_session(bio, &record, &error);
    if (!cs) {
        set_bit(BIO_EOF, &bio->bi_flags);
        bio_endIO(bio, error);
        return;
    }
    // Recorded first, so that a write that fails further on has its record all the same.
    if (rw == 1)
        record_change(cs->cts, bio, 1);

    serve_request(cs, bio, rw, record);
    dec_users(cs);
}

int virt_request(struct request_queue *, struct bio *bio)
{
    request_enters_module();
    virtual_request(bio);
    request_leaves_module();
    return 0;
}
