// The session registry, the session record's failure mark and user count, the in-flight
// protocol and slot counter, the per-session trees, and the change-tracking registry.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/time.h>

#include "cow.h"
#include "mrf.h"
#include "session.h"
#include "clone.h"
#include "fc.h"
#include "kfc.h"

LIST_HEAD(session_list_head);
int session_count = 0;
LIST_HEAD(ct_list_head);
// Change-tracking sessions released by the shutdown, freed once no record points to them.
static LIST_HEAD(ct_released);

// The failure mark. The flag goes first: the session is failed from then on, whatever its text
// reads yet.
void invalidate_session(struct cow_session *cs, const char *reason)
{
    if (!cs)
        return;
    WRITE_ONCE(cs->error, 1);
    // The reason, cut to the field and zero-padded to its end. The agent may read the text while
    // it is written, so each byte is stored on its own.
    size_t n = strnlen(reason, SESSION_ERROR_TEXT);
    for (size_t i = 0; i < SESSION_ERROR_TEXT; i++)
        WRITE_ONCE(cs->errorMsg[i], i < n ? reason[i] : 0);
}

void read_session_error(struct cow_session *cs, char *text)
{
    for (size_t i = 0; i < SESSION_ERROR_TEXT; i++)
        text[i] = READ_ONCE(cs->errorMsg[i]);
}

int is_error(struct cow_session *cs) { return READ_ONCE(cs->error) != 0; }
int not_valid_session(struct cow_session *cs) { return READ_ONCE(cs->error) != 0; }
int is_shutdown(struct cow_session *cs) { return atomic_read(&cs->sd) != 0; }
int is_valid_session(struct cow_session *cs)
{
    return atomic_read(&cs->sd) == 0 && READ_ONCE(cs->error) == 0;
}

void inc_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    cs->cs_users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    if (cs->cs_users > 0)
        cs->cs_users--;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    u64 users = cs->cs_users;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    return users;
}

void stop_all_cow_sessions(void)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list) stop_cow_session(cs);
}

void put_all_cow_sessions(void)
{
    while (!list_empty(&session_list_head)) {
        struct cow_session *cs = list_first_entry(&session_list_head, struct cow_session, list);
        down(&session_list_lock);
        list_del(&cs->list);
        up(&session_list_lock);
        put_cow_session(cs);
    }
}

int get_cow_session_count(void)
{
    int n = 0;
    struct list_head *pos;
    list_for_each(pos, &session_list_head) n++;
    return n;
}

void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff)
{
    memset(timeDiff, 0, sizeof(*timeDiff));
    timeDiff->tv_sec = end->tv_sec - start->tv_sec;
    timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
    if (timeDiff->tv_nsec < 0) {
        timeDiff->tv_sec -= 1;
        timeDiff->tv_nsec += 1000000000L;
    }
}

// The in-flight protocol: references are counted under if_lock, and the reference that brings
// the count to zero unlinks and frees the entry in the same critical section.
struct if_chunk *get_and_inc_if(struct cow_session *cs, u64 chunk)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    struct if_chunk *ic = get_if_chunk(&cs->if_table, chunk);
    if (ic)
        atomic_inc(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
    return ic;
}

void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_inc(&ic->count);
    add_if_chunk(&cs->if_table, ic);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    if (atomic_dec_and_test(&ic->count)) {
        list_del(&ic->list);
        free_if_chunk(ic);
    }
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void inc_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_inc(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void dec_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_dec(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->pos_lock, flags);
    cc->new_chunk = cs->pos;
    cs->pos++;
    spin_unlock_irqrestore(&cs->pos_lock, flags);
}

// Trees keyed by a 64-bit number. A search stops at the first equal key on its path; an
// insertion sends equal keys to the right.
template <typename Node> static Node *tree_search(struct rb_root *root, u64 n)
{
    struct rb_node *node = root->rb_node;
    while (node) {
        Node *entry = rb_entry(node, Node, node);
        if (entry->n > n)
            node = node->rb_left;
        else if (entry->n < n)
            node = node->rb_right;
        else
            return entry;
    }
    return NULL;
}

