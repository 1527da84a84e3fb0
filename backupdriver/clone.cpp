// The virtual block devices. Creation and removal run under rw_mutex (write) and, above it,
// workLock; the request paths find a device's record by its minor without a lock. Opens and the
// stop exclude each other under replica_open_lock: an open counts itself unless a stop has closed
// the device, and a stop closes it only while nobody has it open.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/rcupdate.h>

#include "clone.h"
#include "generation.h"
#include "module_entries.h"
#include "session.h"

struct blkdev_replica *replicas[MAX_REPLICAS];
atomic_t clone_count = ATOMIC_INIT(0);
DECLARE_RWSEM(rw_mutex);
static DEFINE_SPINLOCK(replica_open_lock);

static struct block_device_operations clone_bd_op = {
    .open = clone_open,
    .release = clone_release,
    .ioctl = clone_ioctl,
    .owner = THIS_MODULE,
};

int clone_ioctl(struct inode *, struct file *, unsigned, unsigned long)
{
    return 0;
}

// The record of an open virtual device, under replica_open_lock. A device the shutdown removed
// while it was open has no record any more; its slot may hold a newer device's.
static struct blkdev_replica *replica_of(struct inode *inode)
{
    unsigned id = iminor(inode);
    struct blkdev_replica *r = id < MAX_REPLICAS ? replicas[id] : NULL;
    return r && r->disk == inode->i_bdev->bd_disk ? r : NULL;
}

int clone_open(struct inode *inode, struct file *)
{
    spin_lock(&replica_open_lock);
    struct blkdev_replica *r = replica_of(inode);
    bool opened = r && !r->closed;
    if (opened)
        r->openers++;
    spin_unlock(&replica_open_lock);
    return opened ? 0 : -ENXIO;
}

int clone_release(struct inode *inode, struct file *)
{
    spin_lock(&replica_open_lock);
    struct blkdev_replica *r = replica_of(inode);
    if (r)
        r->openers--;
    spin_unlock(&replica_open_lock);
    return 0;
}

int close_replica_to_opens(int clone_id)
{
    int ret = 0;
    spin_lock(&replica_open_lock);
    struct blkdev_replica *r = clone_id > 0 && clone_id < MAX_REPLICAS ? replicas[clone_id] : NULL;
    if (r && r->openers > 0)
        ret = -EBUSY;
    else if (r)
        r->closed = 1;
    spin_unlock(&replica_open_lock);
    return ret;
}

int next_replica(void)
{
    for (int id = 1; id < MAX_REPLICAS; id++)
        if (!READ_ONCE(replicas[id]))
            return id;
    return MAX_REPLICAS;
}

int clone_init(void)
{
    memset(replicas, 0, sizeof(replicas));
    return register_blkdev(CLONE_MAJOR, CLONE_NAME) < 0 ? 1 : 0;
}

void clone_exit(void)
{
    if (atomic_read(&clone_count) == 0)
        unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
}

int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs)
{
    int id = next_replica();
    if (id >= MAX_REPLICAS)
        return -ENOMEM;
    struct blkdev_replica *r = (struct blkdev_replica *)kmalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    memset(r, 0, sizeof(*r));
    r->disk = alloc_disk(1);
    if (!r->disk) {
        kfree(r);
        return -ENOMEM;
    }
    r->q = blk_alloc_queue(GFP_KERNEL);
    if (!r->q) {
        put_disk(r->disk);
        kfree(r);
        return -ENOMEM;
    }
    if (!r->q->queue_lock) {
        spin_lock_init(&r->q->__queue_lock);
        r->q->queue_lock = &r->q->__queue_lock;
    }
    r->dev = dev;
    r->cs = cs;
    r->p = cs->part;
    r->max_hw_sectors = 8;
    r->max_phys_segments = (unsigned short)(cs->chunk_size >> cs->sector_shift);
    r->max_hw_segments = r->max_phys_segments;
    r->max_sectors = 8;
    r->max_segment_size = (unsigned int)cs->chunk_size;
    r->hardsect_size = q->hardsect_size;
    r->disk->private_data = r;
    atomic_inc(&clone_count);
    rcu_assign_pointer(replicas[id], r);
    return id;
}

void init_replica(int clone_id, make_request_fn *mrf)
{
    struct blkdev_replica *r = replicas[clone_id];
    struct request_queue *q = r->q;
    blk_queue_make_request(q, mrf);
    blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
    q->max_sectors = (unsigned int)r->max_sectors;
    q->max_hw_sectors = r->max_hw_sectors;
    q->max_phys_segments = r->max_phys_segments;
    q->max_hw_segments = r->max_hw_segments;
    q->hardsect_size = r->hardsect_size;
    q->max_segment_size = r->max_segment_size;

    struct gendisk *disk = r->disk;
    disk->major = CLONE_MAJOR;
    disk->first_minor = clone_id;
    disk->minors = 1;
    disk->fops = &clone_bd_op;
    disk->queue = q;
    disk->capacity = r->p.nr_sects;
    sprintf(disk->disk_name, "%s%d", VZT_NAME, clone_id);
    add_disk(disk);
}

