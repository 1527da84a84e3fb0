// Gendisks and their device numbers, block devices and their opens, and the block major registry.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <ksim/disk.h>
#include <ksim/fault.h>
#include "internal.h"
#include "blockdev.h"

#include <linux/kernel.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/smp_lock.h>
#include <asm/uaccess.h>

namespace
{

// Raised by alloc_disk and lowered by free_gendisk, so it counts gendisks allocated and not yet
// freed; gendisks_live reads it.
std::atomic<long> gendisk_count{0};

// Opens, closes and the device-number map change together under this lock.
std::recursive_mutex genhd_mutex;
// Keyed by each disk's first device number, so lookup_disk can find the disk whose minor range may
// hold a given number with one ordered search.
std::map<dev_t, struct gendisk *> disks_by_first_dev; // added disks

// The references bdget hands out are counted on a line of their own, as the kernel counts them
// in the device's inode: a task taking and dropping one does not pull away the line of bd_disk
// and the fields every request of the device reads.
struct bdev_holder {
    struct block_device bdev;
    struct inode inode;
    alignas(64) atomic_t references;
};
// An entry is filled once per device number and stays even when its references fall to zero, so
// every bdget of a number returns the same block_device with its bd_openers and bd_mount_sem
// intact.
std::map<dev_t, std::unique_ptr<bdev_holder>> bdevs; // never freed: bdget must not run out

std::mutex hook_mutex;
std::function<void(struct gendisk *)> add_disk_hook; // under hook_mutex

std::mutex blkdev_mutex;
std::map<unsigned, std::string> blkdev_majors;
// register_blkdev refuses an explicit major above this with -EINVAL.
constexpr unsigned max_blkdev_major = 4095;
// A request for major 0 searches downward from here for a free one.
constexpr unsigned dynamic_blkdev_major_top = 254;

// Runs the driver's free_private first, then frees the minors - 1 partition slots. When minors is
// 1 the array has one slot and the loop deletes none. The queue reference is dropped only if
// add_disk took it.
void free_gendisk(struct gendisk *disk)
{
    if (disk->free_private)
        disk->free_private(disk);
    for (int i = 0; i < disk->minors - 1; ++i)
        delete disk->part[i];
    delete[] disk->part;
    if (disk->queue_ref)
        blk_put_queue(disk->queue);
    delete disk;
    --gendisk_count;
}

void take_disk_reference(struct gendisk *disk)
{
    atomic_inc(&disk->refcnt);
}

// The added disk that serves dev, and the partition number within it.
struct gendisk *lookup_disk(dev_t dev, int *partno)
{
    // Example: disks starting at (8,0) with 16 minors and at (8,16). For (8,5), upper_bound lands
    // on (8,16), prev gives (8,0), and index 5 < 16 yields partition 5.
    auto it = disks_by_first_dev.upper_bound(dev);
    if (it == disks_by_first_dev.begin())
        return nullptr;
    struct gendisk *disk = std::prev(it)->second;
    // The preceding entry may belong to a lower major, so a matching number range alone is not
    // enough.
    if (MAJOR(dev) != static_cast<unsigned>(disk->major))
        return nullptr;
    unsigned index = MINOR(dev) - static_cast<unsigned>(disk->first_minor);
    if (index >= static_cast<unsigned>(disk->minors))
        return nullptr;
    *partno = static_cast<int>(index);
    return disk;
}

dev_t first_dev(const struct gendisk *disk)
{
    return MKDEV(disk->major, disk->first_minor);
}

void attach(struct block_device *bdev, struct gendisk *disk, struct block_device *whole,
            struct hd_struct *part)
{
    bdev->bd_disk = disk;
    bdev->bd_contains = whole;
    bdev->bd_part = part;
    sector_t sectors = part ? part->nr_sects : get_capacity(disk);
    // Sectors are 512 bytes: a disk of 2048 sectors gets an i_size of 1048576.
    bdev->bd_inode->i_size = static_cast<loff_t>(sectors << 9);
    // A queue that sets no hardsect_size gives a block size of 512.
    bdev->bd_block_size =
        disk->queue && disk->queue->hardsect_size ? disk->queue->hardsect_size : 512;
}

void detach(struct block_device *bdev)
{
    bdev->bd_disk = nullptr;
    bdev->bd_contains = nullptr;
    bdev->bd_part = nullptr;
    bdev->bd_inode->i_size = 0;
}

// A driver without an open method accepts every open; no file is passed.
int call_driver_open(struct block_device *bdev, struct gendisk *disk)
{
    if (!disk->fops || !disk->fops->open)
        return 0;
    return disk->fops->open(bdev->bd_inode, nullptr);
}

void call_driver_release(struct block_device *bdev, struct gendisk *disk)
{
    if (disk->fops && disk->fops->release)
        disk->fops->release(bdev->bd_inode, nullptr);
}

struct module *owner_of(const struct gendisk *disk)
{
    return disk->fops ? disk->fops->owner : nullptr;
}

// Declared ahead because a partition's first open opens its whole device through open_locked.
int open_locked(struct block_device *bdev);
void close_locked(struct block_device *bdev);

// Each first open holds one module reference and one disk reference, and close_locked drops both
// on the last close. Every failure path returns the module reference before returning.
int first_open(struct block_device *bdev, struct gendisk *disk, int partno)
{
    if (!try_module_get(owner_of(disk)))
        return -ENXIO;
    if (partno == 0) {
        attach(bdev, disk, bdev, nullptr);
        int ret = call_driver_open(bdev, disk);
        if (ret) {
            detach(bdev);
            module_put(owner_of(disk));
            return ret;
        }
    } else {
        struct hd_struct *part = disk->part[partno - 1];
        // The temporary bdget reference is dropped at once; the open of the whole device is what
        // keeps it attached.
        struct block_device *whole = part ? bdget(first_dev(disk)) : nullptr;
        // An empty partition slot refuses the open with -ENXIO.
        int ret = whole ? open_locked(whole) : -ENXIO;
        if (whole)
            bdput(whole);
        if (ret) {
            module_put(owner_of(disk));
            return ret;
        }
        attach(bdev, disk, whole, part);
    }
    take_disk_reference(disk);
    return 0;
}

// Every open looks the device up again, so that a deleted disk refuses new opens even of a
// block device that is still open.
int open_locked(struct block_device *bdev)
{
    int partno = 0;
    struct gendisk *disk = lookup_disk(bdev->bd_dev, &partno);
    if (!disk)
        return -ENXIO;
    // Later opens of the whole device call the driver's open again, while later opens of a
    // partition do not; bd_openers rises only when the open succeeds.
    if (bdev->bd_openers == 0) {
        int ret = first_open(bdev, disk, partno);
        if (ret)
            return ret;
    } else if (bdev->bd_contains == bdev) {
        int ret = call_driver_open(bdev, bdev->bd_disk);
        if (ret)
            return ret;
    }
    ++bdev->bd_openers;
    return 0;
}

void close_locked(struct block_device *bdev)
{
    if (bdev->bd_openers <= 0)
        ksim::detail::die("BUG: close of a block device that is not open");
    struct gendisk *disk = bdev->bd_disk;
    struct block_device *whole = bdev->bd_contains;
    // The driver's release runs on every close of the whole device, matching its open on every
    // open.
    if (whole == bdev)
        call_driver_release(bdev, disk);
    if (--bdev->bd_openers)
        return;
    detach(bdev);
    // A partition's last close also closes the whole device its first open opened.
    if (whole != bdev)
        close_locked(whole);
    // Read before put_disk, since that may free the disk.
    struct module *owner = owner_of(disk);
    put_disk(disk);
    module_put(owner);
}

} // namespace