template <typename Node> static void tree_insert(struct rb_root *root, Node *new_node)
{
    struct rb_node **link = &root->rb_node;
    struct rb_node *parent = NULL;
    while (*link) {
        parent = *link;
        Node *entry = rb_entry(parent, Node, node);
        link = entry->n <= new_node->n ? &parent->rb_right : &parent->rb_left;
    }
    rb_link_node(&new_node->node, parent, link);
    rb_insert_color(&new_node->node, root);
}

struct page *rb_search(struct rb_root *root, u64 n)
{
    struct rb_cache *node = tree_search<struct rb_cache>(root, n);
    return node ? node->p : NULL;
}

void rb_insert(struct rb_root *root, struct rb_cache *node) { tree_insert(root, node); }

struct rb_wl *rb_serach_wl(struct rb_root *root, u64 n) { return tree_search<struct rb_wl>(root, n); }

void rb_instert_wl(struct rb_root *root, struct rb_wl *node) { tree_insert(root, node); }

static void empty_tree(struct rb_root *root, bool free_pages)
{
    struct rb_node *first;
    while ((first = rb_first(root)) != NULL) {
        struct rb_cache *node = rb_entry(first, struct rb_cache, node);
        rb_erase(first, root);
        if (free_pages && node->p) {
            __free_pages(node->p, 0);
            node->p = NULL;
        }
        put_rb_cache(node);
    }
}

void rb_free_node_and_page(struct rb_root *root) { empty_tree(root, true); }

void rb_free_node(struct rb_root *root) { empty_tree(root, false); }

// The change-tracking registry.
int any_cts_has_error(void)
{
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (atomic_read(&cts->started) && atomic_read(&cts->missed_write))
            return 1;
    }
    return 0;
}

void cts_set_error(struct ct_session *cts)
{
    if (!cts)
        return;
    printk("<6>%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", VZT_NAME, cts->major,
           cts->first_minor, (unsigned long long)cts->start_sect,
           (unsigned long long)cts->nr_sects);
    atomic_set(&cts->missed_write, 1);
}

void error_all_cts(void)
{
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (atomic_read(&cts->started))
            cts_set_error(cts);
    }
}

// Gives back a hold on a disk's hook. The device may have been closed since the hold was taken
// (its filesystem unmounted), and a closed block device no longer knows its disk; the hook must
// come off the queue all the same before the module goes.
static int release_hook(dev_t dev, int major, int first_minor, saved_mrf_table *table)
{
    struct block_device *bdev = bdget(dev);
    if (bdev && bdev->bd_disk)
        return unset_mrf(bdev, table);
    return unset_mrf_disk(major, first_minor, table);
}

void stop_all_cts(saved_mrf_table *table)
{
    struct ct_session *cts, *next;
    list_for_each_entry_safe(cts, next, &ct_list_head, list)
    {
        if (!atomic_read(&cts->started))
            continue;
        release_hook(cts->dev, cts->major, cts->first_minor, table);
        down(&session_list_lock);
        atomic_set(&cts->started, 0);
        list_move_tail(&cts->list, &ct_released);
        up(&session_list_lock);
    }
}

struct cow_session *alloc_cow_session(void)
{
    struct cow_session *cs = (struct cow_session *)kmalloc(sizeof(struct cow_session), GFP_NOIO);
    if (cs)
        memset(cs, 0, sizeof(*cs));
    return cs;
}

static void put_unstarted_cts(struct cow_session *cs);

static void kfree_and_clear(void *pointer_to_pointer)
{
    void **p = (void **)pointer_to_pointer;
    kfree(*p);
    *p = NULL;
}

void put_cow_session(struct cow_session *cs)
{
    if (!cs)
        return;
    kfree_and_clear(&cs->snap_info);
    kfree_and_clear(&cs->other_info);
    kfree_and_clear(&cs->debug_info);
    kfree_and_clear(&cs->real_thread);
    kfree_and_clear(&cs->virt_thread);
    kfree_and_clear(&cs->mrf_thread);
    put_unstarted_cts(cs);
    put_ext2_super_block(cs->ext_sb);
    cs->ext_sb = NULL;
    put_reiser_super_block(cs->reiser_sb);
    cs->reiser_sb = NULL;
    put_cow_chunk_table(&cs->chunk_table);
    put_cow_if_table(&cs->if_table);
    rb_free_node_and_page(&cs->page_tree);
    rb_free_node(&cs->block_tree);
    kfree(cs);
}


