// Construction and teardown of a session record.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>

#include "session_new.h"
#include "change_tracking.h"
#include "clone.h"
#include "disks.h"
#include "ext_alloc.h"
#include "fc.h"
#include "reiser_alloc.h"
#include "trees.h"
#include "vztdriver.h"

// Zeroed so that every pointer a failed construction has not yet set reads NULL when
// put_cow_session runs on the record.
struct cow_session *alloc_cow_session(void)
{
    struct cow_session *cs = (struct cow_session *)kmalloc(sizeof(struct cow_session), GFP_NOIO);
    if (cs)
        memset(cs, 0, sizeof(*cs));
    return cs;
}

// Takes the address of a pointer field, so one helper can free any of them and leave the field
// NULL.
static void kfree_and_clear(void *pointer_to_pointer)
{
    void **p = (void **)pointer_to_pointer;
    kfree(*p);
    *p = NULL;
}

// Ignores a NULL session. It frees each part and releases the held device, and frees the record
// itself last.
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
    release_device(cs->bdev);
    cs->bdev = NULL;
    put_ext2_super_block(cs->ext_sb);
    cs->ext_sb = NULL;
    put_ext_fs(cs->ext_fs);
    cs->ext_fs = NULL;
    put_reiser_super_block(cs->reiser_sb);
    cs->reiser_sb = NULL;
    put_cow_chunk_table(&cs->chunk_table);
    put_cow_if_table(&cs->if_table);
    rb_free_node_and_page(&cs->page_tree);
    rb_free_node(&cs->block_tree);
    kfree(cs);
}

// Relies on a local named dev in the calling function. It logs the message with the major and
// minor, frees what was built so far, and returns NULL from the caller.
#define SESSION_FAIL(msg, cs)                                                                      \
    do {                                                                                           \
        printk(msg, VZT_NAME, MAJOR(dev), MINOR(dev));                                             \
        put_cow_session(cs);                                                                       \
        return NULL;                                                                               \
    } while (0)

// Copies a request text into its field, cut to fit with its terminator.
static void copy_text(char *dst, const char *src, size_t size)
{
    // strncpy leaves no terminator when the source fills size bytes. Forcing the last byte to zero
    // means a full source loses its last character, and size must be at least 1.
    strncpy(dst, src, size);
    dst[size - 1] = 0;
}

// The geometry of the device: its partition record, or for a whole disk one that spans it.
static void take_geometry(struct cow_session *cs, struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    // A whole disk has no partition record. A zeroed record with the capacity as its length starts
    // at 0, making the whole disk the session's range.
    if (bdev->bd_part) {
        cs->part = *bdev->bd_part;
    } else {
        memset(&cs->part, 0, sizeof(cs->part));
        cs->part.nr_sects = get_capacity(disk);
    }
    cs->major = disk->major;
    cs->first_minor = disk->first_minor;
    struct request_queue *q = disk->queue;
    // Falls back to 512 bytes when the disk has no queue or reports no sector size.
    cs->hw_sector_size = q && q->hardsect_size ? q->hardsect_size : 512;
}

