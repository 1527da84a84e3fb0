#pragma once

#include <linux/types.h>
#include <linux/version.h>
#include <asm/atomic.h>

struct module;
struct kobject;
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
    int flags; // GENHD_FL_UP changes while holders of the disk read it
    atomic_t
        refcnt;    // platform: alloc_disk's reference, one per open block device, one per get_disk
    int queue_ref; // platform: add_disk took a reference on queue
    // platform: the harness frees what private_data names with the disk's last reference, so that
    // a disk removed while block devices of it are open still answers their requests.
    void (*free_private)(struct gendisk *disk);
};

KAPI struct gendisk *alloc_disk(int minors);
// Makes the disk's device numbers reachable (opens succeed). Partitions are not scanned.
KAPI void add_disk(struct gendisk *disk);
// New opens fail from here on, and GENHD_FL_UP is cleared; openers keep their bd_disk until they
// close.
KAPI void del_gendisk(struct gendisk *disk);
// A reference on the disk, which keeps it (not its device numbers) from going away; NULL when its
// driver's module is going. The caller gives it back with put_disk, then module_put of the
// driver's module (fops->owner), as for the disks the kernel looks up.
KAPI struct kobject *get_disk(struct gendisk *disk);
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