// Construction.

#define SESSION_FAIL(msg, cs)                                                                      \
    do {                                                                                           \
        printk(msg, VZT_NAME, MAJOR(dev), MINOR(dev));                                             \
        put_cow_session(cs);                                                                       \
        return NULL;                                                                               \
    } while (0)

// Copies a request text into its field, cut to fit with its terminator.
static void copy_text(char *dst, const char *src, size_t size)
{
    strncpy(dst, src, size);
    dst[size - 1] = 0;
}

// The geometry of the device: its partition record, or for a whole disk one that spans it.
static void take_geometry(struct cow_session *cs, struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    if (bdev->bd_part) {
        cs->part = *bdev->bd_part;
    } else {
        memset(&cs->part, 0, sizeof(cs->part));
        cs->part.nr_sects = get_capacity(disk);
    }
    cs->major = disk->major;
    cs->first_minor = disk->first_minor;
    struct request_queue *q = disk->queue;
    cs->hw_sector_size = q && q->hardsect_size ? q->hardsect_size : 512;
}

static void reset_debug_info(struct debug_info *d)
{
    d->cow_write_thread_working = ~0ULL;
    d->cow_write_thread_has_virt_lock = ~0ULL;
    d->cow_write_thread_has_file_lock = ~0ULL;
    d->cow_virtual_thread_working = ~0ULL;
    d->cow_virtual_thread_has_virt_lock = ~0ULL;
    d->cow_virtual_thread_has_file_lock = ~0ULL;
    d->virt_in = 0;
    d->virt_out = 0;
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr)
{
    int id = next_replica();
    dev_t dev = MKDEV(ssr->major, ssr->minor);

    struct cow_session *cs = alloc_cow_session();
    if (!cs) {
        printk("<3>%s: ERROR: could not allocate new cow session for (%d,%d).\n", VZT_NAME,
               MAJOR(dev), MINOR(dev));
        return NULL;
    }
    cs->dev = dev;
    cs->snap_info = (struct snap_info *)kmalloc(sizeof(struct snap_info), GFP_NOIO);
    if (!cs->snap_info)
        SESSION_FAIL("<3>%s: ERROR: could not allocate snap info storage for (%d,%d).\n", cs);
    cs->other_info = (struct other_info *)kmalloc(sizeof(struct other_info), GFP_NOIO);
    if (!cs->other_info)
        SESSION_FAIL("<3>%s: ERROR: could not allocate other info storage for (%d,%d).\n", cs);
    cs->debug_info = (struct debug_info *)kmalloc(sizeof(struct debug_info), GFP_NOIO);
    if (!cs->debug_info)
        SESSION_FAIL("<3>%s: ERROR: could not allocate debug info storage for (%d,%d).\n", cs);

    // The device must be held open (by its mounted filesystem, say) for its disk to be known.
    struct block_device *bdev = bdget(dev);
    if (!bdev || !bdev->bd_disk)
        SESSION_FAIL("<3>%s: ERROR: could not get block device info for (%d,%d).\n", cs);
    take_geometry(cs, bdev);

    struct other_info *oi = cs->other_info;
    copy_text(oi->device_name, ssr->device_name, sizeof(oi->device_name));
    // A name cut short would open, and truncate, some other file.
    int base_len = (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file));
    if (snprintf(oi->backing_file, sizeof(oi->backing_file), "%.*s.cow_vzt%d", base_len,
                 ssr->backing_file, id) >= (int)sizeof(oi->backing_file))
        SESSION_FAIL("<3>%s: ERROR: backing file name too long for (%d,%d).\n", cs);
    copy_text(oi->device_path, ssr->device_path, sizeof(oi->device_path));
    copy_text(oi->backing_device, ssr->backing_dev, sizeof(oi->backing_device));

    if (65536 % cs->hw_sector_size != 0) {
        printk("<3>%s: ERROR: chunk size is not a multiple of device block size.\n", VZT_NAME);
        put_cow_session(cs);
        return NULL;
    }
    cs->chunk_size = 65536;
    cs->chunk_shift = 16;
    cs->sector_shift = 9;
    cs->chunk_mask = 0xffff;

    u32 buckets = down_to_power_of_2(CHUNK_TABLE_SIZE);
    if (init_chunk_table(&cs->chunk_table, buckets))
        SESSION_FAIL("<3>%s: ERROR: could not create chunk table for (%d,%d).\n", cs);
    if (init_chunk_table(&cs->if_table, buckets))
        SESSION_FAIL("<3>%s: ERROR: could not create in flight table for (%d,%d).\n", cs);

    spin_lock_init(&cs->chunk_lock);
    spin_lock_init(&cs->if_lock);
    spin_lock_init(&cs->pos_lock);
    cs->pos = 0;

    cs->real_thread = new_write_thread();
    if (!cs->real_thread)
        SESSION_FAIL("<3>%s: ERROR: could not allocate real thread info for (%d,%d).\n", cs);
    cs->virt_thread = new_write_thread();
    if (!cs->virt_thread)
        SESSION_FAIL("<3>%s: ERROR: could not allocate virtual thread info for (%d,%d).\n", cs);
    cs->mrf_thread = new_write_thread();
    if (!cs->mrf_thread)
        SESSION_FAIL("<3>%s: ERROR: could not allocate mrf thread info for (%d,%d).\n", cs);

    sema_init(&cs->file_lock, 1);
    cs->bfree = ssr->bfree;
    atomic_set(&cs->sd, 0);
    cs->cs_users = 0;
    spin_lock_init(&cs->users_lock);
    cs->error = 0;
    memset(cs->errorMsg, 0, sizeof(cs->errorMsg));

    cs->mode = ssr->mode;
    if (cs->mode == 1) {
        cs->cts = get_cts_session_cs(cs);
        if (!cs->cts) {
            cs->cts = alloc_cts_session();
            if (!cs->cts)
                SESSION_FAIL("<3>%s: ERROR: could not create new change tracking session for "
                             "device:(%d,%d).\n",
                             cs);
            populate_cts_cs(cs, cs->cts);
        }
    } else {
        cs->cts = NULL;
    }

    reset_debug_info(cs->debug_info);
    cs->fs_type = 0;
    atomic_set(&cs->exclude_unallocated, 1);
    cs->block_tree = RB_ROOT;
    cs->page_tree = RB_ROOT;
    cs->write_locks = RB_ROOT;
    spin_lock_init(&cs->write_list_lock);
    cs->set_mrf = 0;
    return cs;
}