static void reset_debug_info(struct debug_info *d)
{
    // All ones marks a thread as working on no chunk; the virtual-read counters start at 0.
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
    // SESSION_FAIL prints these numbers, so dev must be set before the first failure.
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

    // The session holds its device from here on: the geometry taken now, the freeze, the hook
    // and every read of the image are of this one disk.
    cs->bdev = hold_device(dev);
    if (!cs->bdev)
        SESSION_FAIL("<3>%s: ERROR: could not get block device info for (%d,%d).\n", cs);
    // A device held open elsewhere stays on its disk after the disk is removed.
    if (disk_removed(cs->bdev->bd_disk))
        SESSION_FAIL("<3>%s: ERROR: the disk of device (%d,%d) was removed.\n", cs);
    // Taken from the held device itself, not looked up again by number.
    take_geometry(cs, cs->bdev);

    struct other_info *oi = cs->other_info;
    copy_text(oi->device_name, ssr->device_name, sizeof(oi->device_name));
    // A name cut short would open, and truncate, some other file.
    int base_len = (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file));
    // snprintf returns the length it would have written, so a value at or past the field's size
    // means the name was cut. Example: base "/b/x" with id 3 gives "/b/x.cow_vzt3". strnlen keeps
    // the base within the request's field.
    if (snprintf(oi->backing_file, sizeof(oi->backing_file), "%.*s.cow_vzt%d", base_len,
                 ssr->backing_file, id) >= (int)sizeof(oi->backing_file))
        SESSION_FAIL("<3>%s: ERROR: backing file name too long for (%d,%d).\n", cs);
    copy_text(oi->device_path, ssr->device_path, sizeof(oi->device_path));
    copy_text(oi->backing_device, ssr->backing_dev, sizeof(oi->backing_device));

    // The 64 KiB chunk must hold whole device sectors: 512 and 4096 pass, 520 does not. This
    // failure is logged without the device numbers.
    if (65536 % cs->hw_sector_size != 0) {
        printk("<3>%s: ERROR: chunk size is not a multiple of device block size.\n", VZT_NAME);
        put_cow_session(cs);
        return NULL;
    }
    // Chunks are 64 KiB = 2^16 bytes, hence shift 16 and mask 0xffff = 65535; sector_shift 9 is
    // the 512-byte sector.
    cs->chunk_size = 65536;
    cs->chunk_shift = 16;
    cs->sector_shift = 9;
    cs->chunk_mask = 0xffff;

    // Both tables get the same bucket count, CHUNK_TABLE_SIZE rounded down to a power of two.
    u32 buckets = down_to_power_of_2(CHUNK_TABLE_SIZE);
    if (init_chunk_table(&cs->chunk_table, buckets))
        SESSION_FAIL("<3>%s: ERROR: could not create chunk table for (%d,%d).\n", cs);
    if (init_chunk_table(&cs->if_table, buckets))
        SESSION_FAIL("<3>%s: ERROR: could not create in flight table for (%d,%d).\n", cs);

    spin_lock_init(&cs->chunk_lock);
    spin_lock_init(&cs->if_lock);
    spin_lock_init(&cs->pos_lock);
    // The backing-file slot counter starts at 0, so the first copied chunk takes slot 0.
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
    // Mode 1 attaches change tracking. A tracking session already found for this one is reused;
    // otherwise a new one is made and filled, and construction fails unless it holds a disk.
    if (cs->mode == 1) {
        cs->cts = get_cts_session_cs(cs);
        if (!cs->cts) {
            cs->cts = alloc_cts_session();
            populate_cts_cs(cs, cs->cts);
            // Without its disk held a tracking could not tell that disk's writes from another's.
            if (!cs->cts || !cs->cts->disk)
                SESSION_FAIL("<3>%s: ERROR: could not create new change tracking session for "
                             "device:(%d,%d).\n",
                             cs);
        }
    } else {
        cs->cts = NULL;
    }

    reset_debug_info(cs->debug_info);
    spin_lock_init(&cs->debug_lock);
    cs->fs_type = 0;
    // Allocation-aware exclusion starts on. The filesystem type is still unknown, since 0 is
    // neither FS_TYPE_EXT nor FS_TYPE_REISERFS.
    atomic_set(&cs->exclude_unallocated, 1);
    // A count of 1 lets only one allocation test run at a time.
    sema_init(&cs->alloc_lock, 1);
    cs->block_tree = RB_ROOT;
    cs->page_tree = RB_ROOT;
    cs->write_locks = RB_ROOT;
    // No read hold exists yet, which matches the empty write_locks tree, as session.h requires of
    // read_holds.
    atomic_set(&cs->read_holds, 0);
    spin_lock_init(&cs->write_list_lock);
    cs->set_mrf = 0;
    return cs;
}
