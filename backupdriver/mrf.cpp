// The make_request hook table. Holders are counted per disk; the first swaps the disk queue's
// make_request function for the module's, the last puts the saved one back. Entries stay while
// the module is loaded, so a request that entered the module's function just before a restore
// still finds the function to pass it on to.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/string.h>
#include <linux/rcupdate.h>

#include "mrf.h"
#include "vzt.h"

saved_mrf_table savedMRFS;

static bool inside_table(const struct gendisk *disk)
{
    return disk->major >= 0 && disk->major < MRF_TABLE_SIZE && disk->first_minor >= 0 &&
           disk->first_minor < MRF_TABLE_SIZE;
}

static struct saved_mrf **table_cell(saved_mrf_table *table, const struct gendisk *disk)
{
    return &(*table)[disk->major][disk->first_minor];
}

// The gendisk of the whole disk that holds bdev; the block device must be open.
static struct gendisk *whole_disk(struct block_device *bdev)
{
    struct block_device *whole = bdev->bd_contains ? bdev->bd_contains : bdev;
    return whole->bd_disk;
}

static make_request_fn *swap_queue_fn(struct request_queue *q, make_request_fn *newMRF)
{
    unsigned long flags = 0;
    if (q->queue_lock)
        spin_lock_irqsave(q->queue_lock, flags);
    make_request_fn *old = READ_ONCE(q->make_request_fn);
    // Requests that find the new function must find the table entry it relies on as built.
    rcu_assign_pointer(q->make_request_fn, newMRF);
    if (q->queue_lock)
        spin_unlock_irqrestore(q->queue_lock, flags);
    return old;
}

int set_mrf(struct block_device *bdev, make_request_fn *newMRF, saved_mrf_table *table)
{
    if (!bdev || !table)
        return 1;
    struct gendisk *disk = whole_disk(bdev);
    if (!disk || !disk->queue || !inside_table(disk))
        return 1;
    struct saved_mrf **cell = table_cell(table, disk);
    struct saved_mrf *entry = rcu_dereference(*cell);
    bool first_hold = !entry || atomic_read(&entry->count) == 0;
    // The disk was replaced under the same numbers while its hook was held: the hook sits on the
    // old disk's queue, and counting one more hold would leave the new queue unhooked.
    if (!first_hold && entry->q != disk->queue)
        return 1;
    // A queue shared with a disk hooked before carries the module's function already; saving
    // it as the replaced one would send requests round the module for ever.
    if (first_hold && READ_ONCE(disk->queue->make_request_fn) == newMRF)
        return 1;
    if (!entry) {
        entry = (struct saved_mrf *)kmalloc(sizeof(struct saved_mrf), GFP_NOIO);
        if (!entry)
            return 1;
        memset(entry, 0, sizeof(*entry));
        // Requests in flight read the table without a lock: the entry is built before they can
        // find it.
        rcu_assign_pointer(*cell, entry);
    }
    if (first_hold) {
        // The queue must outlive the hook even when its disk goes first: the restore writes to it.
        if (blk_get_queue(disk->queue))
            return 1;
        WRITE_ONCE(entry->mrf, READ_ONCE(disk->queue->make_request_fn));
        WRITE_ONCE(entry->q, disk->queue);
        swap_queue_fn(disk->queue, newMRF);
    }
    atomic_inc(&entry->count);
    return 0;
}

static struct saved_mrf *entry_at(int major, int first_minor, saved_mrf_table *table);

int hook_on_current_queue(struct block_device *bdev, saved_mrf_table *table)
{
    struct gendisk *disk = bdev && table ? whole_disk(bdev) : NULL;
    if (!disk || !inside_table(disk))
        return 1;
    struct saved_mrf *entry = rcu_dereference(*table_cell(table, disk));
    return !entry || atomic_read(&entry->count) == 0 || entry->q == disk->queue;
}