// Start and stop.

static int start_thread(struct cow_session *cs, int (*entry)(void *), struct writer_thread *wt)
{
    if (kernel_thread(entry, cs, CLONE_FS | CLONE_FILES | CLONE_SIGHAND) < 0)
        return 1;
    wait_for_completion(&wt->done);
    wt->started = 1;
    return 0;
}

static int fs_type_of(struct super_block *sb)
{
    if (!sb)
        return 0;
    const char *name = sb->s_type->name;
    if (!strcmp(name, "ext3") || !strcmp(name, "ext2") || !strcmp(name, "ext4"))
        return FS_TYPE_EXT;
    if (!strcmp(name, "reiserfs"))
        return FS_TYPE_REISERFS;
    return 0;
}

static bool cts_running(struct ct_session *cts) { return cts && atomic_read(&cts->started); }

static void list_session(struct cow_session *cs)
{
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
}

static void unlist_session(struct cow_session *cs)
{
    down(&session_list_lock);
    list_del(&cs->list);
    up(&session_list_lock);
}

static unsigned long snap_seconds(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
    return get_seconds();
#else
    return xtime.tv_sec;
#endif
}

#define START_FAIL(msg)                                                                            \
    do {                                                                                           \
        printk(msg, VZT_NAME, MAJOR(cs->dev), MINOR(cs->dev));                                     \
        return 1;                                                                                  \
    } while (0)

