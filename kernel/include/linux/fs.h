#pragma once

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/version.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

struct module;
struct page;
struct poll_table_struct;
struct vm_area_struct;
struct super_block;
struct block_device;
struct gendisk;
struct hd_struct;
struct inode;
struct file;
struct dentry;

// i386 open flags, as the driver passes them; the platform translates them for the host. They
// replace the C library's (the same values on x86-64, where its O_LARGEFILE is implicit).
#undef O_ACCMODE
#define O_ACCMODE 00000003
#undef O_RDONLY
#define O_RDONLY 00000000
#undef O_WRONLY
#define O_WRONLY 00000001
#undef O_RDWR
#define O_RDWR 00000002
#undef O_CREAT
#define O_CREAT 00000100
#undef O_EXCL
#define O_EXCL 00000200
#undef O_TRUNC
#define O_TRUNC 00001000
#undef O_APPEND
#define O_APPEND 00002000
#undef O_NONBLOCK
#define O_NONBLOCK 00004000
#undef O_LARGEFILE
#define O_LARGEFILE 00100000

#define FMODE_READ 1
#define FMODE_WRITE 2

// A mapping's pages reach its device through writepages (none: nothing is cached). A writeback
// that fails notes its error in flags, for the next wait on the mapping to report and clear.
#define AS_EIO 0
#define AS_ENOSPC 1

struct address_space;
struct address_space_operations {
    int (*writepages)(struct address_space *mapping);
};

struct address_space {
    struct inode *host; // the inode that owns this mapping
    const struct address_space_operations *a_ops;
    unsigned long flags;
};

// Starts writeback of the mapping's dirty pages.
KAPI int filemap_fdatawrite(struct address_space *mapping);
// Waits for the writeback under way; the error a writeback met since the last wait (-EIO,
// -ENOSPC), or 0.
KAPI int filemap_fdatawait(struct address_space *mapping);
// Both: once it returns 0, everything written to the mapping before the call is on its device.
KAPI int filemap_write_and_wait(struct address_space *mapping);

struct inode {
    unsigned long i_ino;
    umode_t i_mode;
    dev_t i_rdev;
    loff_t i_size;
    struct super_block *i_sb;
    struct address_space *i_mapping;
    struct address_space i_data;
    struct block_device *i_bdev;
    void *i_private;
};

struct dentry {
    struct inode *d_inode;
    const char *d_name;
};

struct vfsmount;
struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, struct dentry *, int datasync);
};

struct file {
    struct path f_path;
#define f_dentry f_path.dentry
    const struct file_operations *f_op;
    atomic_t f_count;
    unsigned int f_flags;
    unsigned int f_mode;
    loff_t f_pos;
    struct address_space *f_mapping;
    void *private_data;
};

KAPI int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
KAPI void unregister_chrdev(unsigned int major, const char *name);
#else
KAPI int unregister_chrdev(unsigned int major, const char *name);
#endif

static inline unsigned iminor(const struct inode *inode)
{
    return MINOR(inode->i_rdev);
}
static inline unsigned imajor(const struct inode *inode)
{
    return MAJOR(inode->i_rdev);
}

// The block device of one device number: a whole disk or a partition. bdget gives the one
// canonical object per dev_t and never opens it. bd_disk, bd_part and bd_contains are set only
// while it is open (a partition's open also opens its whole disk) and go back to NULL at the last
// close.
struct block_device {
    dev_t bd_dev;
    struct inode *bd_inode; // i_size is the device's size in bytes while it is open
    int bd_openers;
    struct semaphore bd_mount_sem;
    struct block_device *bd_contains; // the whole disk; itself for a whole disk
    unsigned bd_block_size;
    struct hd_struct *bd_part; // NULL for a whole disk
    struct gendisk *bd_disk;
};

KAPI struct block_device *bdget(dev_t dev);
KAPI void bdput(struct block_device *bdev);
// Opens the block device of dev as a mount does, with a reference of its own: the block device,
// or ERR_PTR(-ENXIO) when no added disk serves dev. While it stays open its bd_disk stays the disk
// it was opened on, even when that disk is removed and another comes under the same numbers.
KAPI struct block_device *open_by_devnum(dev_t dev, unsigned mode);
// Closes what open_by_devnum opened and drops its reference.
KAPI int blkdev_put(struct block_device *bdev);

// Mounted filesystems and their freezing.
struct kstatfs;

struct file_system_type {
    const char *name;
    int fs_flags;
    struct module *owner;
};

struct super_operations {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
    int (*statfs)(struct dentry *, struct kstatfs *);
#else
    int (*statfs)(struct super_block *, struct kstatfs *);
#endif
};

// s_frozen: filesystem writers wait on s_wait_unfrozen while it is above SB_UNFROZEN.
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1
#define SB_FREEZE_TRANS 2

struct super_block {
    dev_t s_dev;
    unsigned long s_blocksize;
    unsigned char s_blocksize_bits;
    struct file_system_type *s_type;
    const struct super_operations *s_op;
    struct block_device *s_bdev; // NULL for a filesystem without a device of ours
    int s_frozen;                // read by writers without a lock
    wait_queue_head_t s_wait_unfrozen;
    void *s_fs_info;
};

// Writes back what the filesystem mounted on bdev has in flight.
KAPI int fsync_bdev(struct block_device *bdev);
// Freezes the filesystem mounted on that very bdev (not one on another partition of its disk)
// and returns its super block, or NULL when none is mounted there. Either way bd_mount_sem stays
// held until thaw_bdev, so a second freeze of the bdev waits. Raw bios are not stopped.
KAPI struct super_block *freeze_bdev(struct block_device *bdev);
// sb may be NULL: then only bd_mount_sem is released.
KAPI void thaw_bdev(struct block_device *bdev, struct super_block *sb);

// Files opened from kernel context. Beyond MAX_NON_LFS a file needs O_LARGEFILE.
#define MAX_NON_LFS ((1UL << 31) - 1)

// The file, or ERR_PTR(-errno). The name is a kernel string.
KAPI struct file *filp_open(const char *filename, int flags, int mode);
// Flushes the file and drops the caller's reference.
KAPI int filp_close(struct file *filp, fl_owner_t id);
// Drops a reference; the last one releases the file.
KAPI void fput(struct file *file);
#define get_file(f) atomic_inc(&(f)->f_count)
#define file_count(f) atomic_read(&(f)->f_count)

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
KAPI int vfs_statfs(struct dentry *dentry, struct kstatfs *buf);
#else
KAPI int vfs_statfs(struct super_block *sb, struct kstatfs *buf);
#endif