int move_mrf_holds(struct block_device *bdev, int holds, make_request_fn *newMRF,
                   saved_mrf_table *table)
{
    struct gendisk *disk = bdev && table ? whole_disk(bdev) : NULL;
    if (!disk || !disk->queue || !inside_table(disk))
        return 1;
    struct saved_mrf *entry = rcu_dereference(*table_cell(table, disk));
    if (!entry || atomic_read(&entry->count) != holds || entry->q == disk->queue)
        return 1;
    if (READ_ONCE(disk->queue->make_request_fn) == newMRF || blk_get_queue(disk->queue))
        return 1;
    swap_queue_fn(entry->q, READ_ONCE(entry->mrf));
    blk_put_queue(entry->q);
    WRITE_ONCE(entry->mrf, READ_ONCE(disk->queue->make_request_fn));
    WRITE_ONCE(entry->q, disk->queue);
    swap_queue_fn(disk->queue, newMRF);
    return 0;
}

// Gives back one hold; the last puts the saved function back on the queue it was taken from.
static int release_hold(struct saved_mrf *entry)
{
    if (!entry || !READ_ONCE(entry->mrf)) {
        printk("<3>%s: ERROR: could not find orignal MRF, setting MRF to default.\n", VZT_NAME);
        // There is no default function to put on the queue: leave the queue and the count as
        // they are and report the failure.
        return 1;
    }
    if (atomic_dec_return(&entry->count) == 0) {
        struct request_queue *q = entry->q;
        swap_queue_fn(q, READ_ONCE(entry->mrf));
        WRITE_ONCE(entry->q, NULL);
        blk_put_queue(q);
    }
    return 0;
}

int unset_mrf(struct block_device *bdev, saved_mrf_table *table)
{
    if (!bdev || !table)
        return 1;
    struct gendisk *disk = whole_disk(bdev);
    return release_hold(disk ? entry_at(disk->major, disk->first_minor, table) : NULL);
}

int unset_mrf_disk(int major, int first_minor, saved_mrf_table *table)
{
    if (!table)
        return 1;
    return release_hold(entry_at(major, first_minor, table));
}

make_request_fn *get_mrf(struct block_device *bdev, saved_mrf_table *table)
{
    if (!table || !bdev || !bdev->bd_disk || !inside_table(bdev->bd_disk))
        return NULL;
    struct saved_mrf *entry = rcu_dereference(*table_cell(table, bdev->bd_disk));
    return entry ? READ_ONCE(entry->mrf) : NULL;
}

make_request_fn *get_mrf_of_queue(struct request_queue *q, int major, saved_mrf_table *table)
{
    if (!table || !q || major < 0 || major >= MRF_TABLE_SIZE)
        return NULL;
    for (struct saved_mrf *const &cell : (*table)[major]) {
        struct saved_mrf *entry = rcu_dereference(cell);
        // q is set while the entry's hook is on the queue.
        if (entry && READ_ONCE(entry->q) == q)
            return READ_ONCE(entry->mrf);
    }
    return NULL;
}

make_request_fn *setMRFQ(struct request_queue *q, make_request_fn *newMRF)
{
    if (!q)
        return NULL;
    return swap_queue_fn(q, newMRF);
}

make_request_fn *setMRF(struct block_device *bdev, make_request_fn *newMRF)
{
    if (!bdev->bd_disk || !bdev->bd_disk->queue)
        return NULL;
    return setMRFQ(bdev->bd_disk->queue, newMRF);
}

static struct saved_mrf *entry_at(int major, int first_minor, saved_mrf_table *table)
{
    if (major < 0 || major >= MRF_TABLE_SIZE || first_minor < 0 || first_minor >= MRF_TABLE_SIZE)
        return NULL;
    return rcu_dereference((*table)[major][first_minor]);
}

void inc_mrf_count(int major, int first_minor, saved_mrf_table *table)
{
    if (struct saved_mrf *entry = entry_at(major, first_minor, table))
        atomic_inc(&entry->count);
}

void dec_mrf_count(int major, int first_minor, saved_mrf_table *table)
{
    if (struct saved_mrf *entry = entry_at(major, first_minor, table))
        atomic_dec(&entry->count);
}

// At unload every hold has been given back; a hook still on a queue all the same is taken off,
// since the module's function goes with the module.
void free_mrf_table(saved_mrf_table *table)
{
    for (auto &row : *table) {
        for (struct saved_mrf *&entry : row) {
            if (entry && entry->q) {
                swap_queue_fn(entry->q, entry->mrf);
                blk_put_queue(entry->q);
            }
            kfree(entry);
            entry = NULL;
        }
    }
}