int start_cow_session(struct cow_session *cs)
{
    struct block_device *bdev = bdget(cs->dev);
    if (!bdev)
        START_FAIL("<3>%s: ERROR: could not get block device for device (%d,%d).\n");
    if (start_thread(cs, mrf_submit_thread, cs->mrf_thread))
        START_FAIL("<3>%s: ERROR: could not start submit thread for device (%d,%d).\n");
    if (start_thread(cs, cow_write_thread, cs->real_thread))
        START_FAIL("<3>%s: ERROR: could not start cow write threat for device (%d,%d).\n");
    if (start_thread(cs, virt_file_io_thread, cs->virt_thread))
        START_FAIL("<3>%s: ERROR: could not start virt file io thread for device (%d,%d).\n");

    for (int i = 0; i < 3; i++)
        fsync_bdev(bdev);

    struct timespec freeze_time = current_kernel_time();
    struct super_block *sb = freeze_bdev(bdev);
    struct timespec frozen_time = current_kernel_time();
    cs->snap_info->snap_time = snap_seconds();
    cs->fs_type = fs_type_of(sb);

    if (!cts_running(cs->cts)) {
        if (set_mrf(bdev, cow_request, &savedMRFS)) {
            printk("<3>%s: ERROR: could not set MRF for new session on device (%d,%d)\n", VZT_NAME,
                   MAJOR(cs->dev), MINOR(cs->dev));
            thaw_bdev(bdev, sb);
            return 1;
        }
        cs->set_mrf = 1;
    }
    list_session(cs);
    if (cs->cts) {
        cts_clear_error(cs->cts);
        start_cts(cs->cts);
    }
    thaw_bdev(bdev, sb);
    struct timespec thaw_time = current_kernel_time();

    cs->cow_file = kernel_open_file(cs->other_info->backing_file);
    if (!cs->cow_file) {
        unlist_session(cs);
        printk("<3>%s: ERROR: could not open backing file: '%s'.\n", VZT_NAME,
               cs->other_info->backing_file);
        return 1;
    }
    cs->clone_id = blkdev_clone(cs->dev, cs, virt_request);
    if (cs->clone_id < 0) {
        unlist_session(cs);
        START_FAIL("<3>%s: ERROR: could not set up clone device for device (%d,%d)\n");
    }

    struct timespec diff;
    calcTimeDiff(&freeze_time, &frozen_time, &diff);
    cs->snap_info->sec_get_freez = diff.tv_sec;
    cs->snap_info->nsec_get_freez = diff.tv_nsec;
    calcTimeDiff(&freeze_time, &thaw_time, &diff);
    cs->snap_info->sec_froze = diff.tv_sec;
    cs->snap_info->nsec_froze = diff.tv_nsec;
    session_count++;
    return 0;
}

static void stop_thread(struct writer_thread *wt)
{
    if (!wt || wt->started <= 0)
        return;
    atomic_inc(&wt->stop_tread);
    wake_up(&wt->wait_writes);
    wait_for_completion(&wt->done);
}

int stop_cow_session(struct cow_session *cs)
{
    int result = 0;
    // Raised under the list lock: a request that has not taken its node by now never will.
    down(&session_list_lock);
    atomic_inc(&cs->sd);
    up(&session_list_lock);

    blkdev_unclone(cs->clone_id);

    if (!cts_running(cs->cts) && cs->set_mrf == 1) {
        if (release_hook(cs->dev, cs->major, cs->first_minor, &savedMRFS)) {
            printk("<3>%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n",
                   VZT_NAME, MAJOR(cs->dev), MINOR(cs->dev));
            result = 1;
        }
    }

    while (get_users(cs) > 3)
        schedule();

    stop_thread(cs->real_thread);
    stop_thread(cs->virt_thread);
    stop_thread(cs->mrf_thread);

    if (cs->cow_file)
        kernel_close_file(cs->cow_file);
    if (cs->clone_id > 0)
        session_count--;
    return result;
}

// Matching requests to sessions.

void check_bio(struct bio *bio)
{
    if (!bio)
        printk("<3>%s: ERROR: NO: bio\n", VZT_NAME);
    else if (!bio->bi_bdev)
        printk("<3>%s: ERROR: NO: bio->bi_bdev\n", VZT_NAME);
    else if (!bio->bi_bdev->bd_disk)
        printk("<3>%s: ERROR: NO: bio->bi_bdev->bd_disk\n", VZT_NAME);
    else if (bio->bi_bdev->bd_disk->major == 0)
        printk("<3>%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", VZT_NAME);
}