// Creation fails with the major's registration following the device count: a creation that
// registered the major and then failed releases it again, so that the next one can register it.
static int clone_failed(int result)
{
    clone_exit();
    up_write(&rw_mutex);
    return result;
}

int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf)
{
    down_write(&rw_mutex);
    if (atomic_read(&clone_count) == 0 && clone_init()) {
        printk("<3>%s: ERROR: could not init clone devices driver.\n", VZT_NAME);
        up_write(&rw_mutex);
        return -1;
    }
    // The device the session holds: its numbers may name another disk by now.
    struct block_device *bdev = cs->bdev;
    if (!bdev) {
        printk("<3>%s: ERROR: could not get block device for (%d,%d).\n", VZT_NAME, MAJOR(dev),
               MINOR(dev));
        return clone_failed(-1);
    }
    struct gendisk *disk = bdev->bd_disk;
    struct request_queue *q = disk ? disk->queue : NULL;
    if (!disk) {
        printk("<3>%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", VZT_NAME, MAJOR(dev),
               MINOR(dev));
        return clone_failed(-1);
    }
    if (!q) {
        printk("<3>%s: ERROR: could not get q for (%d,%d).\n", VZT_NAME, MAJOR(dev), MINOR(dev));
        return clone_failed(-1);
    }
    int id = new_replica(dev, q, cs);
    if (id <= 0) {
        printk("<3>%s: ERROR: could not create new replica for device (%d,%d).\n", VZT_NAME,
               MAJOR(dev), MINOR(dev));
        return clone_failed(id);
    }
    init_replica(id, mrf);
    up_write(&rw_mutex);
    return id;
}

void destroy_replica(int clone_id)
{
    if (clone_id < 0 || clone_id >= MAX_REPLICAS || !replicas[clone_id])
        return;
    struct blkdev_replica *r = replicas[clone_id];
    if (r->disk) {
        del_gendisk(r->disk);
        if (r->q)
            blk_cleanup_queue(r->q);
        put_disk(r->disk);
    } else if (r->q) {
        blk_cleanup_queue(r->q);
    }
    // The slot empties before the record goes, so a request path never reads a freed record.
    spin_lock(&replica_open_lock);
    WRITE_ONCE(replicas[clone_id], NULL);
    spin_unlock(&replica_open_lock);
    kfree(r);
    atomic_dec(&clone_count);
    clone_exit();
}

int blkdev_unclone(int clone_id)
{
    down_write(&rw_mutex);
    destroy_replica(clone_id);
    up_write(&rw_mutex);
    return 0;
}

struct blkdev_replica *get_blkdev_replica(int clone_id)
{
    return rcu_dereference(replicas[clone_id]);
}

bool replica_serves(int clone_id, struct cow_session *cs)
{
    down_read(&rw_mutex);
    struct blkdev_replica *r = clone_id > 0 && clone_id < MAX_REPLICAS ? replicas[clone_id] : NULL;
    bool serves = r && r->cs == cs;
    up_read(&rw_mutex);
    return serves;
}

struct request_queue *get_clone_queue(int clone_id)
{
    down_read(&rw_mutex);
    struct blkdev_replica *r = clone_id < 0 ? NULL : replicas[clone_id];
    struct request_queue *q = r ? r->q : NULL;
    up_read(&rw_mutex);
    return q;
}

sector_t get_sects(int clone_id)
{
    down_read(&rw_mutex);
    struct blkdev_replica *r = clone_id < 0 ? NULL : replicas[clone_id];
    sector_t sects = r ? r->p.nr_sects : 0;
    up_read(&rw_mutex);
    return sects;
}

// To the device the session holds, which stays open while the session is on the table.
static int pass_to_origin(struct bio *bio)
{
    down_read(&rw_mutex);
    struct blkdev_replica *r = (struct blkdev_replica *)bio->bi_bdev->bd_disk->private_data;
    struct block_device *origin = r->cs ? r->cs->bdev : NULL;
    up_read(&rw_mutex);
    if (!origin) {
        bio_endIO(bio, -EIO);
        return 0;
    }
    bio->bi_bdev = origin;
    return 1;
}

int clone_make_request(struct request_queue *, struct bio *bio)
{
    request_enters_module();
    int ret = pass_to_origin(bio);
    request_leaves_module();
    return ret;
}
