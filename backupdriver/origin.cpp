// The origin request path, in the order a write takes it: find the sessions of the request, drop
// those it need not be copied for, build the chunk items, copy what was never copied, wait for
// copies and read holds of others, record the change, and pass the request on unchanged.
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/mm.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/rcupdate.h>

#include "origin.h"
#include "change_records.h"
#include "change_tracking.h"
#include "chunk_copy.h"
#include "fs_alloc.h"
#include "generation.h"
#include "module_entries.h"
#include "mrf.h"
#include "read_hold.h"
#include "registry.h"
#include "session_maps.h"
#include "trees.h"
#include "work_records.h"

int is_cow_file(struct cow_session *cs, struct bio *bio)
{
    // The request's first page: a stacking driver's clone may carry pages in front of it.
    if (!bio || !bio->bi_io_vec || bio->bi_idx >= bio->bi_vcnt || !bio_iovec(bio)->bv_page)
        return 0;
    struct address_space *mapping = page_mapping(bio_iovec(bio)->bv_page);
    if (!mapping || mapping == &swapper_space)
        return 0;
    // The session is listed before its backing file is open.
    struct file *file = rcu_dereference(cs->cow_file);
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
    // Only the request's sectors on the partition belong to this session's image: a request may
    // begin on an earlier partition, or run past the end into the next, or past the disk's end.
    u64 start = cs->part.start_sect;
    u64 request_end = bio->bi_sector + ((u64)bio->bi_size + 511) / 512;
    u64 first_sector = bio->bi_sector > start ? bio->bi_sector - start : 0;
    u64 last_sector = request_end - start - 1;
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
        struct rb_wl *hold = NULL;
        bool new_ic = false;
        if (!ic && (cc || !write)) {
            // Nothing to copy or to wait for, unless a virtual-device read of the chunk is still
            // at the disk: it was sent before the chunk was copied, and reads what is there now.
            // No hold appears meanwhile: they are made under the caller's session_work_lock.
            if (!write || !(hold = register_writer_on_hold(cs, chunk)))
                continue;
        } else if (!ic) {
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
            if (hold)
                drop_writer_on_hold(cs, hold);
            if (new_ic) {
                // Nobody else can have found it: the caller's session_work_lock is held.
                up(&ic->real_lock);
                up(&ic->vert_lock);
            }
            if (ic)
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
        cl->rbwl = hold ? hold : write ? register_writer_on_hold(cs, chunk) : NULL;
        list_add_tail(&cl->list, chunk_list_head);
        made++;
    }
    return made;
}

// Whether the request lies wholly on the session's partition.
static bool within_partition(struct cow_session *cs, struct bio *bio)
{
    u64 start = cs->part.start_sect;
    u64 end = bio->bi_sector + ((u64)bio->bi_size + 511) / 512;
    return start <= bio->bi_sector && end <= start + cs->part.nr_sects;
}

// Whether the request need not be copied for the session: it writes the session's own backing
// file, or only blocks the session's filesystem had not allocated at the start. A write that runs
// beyond the partition is tested all the same, so that the test reads the metadata it overwrites
// on the partition before the write reaches the disk; it is copied whatever the result.
static bool needs_no_copy(struct cow_session *cs, struct bio *bio, bool write,
                          make_request_fn *savedMRF)
{
    if (is_cow_file(cs, bio))
        return true;
    return write && !is_fs_block_alloc(cs, bio, savedMRF) && within_partition(cs, bio);
}

// Drops the sessions the request need not be copied for. Not under session_work_lock: the tests
// wait for metadata reads, and a read of a disk stacked on another hooked disk passes that disk's
// hook, which takes session_work_lock; each session serialises its own tests.
static void drop_sessions_not_copied(struct list_head *sessions, struct bio *bio, bool write,
                                     make_request_fn *savedMRF)
{
    struct session_node *node, *next;
    list_for_each_entry_safe(node, next, sessions, list)
    {
        if (needs_no_copy(node->cs, bio, write, savedMRF)) {
            list_del(&node->list);
            put_session_node(node);
        }
    }
}

// Whether the chunks of two items share disk sectors.
static bool same_disk_sectors(struct chunk_list *a, struct chunk_list *b)
{
    u64 a_first = a->cs->part.start_sect + (a->chunk * a->cs->chunk_size >> 9);
    u64 b_first = b->cs->part.start_sect + (b->chunk * b->cs->chunk_size >> 9);
    return a_first < b_first + (b->cs->chunk_size >> 9) &&
           b_first < a_first + (a->cs->chunk_size >> 9);
}

// Whether another session copies sectors of this item's chunk for the same request: only then do
// the copies share their old pages through the request's page cache.
static bool copied_by_another_session(struct list_head *items, struct chunk_list *cl)
{
    struct chunk_list *other;
    list_for_each_entry(other, items, list)
    {
        if (other != cl && other->new_ic && other->cs != cl->cs && same_disk_sectors(cl, other))
            return true;
    }
    return false;
}

static void copy_pass(struct list_head *items, struct block_device *bdev, make_request_fn *savedMRF,
                      struct rb_root *page_tree)
{
    struct chunk_list *cl;
    list_for_each_entry(cl, items, list)
    {
        struct if_chunk *ic = cl->ic;
        if (!ic)
            continue; // copied and written: the item only waits for a read hold
        if (cl->new_ic) {
            struct rb_root *rb = copied_by_another_session(items, cl) ? page_tree : NULL;
            struct cow_chunk *cc = copy_chunk(cl->cs, ic, bdev, savedMRF, rb, NULL, NULL);
            if (cc)
                add_copied_chunk(cl->cs, cc);
            up(&ic->real_lock);
            up(&ic->vert_lock);
            WRITE_ONCE(ic->real_free, 1);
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

static int origin_request(struct request_queue *q, struct bio *bio)
{
    set_current_state(TASK_RUNNING);
    bool write = (bio->bi_rw & 3) == 1;

    down(&session_list_lock);
    make_request_fn *savedMRF = get_mrf(bio->bi_bdev, &savedMRFS);
    // A disk that shares its queue with a hooked one passes its requests on all the same.
    if (!savedMRF)
        savedMRF = get_mrf_of_queue(q, bio->bi_bdev->bd_disk->major, &savedMRFS);
    if (!savedMRF) {
        up(&session_list_lock);
        printk("<3>%s: ERROR: could not find MRF.\n", VZT_NAME);
        bio_endIO(bio, -EIO);
        return 0;
    }
    LIST_HEAD(sessions);
    u64 matched = get_cow_sessions(bio, &sessions);
    struct ct_session *cts = write ? get_cts_session_bio(bio) : NULL;
    // Every further tracking the write reaches (the next partition of a write to the whole disk,
    // the whole disk beside its partition) records its part, here, where their registry is held.
    for (struct ct_session *more = cts ? next_cts_of_write(bio, cts) : NULL; more;
         more = next_cts_of_write(bio, more))
        record_change(more, bio, 0);
    up(&session_list_lock);

    LIST_HEAD(items);
    if (matched) {
        drop_sessions_not_copied(&sessions, bio, write, savedMRF);
        down(&session_work_lock);
        struct session_node *node;
        list_for_each_entry(node, &sessions, list) get_affected_chunks(node->cs, bio, &items);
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

int cow_request(struct request_queue *q, struct bio *bio)
{
    request_enters_module();
    int ret = origin_request(q, bio);
    request_leaves_module();
    return ret;
}