// Whether the request's first sector lies on the session's partition.
static bool session_holds(struct cow_session *cs, struct bio *bio)
{
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    sector_t s = bio->bi_sector;
    return (int)MAJOR(cs->dev) == disk->major && cs->first_minor == disk->first_minor &&
           cs->part.start_sect <= s && s < cs->part.start_sect + cs->part.nr_sects;
}

struct session_node *get_session_node(struct cow_session *cs)
{
    struct session_node *node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
    if (!node)
        node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
    if (!node)
        return NULL;
    inc_users(cs);
    node->cs = cs;
    return node;
}

void put_session_node(struct session_node *node)
{
    dec_users(node->cs);
    node->cs = NULL;
    kfree(node);
}

u64 get_cow_sessions(struct bio *bio, struct list_head *nodes)
{
    u64 count = 0;
    check_bio(bio);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (!session_holds(cs, bio) || READ_ONCE(cs->error) || atomic_read(&cs->sd))
            continue;
        struct session_node *node = get_session_node(cs);
        if (!node) {
            printk("<3>%s: ERROR: Could not allocate session node!", VZT_NAME);
            // The session would miss this write's old contents: its image is no longer exact.
            invalidate_session(cs, "OUT OF MEMEORY");
            continue;
        }
        list_add_tail(&node->list, nodes);
        count++;
    }
    return count;
}

void put_cow_sessions(struct list_head *nodes)
{
    struct session_node *node, *next;
    list_for_each_entry_safe(node, next, nodes, list)
    {
        list_del(&node->list);
        put_session_node(node);
    }
}

struct cow_session *get_cow_session(struct bio *bio)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (session_holds(cs, bio) && !READ_ONCE(cs->error))
            return cs;
    }
    return NULL;
}

int get_session_and_chunk(struct bio *bio, struct cow_session **csp, sector_t *chunk)
{
    struct cow_session *cs = get_cow_session(bio);
    if (!cs)
        return 0;
    *csp = cs;
    *chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift,
                       bio->bi_sector - cs->part.start_sect);
    return 1;
}

// The change-tracking sessions: made by the first mode-1 session of a partition, registered at
// its start, released at shutdown.

struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
            cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
            return cts;
    }
    return NULL;
}

struct ct_session *alloc_cts_session(void)
{
    struct ct_session *cts = (struct ct_session *)kmalloc(sizeof(*cts), GFP_NOIO);
    if (cts) {
        memset(cts, 0, sizeof(*cts));
        INIT_LIST_HEAD(&cts->list);
    }
    return cts;
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts)
{
    if (!cs || !cts)
        return;
    cts->dev = cs->dev;
    cts->major = cs->major;
    cts->first_minor = cs->first_minor;
    cts->start_sect = cs->part.start_sect;
    cts->nr_sects = cs->part.nr_sects;
    atomic_set(&cts->missed_write, 0);
    atomic_set(&cts->started, 0);
    cts->bdev = get_block_device(cs->dev);
}

void cts_clear_error(struct ct_session *cts)
{
    if (cts)
        atomic_set(&cts->missed_write, 0);
}

void start_cts(struct ct_session *cts)
{
    if (atomic_read(&cts->started))
        return;
    down(&session_list_lock);
    list_add_tail(&cts->list, &ct_list_head);
    atomic_set(&cts->started, 1);
    up(&session_list_lock);
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    sector_t s = bio->bi_sector;
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (cts->major == disk->major && cts->first_minor == disk->first_minor &&
            cts->start_sect <= s && s < cts->start_sect + cts->nr_sects)
            return atomic_read(&cts->missed_write) ? NULL : cts;
    }
    return NULL;
}

// A change-tracking session that was made for a session whose start never started it is known
// to that session alone.
static void put_unstarted_cts(struct cow_session *cs)
{
    if (cs->cts && !atomic_read(&cs->cts->started) && list_empty(&cs->cts->list)) {
        kfree(cs->cts);
        cs->cts = NULL;
    }
}

void put_released_cts(void)
{
    struct ct_session *cts, *next;
    list_for_each_entry_safe(cts, next, &ct_released, list)
    {
        list_del(&cts->list);
        kfree(cts);
    }
}
