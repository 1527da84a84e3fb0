// The change-record queue, under record_list_lock.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/sched.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/string.h>

#include "change_records.h"
#include "change_tracking.h"
#include "vzt.h"

LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
atomic_t record_list_released;
wait_queue_head_t record_list_wait_queue;
kmem_cache_q7 *record_cache;

void init_record_queue(void)
{
    spin_lock_init(&record_list_lock);
    atomic_set(&record_list_lenght, 0);
    atomic_set(&record_list_unblock, 0);
    atomic_set(&record_list_released, 0);
    init_waitqueue_head(&record_list_wait_queue);
}

// An unblock ends the wait of the one reader that takes it; the shutdown's release ends every
// wait, then and later, since no record comes after it.
static bool records_wanted(int size)
{
    return atomic_read(&record_list_lenght) >= size || atomic_read(&record_list_unblock) != 0 ||
           atomic_read(&record_list_released) != 0;
}

static void wait_for_records(int size)
{
    if (records_wanted(size))
        return;
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&record_list_wait_queue, &wait, TASK_INTERRUPTIBLE);
        if (records_wanted(size) || signal_pending(current))
            break;
        schedule();
    }
    finish_wait(&record_list_wait_queue, &wait);
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
    int size = crr->size;
    int taken = 0;
    unsigned long flags;

    wait_for_records(size);
    atomic_set(&record_list_unblock, 0);
    // A tracked disk replaced since the last look has had writes no record shows.
    cts_mark_replaced_disks();
    crr->tracking = any_cts_has_error() ? 0 : 1;

    spin_lock_irqsave(&record_list_lock, flags);
    while (taken < size && !list_empty(&record_list)) {
        struct change_record *rec = list_first_entry(&record_list, struct change_record, list);
        list_del(&rec->list);
        if (atomic_read(&rec->cts->missed_write) == 1)
            crr->tracking = 0;
        cru[taken].major = rec->major;
        cru[taken].minor = rec->minor;
        cru[taken].start_sector = rec->start_sector;
        cru[taken].num_sectors = rec->num_sectors;
        kmem_cache_free(record_cache, rec);
        atomic_dec(&record_list_lenght);
        taken++;
    }
    crr->inqueue = atomic_read(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    return taken;
}

// Appends one change record for a write; a record that cannot be had marks the change tracking
// as having missed writes, and the write goes on unrecorded.
void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
    if (!cts || atomic_read(&cts->missed_write))
        return;
    struct change_record *rec = (struct change_record *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
    if (!rec) {
        cts_set_error(cts);
        return;
    }
    memset(rec, 0, sizeof(*rec));
    rec->num_sectors = ((u64)bio->bi_size + 511) / 512;
    if (virt) {
        struct gendisk *disk = bio->bi_bdev->bd_disk;
        rec->major = (u16)disk->major;
        rec->minor = (u16)disk->first_minor;
        rec->start_sector = bio->bi_sector;
    } else {
        rec->major = (u16)MAJOR(cts->dev);
        rec->minor = (u16)(cts->dev & 0xffff);
        // Only the part of the write on this partition: a write to the whole disk may begin on an
        // earlier partition or run on into the next.
        u64 first = max_t(u64, bio->bi_sector, cts->start_sect);
        u64 end = min_t(u64, bio->bi_sector + rec->num_sectors, cts->start_sect + cts->nr_sects);
        rec->start_sector = first - cts->start_sect;
        rec->num_sectors = end > first ? end - first : 0;
    }
    rec->cts = cts;
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    list_add_tail(&rec->list, &record_list);
    atomic_inc(&record_list_lenght);
    wake_up_interruptible(&record_list_wait_queue);
    spin_unlock_irqrestore(&record_list_lock, flags);
}

void unblock_changed_records(void)
{
    atomic_inc(&record_list_unblock);
    wake_up_interruptible(&record_list_wait_queue);
}

void shutdown_flush_changed_recores(void)
{
    unsigned long flags;
    atomic_set(&record_list_released, 1);
    unblock_changed_records();
    spin_lock_irqsave(&record_list_lock, flags);
    while (!list_empty(&record_list)) {
        struct change_record *rec = list_first_entry(&record_list, struct change_record, list);
        list_del(&rec->list);
        kmem_cache_free(record_cache, rec);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
}