// Gendisks.
KAPI struct gendisk *alloc_disk(int minors)
{
    might_sleep();
    // Fewer than one minor, or an injected alloc_disk fault, yields null.
    if (minors < 1 || ksim::should_fail(ksim::fault_kind::alloc_disk))
        return nullptr;
    auto *disk = new gendisk{};
    disk->minors = minors;
    disk->part = new hd_struct *[minors - 1 > 0 ? minors - 1 : 1] {};
    // The first reference belongs to the caller and is dropped with put_disk.
    atomic_set(&disk->refcnt, 1);
    ++gendisk_count;
    return disk;
}

KAPI void add_disk(struct gendisk *disk)
{
    might_sleep();
    {
        std::lock_guard lock(genhd_mutex);
        // queue_ref records that blk_get_queue succeeded, so free_gendisk drops exactly that
        // reference.
        if (disk->queue && !blk_get_queue(disk->queue))
            disk->queue_ref = 1;
        WRITE_ONCE(disk->flags, disk->flags | GENHD_FL_UP);
        // A disk added at the same first device number replaces the earlier entry.
        disks_by_first_dev[first_dev(disk)] = disk;
    }
    std::function<void(struct gendisk *)> hook;
    {
        std::lock_guard lock(hook_mutex);
        // The hook is copied and run with neither lock held, so it may open the new disk or
        // replace the hook without deadlocking.
        hook = add_disk_hook;
    }
    if (hook)
        hook(disk);
}

