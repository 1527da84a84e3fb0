// The change-tracking registry, under session_list_lock.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>

#include "change_tracking.h"
#include "disks.h"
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
    // The session holds the disk open; the tracking, which outlives the session, holds the disk
    // itself and leaves its numbers free for whatever disk comes after it.
    struct gendisk *disk = origin_disk(cs);
    cts->disk = hold_disk(disk) ? NULL : disk;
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

// Whether the tracking's partition holds a sector of the request; a request without data counts
// its first sector.
static bool cts_holds_write(struct ct_session *cts, struct bio *bio)
{
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    sector_t first = bio->bi_sector;
    sector_t end = first + (bio->bi_size ? ((u64)bio->bi_size + 511) / 512 : 1);
    return cts->major == disk->major && cts->first_minor == disk->first_minor &&
           cts->start_sect < end && first < cts->start_sect + cts->nr_sects;
}

// A write that reached the module from another disk than the one the tracking holds comes from a
// disk under the tracked numbers that replaced it, and a tracked disk that was removed may have
// a successor whose writes the hook never sees: either way the tracking has lost writes.
static bool records_write_on(struct ct_session *cts, struct gendisk *disk)
{
    if (atomic_read(&cts->missed_write))
        return false;
    if (disk == cts->disk && !disk_removed(disk))
        return true;
    cts_set_error(cts);
    return false;
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
    return next_cts_of_write(bio, NULL);
}

struct ct_session *next_cts_of_write(struct bio *bio, struct ct_session *prev)
{
    struct list_head *pos = prev ? prev->list.next : ct_list_head.next;
    for (; pos != &ct_list_head; pos = pos->next) {
        struct ct_session *cts = list_entry(pos, struct ct_session, list);
        if (cts_holds_write(cts, bio) && records_write_on(cts, bio->bi_bdev->bd_disk))
            return cts;
    }
    return NULL;
}

// A change-tracking session that was made for a session whose start never started it is known
// to that session alone.
static void free_cts(struct ct_session *cts)
{
    release_disk(cts->disk);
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
        // By the numbers: the disk may have been closed, or removed, since the hold was taken.
        unset_mrf_disk(cts->major, cts->first_minor, table);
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

// The request paths compare the disk under session_list_lock: it changes under that lock, and
// the old one is let go only once none of them can still be looking at it.
void cts_follow_disk(int major, int first_minor, struct gendisk *now)
{
    struct ct_session *cts;
    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (!atomic_read(&cts->started) || cts->major != major || cts->first_minor != first_minor ||
            cts->disk == now)
            continue;
        cts_set_error(cts);
        struct gendisk *old = cts->disk;
        cts->disk = hold_disk(now) ? NULL : now;
        release_disk(old);
    }
    up(&session_list_lock);
}

// The caller holds session_list_lock, under which the tracking's disk changes.
static void mark_if_disk_replaced(struct ct_session *cts)
{
    if (atomic_read(&cts->started) && !atomic_read(&cts->missed_write) &&
        (!cts->disk || disk_removed(cts->disk)))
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
