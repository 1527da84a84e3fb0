// The change-tracking registry, under session_list_lock.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>

#include "change_tracking.h"
#include "registry.h"

LIST_HEAD(ct_list_head);
// Change-tracking sessions released by the shutdown, freed once no record points to them.
static LIST_HEAD(ct_released);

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
    cts->q = get_disk_queue(cts->bdev);
}

void cts_clear_error(struct ct_session *cts)
{
    if (cts)
        atomic_set(&cts->missed_write, 0);
}

int cts_has_error(struct ct_session *cts)
{
    return cts && atomic_read(&cts->missed_write);
}

void cts_restore_error(struct ct_session *cts, int had_error)
{
    if (cts && had_error)
        atomic_set(&cts->missed_write, 1);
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

bool cts_running(struct ct_session *cts)
{
    return cts && atomic_read(&cts->started);
}

static bool cts_covers(struct ct_session *cts, struct gendisk *disk, sector_t s)
{
    return cts->major == disk->major && cts->first_minor == disk->first_minor &&
           cts->start_sect <= s && s < cts->start_sect + cts->nr_sects;
}

// The registered change tracking that decides for sector s of the disk: the first that covers it.
static struct ct_session *cts_deciding(struct gendisk *disk, sector_t s)
{
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (cts_covers(cts, disk, s))
            return cts;
    }
    return NULL;
}

// A write that reached the module through another queue than the one the tracking hooked comes
// from another disk under the tracked numbers: the tracking has lost its own disk's writes.
static bool records_write_on(struct ct_session *cts, struct gendisk *disk)
{
    if (atomic_read(&cts->missed_write))
        return false;
    if (disk->queue == cts->q)
        return true;
    cts_set_error(cts);
    return false;
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    struct ct_session *cts = cts_deciding(disk, bio->bi_sector);
    return cts && records_write_on(cts, disk) ? cts : NULL;
}

struct ct_session *next_cts_run_into(struct bio *bio, struct ct_session *prev)
{
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    sector_t first = bio->bi_sector;
    sector_t end = first + ((u64)bio->bi_size + 511) / 512;
    struct list_head *pos = prev ? prev->list.next : ct_list_head.next;
    for (; pos != &ct_list_head; pos = pos->next) {
        struct ct_session *cts = list_entry(pos, struct ct_session, list);
        if (first < cts->start_sect && cts->start_sect < end &&
            cts_deciding(disk, cts->start_sect) == cts && records_write_on(cts, disk))
            return cts;
    }
    return NULL;
}

// A change-tracking session that was made for a session whose start never started it is known
// to that session alone.
static void free_cts(struct ct_session *cts)
{
    if (cts->bdev)
        bdput(cts->bdev);
    if (cts->q)
        blk_put_queue(cts->q);
    kfree(cts);
}

void put_unstarted_cts(struct cow_session *cs)
{
    if (cs->cts && !atomic_read(&cs->cts->started) && list_empty(&cs->cts->list)) {
        free_cts(cs->cts);
        cs->cts = NULL;
    }
}

void stop_all_cts(saved_mrf_table *table)
{
    struct ct_session *cts, *next;
    list_for_each_entry_safe(cts, next, &ct_list_head, list)
    {
        if (!atomic_read(&cts->started))
            continue;
        unset_mrf_dev(cts->dev, cts->major, cts->first_minor, table);
        down(&session_list_lock);
        atomic_set(&cts->started, 0);
        list_move_tail(&cts->list, &ct_released);
        up(&session_list_lock);
    }
}

void put_released_cts(void)
{
    struct ct_session *cts, *next;
    list_for_each_entry_safe(cts, next, &ct_released, list)
    {
        list_del(&cts->list);
        free_cts(cts);
    }
}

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

int cts_holds_of_disk(int major, int first_minor)
{
    int holds = 0;
    struct ct_session *cts;
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (atomic_read(&cts->started) && cts->major == major && cts->first_minor == first_minor)
            holds++;
    }
    return holds;
}

// The request paths compare the queue under session_list_lock: it changes under that lock, and
// the old one is given back only once none of them can still be looking at it.
void cts_lost_disk(int major, int first_minor, struct request_queue *now)
{
    struct ct_session *cts;
    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (!atomic_read(&cts->started) || cts->major != major || cts->first_minor != first_minor)
            continue;
        cts_set_error(cts);
        struct request_queue *old = cts->q;
        cts->q = now && !blk_get_queue(now) ? now : NULL;
        if (old)
            blk_put_queue(old);
    }
    up(&session_list_lock);
}

// The caller holds session_list_lock, under which the tracking's queue changes.
static void mark_if_disk_replaced(struct ct_session *cts)
{
    if (atomic_read(&cts->started) && !atomic_read(&cts->missed_write) &&
        disk_replaced_under(cts->bdev, cts->q))
        cts_set_error(cts);
}

void cts_mark_replaced_disks(void)
{
    struct ct_session *cts;
    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list) mark_if_disk_replaced(cts);
    up(&session_list_lock);
}

void cts_mark_if_disk_replaced(struct ct_session *cts)
{
    if (!cts)
        return;
    down(&session_list_lock);
    mark_if_disk_replaced(cts);
    up(&session_list_lock);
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