KAPI void del_gendisk(struct gendisk *disk)
{
    might_sleep();
    std::lock_guard lock(genhd_mutex);
    auto it = disks_by_first_dev.find(first_dev(disk));
    // Removes the entry only if it is still this disk. Devices already open keep their bd_disk and
    // disk reference until their last close.
    if (it != disks_by_first_dev.end() && it->second == disk)
        disks_by_first_dev.erase(it);
    // Holders of the disk read the flag without the lock.
    WRITE_ONCE(disk->flags, disk->flags & ~GENHD_FL_UP);
}

KAPI struct kobject *get_disk(struct gendisk *disk)
{
    struct module *owner = owner_of(disk);
    // Fails with null when the owning module's reference cannot be taken; otherwise takes a disk
    // reference as well.
    if (!try_module_get(owner))
        return nullptr;
    take_disk_reference(disk);
    // The kernel hands out the disk's embedded object; nothing here looks inside it.
    return reinterpret_cast<struct kobject *>(disk);
}

KAPI void put_disk(struct gendisk *disk)
{
    if (disk && atomic_dec_and_test(&disk->refcnt))
        free_gendisk(disk);
}

// Block devices.
KAPI struct block_device *bdget(dev_t dev)
{
    // An injected fault returns null before any entry is made.
    if (ksim::should_fail(ksim::fault_kind::bdget))
        return nullptr;
    std::lock_guard lock(genhd_mutex);
    auto &holder = bdevs[dev];
    if (!holder) {
        holder = std::make_unique<bdev_holder>();
        struct block_device *bdev = &holder->bdev;
        bdev->bd_dev = dev;
        bdev->bd_inode = &holder->inode;
        holder->inode.i_rdev = dev;
        // The block-device file type bits.
        holder->inode.i_mode = 0060000;
        holder->inode.i_bdev = bdev;
        holder->inode.i_mapping = &holder->inode.i_data;
        holder->inode.i_data.host = &holder->inode;
        // Starts at 1 so it serves as a mutex for mount, unmount and freeze on this device.
        sema_init(&bdev->bd_mount_sem, 1);
    }
    atomic_inc(&holder->references);
    return &holder->bdev;
}

KAPI void bdput(struct block_device *bdev)
{
    // Recovers the holder from the embedded block_device. Dropping below zero means a bdput
    // without a matching bdget.
    if (atomic_dec_return(&container_of(bdev, bdev_holder, bdev)->references) < 0)
        ksim::detail::die("BUG: bdput without a bdget reference");
}

KAPI struct block_device *open_by_devnum(dev_t dev, unsigned)
{
    might_sleep();
    struct block_device *bdev = bdget(dev);
    if (!bdev)
        return static_cast<struct block_device *>(ERR_PTR(-ENOMEM));
    // On success the caller holds both the bdget reference and an open; blkdev_put undoes both.
    int ret = ksim::detail::blkdev_open(bdev);
    if (ret) {
        bdput(bdev);
        return static_cast<struct block_device *>(ERR_PTR(ret));
    }
    return bdev;
}

KAPI int blkdev_put(struct block_device *bdev)
{
    might_sleep();
    ksim::detail::blkdev_close(bdev);
    bdput(bdev);
    return 0;
}

