// The origin request path, in the order a write takes it: find the sessions of the request, drop
// those it need not be copied for, build the chunk items, copy what was never copied, wait for
// copies and read holds of others, record the change, and pass the request on unchanged.
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/mm.h>
#include <linux/fs.h>
#include <linux/sched.h>

#include "origin.h"
#include "change_records.h"
#include "change_tracking.h"
#include "chunk_copy.h"
#include "fs_alloc.h"
#include "generation.h"
#include "mrf.h"
#include "read_hold.h"
#include "registry.h"
#include "session_maps.h"
#include "trees.h"
#include "work_records.h"

int is_cow_file(struct cow_session *cs, struct bio *bio)
{
    if (!bio || !bio->bi_io_vec || !bio->bi_io_vec[0].bv_page)
        return 0;
    struct address_space *mapping = page_mapping(bio->bi_io_vec[0].bv_page);
    if (!mapping || mapping == &swapper_space)
        return 0;
    struct file *file = cs->cow_file;
    if (!file || !file->f_mapping || !file->f_mapping->host)
        return 0;
    return mapping->host == file->f_mapping->host;
}

static void affected_chunks_failed(struct cow_session *cs, struct bio *bio)
{
    printk("<3>%s: ERROR: could not create affected chunks list for sector %llu + %d.", VZT_NAME,
           (unsigned long long)bio->bi_sector, (int)bio->bi_size);
    invalidate_session(cs, "OUT OF MEMEORY");
}

int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head)
{
    if (not_valid_session(cs) || bio->bi_size == 0)
        return 0;
    bool write = (bio->bi_rw & 3) == 1;
    u64 first_sector = bio->bi_sector - cs->part.start_sect;
    u64 last_sector = first_sector + bio->bi_size / 512 - 1;
    // Sectors past the partition's end belong to no image of this session: copying them would
    // take slots for another partition's data, or read past the disk's end.
    if (last_sector >= cs->part.nr_sects)
        last_sector = cs->part.nr_sects - 1;
    u64 first_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, first_sector);
    u64 last_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, last_sector);
    int made = 0;

    for (u64 chunk = first_chunk; chunk <= last_chunk; chunk++) {
        // In flight first, then the map: an entry leaves the in-flight table only after its
        // chunk's map entry is in, so a chunk found in neither has never been copied.
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        struct cow_chunk *cc = find_copied_chunk(cs, chunk);
        bool new_ic = false;
        if (!ic) {
            if (cc || !write)
                continue;
            ic = alloc_if_chunk(chunk);
            if (!ic) {
                affected_chunks_failed(cs, bio);
                return made;
            }
            ic->created = 1;
            add_and_inc_if(cs, ic);
            new_ic = true;
        }
        struct chunk_list *cl = alloc_chunk_list();
        if (!cl) {
            if (new_ic) {
                // Nobody else can have found it: the caller's session_work_lock is held.
                up(&ic->real_lock);
                up(&ic->vert_lock);
            }
            put_and_dec_if(cs, ic);
            affected_chunks_failed(cs, bio);
            return made;
        }
        cl->chunk = chunk;
        cl->cs = cs;
        cl->cc = cc;
        cl->ic = ic;
        cl->new_ic = new_ic ? 1 : 0;
        cl->bio = NULL;
        cl->rbwl = write ? register_writer_on_hold(cs, chunk) : NULL;
        list_add_tail(&cl->list, chunk_list_head);
        made++;
    }
    return made;
}

static void copy_pass(struct list_head *items, struct block_device *bdev, make_request_fn *savedMRF,
                      struct rb_root *page_tree)
{
    struct chunk_list *cl;
    list_for_each_entry(cl, items, list)
    {
        struct if_chunk *ic = cl->ic;
        if (cl->new_ic) {
            struct cow_chunk *cc = copy_chunk(cl->cs, ic, bdev, savedMRF, page_tree, NULL, NULL);
            if (cc)
                add_copied_chunk(cl->cs, cc);
            up(&ic->real_lock);
            up(&ic->vert_lock);
            ic->real_free = 1;
        } else {
            down(&ic->real_lock);
            up(&ic->real_lock);
        }
        put_and_dec_if(cl->cs, ic);
    }
    rb_free_node_and_page(page_tree);
}

static void wait_pass(struct list_head *items)
{
    struct chunk_list *cl, *next;
    list_for_each_entry_safe(cl, next, items, list)
    {
        if (cl->rbwl)
            release_writer_on_hold(cl->cs, cl->rbwl);
        list_del(&cl->list);
        put_chunk_list(cl);
    }
}

int cow_request(struct request_queue *q, struct bio *bio)
{
    set_current_state(TASK_RUNNING);
    bool write = (bio->bi_rw & 3) == 1;

    down(&session_list_lock);
    make_request_fn *savedMRF = get_mrf(bio->bi_bdev, &savedMRFS);
    if (!savedMRF) {
        up(&session_list_lock);
        printk("<3>%s: ERROR: could not find MRF.\n", VZT_NAME);
        bio_endIO(bio, -EIO);
        return 0;
    }
    LIST_HEAD(sessions);
    u64 matched = get_cow_sessions(bio, &sessions);
    struct ct_session *cts = write ? get_cts_session_bio(bio) : NULL;
    up(&session_list_lock);

    LIST_HEAD(items);
    if (matched) {
        down(&session_work_lock);
        struct session_node *node, *next;
        list_for_each_entry_safe(node, next, &sessions, list)
        {
            struct cow_session *cs = node->cs;
            if (is_cow_file(cs, bio) || (write && !is_fs_block_alloc(cs, bio, savedMRF))) {
                list_del(&node->list);
                put_session_node(node);
                continue;
            }
            get_affected_chunks(cs, bio, &items);
        }
        up(&session_work_lock);

        struct rb_root page_tree = RB_ROOT;
        copy_pass(&items, bio->bi_bdev, savedMRF, &page_tree);
    }
    if (cts)
        record_change(cts, bio, 0);
    wait_pass(&items);

    int ret = savedMRF(q, bio);
    put_cow_sessions(&sessions);
    return ret;
}
