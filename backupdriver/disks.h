#pragma once

// The disks the sessions and the change tracking hold. Disks come and go under the same numbers
// (a disk pulled, a drive deleted and made again, disks of one controller sharing a queue): a
// disk's fields are read only while it is held, and a held disk stays the one it was when taken,
// whatever comes under its numbers later.
#include <linux/types.h>

struct block_device;
struct gendisk;

// Opens the block device of dev, as a mounted filesystem holds it: its disk, partition record and
// queue are set, and stay those of the disk it was opened on, until release_device. NULL when no
// disk serves dev.
struct block_device *hold_device(dev_t dev);
void release_device(struct block_device *bdev);

// A reference that keeps the gendisk itself (not its device numbers) from going away, so that it
// can be told apart from any disk that comes after it; 0 done, 1 when the disk is going.
int hold_disk(struct gendisk *disk);
void release_disk(struct gendisk *disk);

// Whether a held disk was removed: another disk may be under its numbers now, and nothing it
// serves is that disk's any more.
int disk_removed(struct gendisk *disk);