// The block major registry.
KAPI int register_blkdev(unsigned int major, const char *name)
{
    // The fault is matched by the major written in decimal.
    if (ksim::should_fail(ksim::fault_kind::register_blkdev, std::to_string(major).c_str()))
        return -EBUSY;
    std::lock_guard lock(blkdev_mutex);
    if (major == 0) {
        // Example: with 254 and 253 registered, the search stops at 252, which is registered and
        // returned. An explicit major returns 0 instead.
        for (major = dynamic_blkdev_major_top; major > 0 && blkdev_majors.count(major); --major) {
        }
        if (major == 0)
            return -EBUSY;
        blkdev_majors[major] = name;
        return static_cast<int>(major);
    }
    if (major > max_blkdev_major)
        return -EINVAL;
    if (blkdev_majors.count(major)) {
        printk("<4>register_blkdev: cannot get major %u for %s\n", major, name);
        return -EBUSY;
    }
    blkdev_majors[major] = name;
    return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
KAPI void unregister_blkdev(unsigned int major, const char *name)
#else
KAPI int unregister_blkdev(unsigned int major, const char *name)
#endif
{
    std::lock_guard lock(blkdev_mutex);
    auto it = blkdev_majors.find(major);
    // Only the name the major was registered under removes it. Otherwise the entry stays, a
    // warning is raised, and older kernels also get -EINVAL.
    bool ours = it != blkdev_majors.end() && it->second == name;
    if (ours)
        blkdev_majors.erase(it);
    else
        WARN_ON(1);
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
    return ours ? 0 : -EINVAL;
#endif
}

namespace ksim
{

void set_add_disk_hook(std::function<void(gendisk *)> hook)
{
    std::lock_guard lock(hook_mutex);
    add_disk_hook = std::move(hook);
}

} // namespace ksim

namespace ksim::detail
{

int blkdev_open(struct block_device *bdev)
{
    // genhd_mutex is recursive because a partition's first open calls bdget and open_locked again
    // while holding it.
    std::lock_guard lock(genhd_mutex);
    return open_locked(bdev);
}

void blkdev_close(struct block_device *bdev)
{
    std::lock_guard lock(genhd_mutex);
    close_locked(bdev);
}

namespace
{

constexpr unsigned BLKROSET = 0x125d, BLKROGET = 0x125e, BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261,
                   BLKSSZGET = 0x1268, BLKGETSIZE64 = 0x80041272;

template <typename T> int put_user_value(unsigned long arg, T value)
{
    // copy_to_user returns the bytes it could not copy, so any nonzero result means -EFAULT.
    return copy_to_user(reinterpret_cast<void __user *>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

int driver_ioctl(struct block_device *bdev, struct inode *inode, struct file *file, unsigned cmd,
                 unsigned long arg)
{
    const struct block_device_operations *fops = bdev->bd_disk->fops;
    // A driver without an ioctl method gets -ENOTTY; otherwise it runs under the big kernel lock.
    if (!fops || !fops->ioctl)
        return -ENOTTY;
    lock_kernel();
    int ret = fops->ioctl(inode, file, cmd, arg);
    unlock_kernel();
    return ret;
}

} // namespace

int blkdev_ioctl(struct block_device *bdev, struct inode *inode, struct file *file, unsigned cmd,
                 unsigned long arg)
{
    // i_size comes from attach, so a partition reports its own size. BLKGETSIZE gives it in
    // 512-byte sectors: 1048576 bytes gives 2048.
    loff_t size = bdev->bd_inode->i_size;
    switch (cmd) {
    case BLKGETSIZE:
        return put_user_value<u32>(arg, static_cast<u32>(size >> 9));
    case BLKGETSIZE64:
        return put_user_value<u64>(arg, static_cast<u64>(size));
    case BLKSSZGET:
        return put_user_value<int>(arg, bdev_hardsect_size(bdev));
    case BLKROGET:
        // Every device reports itself as writable.
        return put_user_value<int>(arg, 0);
    case BLKFLSBUF: {
        // The driver may answer it itself; otherwise the (here empty) buffers are flushed.
        int ret = driver_ioctl(bdev, inode, file, cmd, arg);
        // A driver that rejects or does not know the command still lets the flush succeed.
        return ret == -EINVAL || ret == -ENOTTY ? 0 : ret;
    }
    case BLKROSET:
    default:
        return driver_ioctl(bdev, inode, file, cmd, arg);
    }
}

} // namespace ksim::detail

namespace ksim
{

block_device *open_bdev(dev_t dev)
{
    struct block_device *bdev = bdget(dev);
    if (!bdev) {
        errno = ENOMEM;
        return nullptr;
    }
    int ret = detail::blkdev_open(bdev);
    // Only the open is kept: close_bdev later closes the device without a bdput.
    bdput(bdev);
    if (ret) {
        // Open errors come back negative, and errno takes their positive value.
        errno = -ret;
        return nullptr;
    }
    return bdev;
}

void close_bdev(block_device *bdev)
{
    detail::blkdev_close(bdev);
}

long gendisks_live()
{
    return gendisk_count.load();
}

long bdev_references()
{
    std::lock_guard lock(genhd_mutex);
    // Sums the outstanding bdget references over every device number ever looked up.
    long n = 0;
    for (const auto &[dev, holder] : bdevs)
        n += atomic_read(&holder->references);
    return n;
}

bool blkdev_registered(unsigned major, std::string *name)
{
    std::lock_guard lock(blkdev_mutex);
    auto it = blkdev_majors.find(major);
    if (it == blkdev_majors.end())
        return false;
    if (name)
        *name = it->second;
    return true;
}

} // namespace ksim
