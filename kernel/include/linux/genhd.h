#pragma once

#include <linux/types.h>
#include <linux/version.h>
#include <asm/atomic.h>

struct module;
struct inode;
struct file;
struct block_device;
struct request_queue;

// A partition: sectors are 512 bytes, counted from the start of its disk. Plain data, so that it
// can be copied by value.
struct hd_struct {
    sector_t start_sect;
    sector_t nr_sects;
    int partno;
    int policy;
};

struct block_device_operations {
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
    int (*ioctl)(struct inode *, struct file *, unsigned, unsigned long);
    struct module *owner;
};

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_UP 16 // platform: added and not yet deleted

struct gendisk {
    int major;
    int first_minor;
    int minors; // 1 for a disk that cannot be partitioned
    char disk_name[32];
    struct hd_struct **part; // minors - 1 entries; NULL where there is no partition
    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;
    sector_t capacity;
    int flags;
    atomic_t refcnt; // platform: alloc_disk's reference and one per open block device
    int queue_ref;   // platform: add_disk took a reference on queue
};

KAPI struct gendisk *alloc_disk(int minors);
// Makes the disk's device numbers reachable (opens succeed). Partitions are not scanned.
KAPI void add_disk(struct gendisk *disk);
// New opens fail from here on; openers keep their bd_disk until they close.
KAPI void del_gendisk(struct gendisk *disk);
KAPI void put_disk(struct gendisk *disk);

static inline sector_t get_capacity(struct gendisk *disk)
{
    return disk->capacity;
}
static inline void set_capacity(struct gendisk *disk, sector_t size)
{
    disk->capacity = size;
}

// Bookkeeping only: routing comes from add_disk. 0 (or the major given for major 0), -EBUSY when
// the major is taken.
KAPI int register_blkdev(unsigned int major, const char *name);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
KAPI void unregister_blkdev(unsigned int major, const char *name);
#else
KAPI int unregister_blkdev(unsigned int major, const char *name);
#endif
