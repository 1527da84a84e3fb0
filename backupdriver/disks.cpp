// The disks the sessions and the change tracking hold.
#include <linux/kernel.h>
#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/module.h>

#include "disks.h"

struct block_device *hold_device(dev_t dev)
{
    struct block_device *bdev = open_by_devnum(dev, FMODE_READ);
    return IS_ERR(bdev) ? NULL : bdev;
}

void release_device(struct block_device *bdev)
{
    if (bdev)
        blkdev_put(bdev);
}

int hold_disk(struct gendisk *disk)
{
    return disk && get_disk(disk) ? 0 : 1;
}

void release_disk(struct gendisk *disk)
{
    if (!disk)
        return;
    // The disk may go with this reference: its driver's module is read before.
    struct module *owner = disk->fops ? disk->fops->owner : NULL;
    put_disk(disk);
    module_put(owner);
}

int disk_removed(struct gendisk *disk)
{
    return !(READ_ONCE(disk->flags) & GENHD_FL_UP);
}
