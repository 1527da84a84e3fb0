#pragma once

// Block devices as the syscall layer and the harness disks need them.
#include <sys/types.h>

#include <linux/types.h>

struct block_device;
struct inode;
struct file;

namespace ksim::detail
{

// Opens as the kernel's blkdev_get does: 0, or -ENXIO when no added disk serves the device.
int blkdev_open(struct block_device *bdev);
void blkdev_close(struct block_device *bdev);
// The block layer's ioctl: generic commands first, then the driver's (under the big kernel lock).
int blkdev_ioctl(struct block_device *bdev, struct inode *inode, struct file *file, unsigned cmd,
                 unsigned long arg);
// Reads or writes an open block device through bios within its queue's limits and waits for
// them: the byte count (short at the device's end), or -errno.
ssize_t blkdev_transfer(struct block_device *bdev, void *buf, size_t count, loff_t pos, bool write);

} // namespace ksim::detail
