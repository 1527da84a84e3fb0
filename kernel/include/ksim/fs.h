#pragma once

// Filesystems as the harness drives them: mounting a filesystem of any type name on a block
// device, a filesystem writer that freezing stops, the record of syncs, freezes and thaws, and
// the hooks on files opened from kernel context (free-space figures, throttling, open files).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <linux/types.h>

struct block_device;
struct super_block;

namespace ksim
{

struct mount;

// Mounts a filesystem named type ("ext3", "reiserfs", any text) on dev: the block device is
// opened through the block layer, so bd_disk, bd_part and bd_contains are set while it is
// mounted. nullptr with errno set: ENXIO (no disk serves dev), EBUSY (something is mounted there).
// Waits while the device's filesystem is frozen, as a mount does.
mount *mount_fs(dev_t dev, const std::string &type, unsigned long blocksize = 4096);
// Waits for a freeze to end, then closes the block device.
void umount_fs(mount *m);
super_block *mount_super(mount *m);
block_device *mount_bdev(mount *m);

// The filesystem writer: writes buf at byte pos of the mounted device through bios
// (submit_bio, so a partition's bios are remapped and a hooked disk sees them), waiting first
// while the filesystem is frozen. The byte count, or -errno. pos and len are multiples of the
// hardware sector size.
ssize_t fs_write(mount *m, loff_t pos, const void *buf, size_t len);

enum class fs_event_kind { fsync, freeze, thaw };
struct fs_event {
    fs_event_kind kind;
    dev_t dev;       // the block device the call named
    super_block *sb; // what freeze returned, what thaw was given; nullptr for fsync
};
// fsync_bdev, freeze_bdev and thaw_bdev calls in the order they finished.
std::vector<fs_event> fs_events();
void clear_fs_events();
// Runs in the calling task right after each event is recorded (a frozen filesystem is frozen
// while the hook runs). An empty function removes it.
void set_fs_event_hook(std::function<void(const fs_event &)> hook);

// What vfs_statfs reports: the host filesystem's figures, with these written over them, or the
// error (a negative errno) instead.
struct statfs_override {
    std::optional<uint64_t> bavail;
    std::optional<long> bsize;
    int error = 0;
};
void set_statfs_override(const statfs_override &figures);
void clear_statfs_override();
long statfs_calls();
// Calls of the write operation of files opened from kernel context.
long file_write_calls();

// balance_dirty_pages_ratelimited(_nr) calls and the pages they were told about.
long dirty_balance_calls();
unsigned long dirty_balance_pages();

// The page cache of files opened from kernel context. A write leaves its pages dirty; they reach
// the file's device when written back: by filemap_write_and_wait, or by the calls below, as the
// kernel's flusher threads and reclaim would. A file_writeback fault fails a page's writeback:
// the file's mapping notes the error (AS_EIO) for the next wait to report, and the page stays
// cached and clean, holding data the device does not have. A writeback that hands pages to the
// host ends with the host's own writeback of the file (fdatasync, once); its failure is noted in
// the mapping the same way (AS_ENOSPC for ENOSPC, AS_EIO for any other error). Each call names a
// file by a path of it; false when no kernel-opened file has it.
//
// Writes back the dirty pages, as the flusher threads do, telling no one of errors.
bool write_back_file_pages(const std::string &path);
// Memory pressure: writes back the dirty pages, then drops every page from the cache, the host's
// cache of the file included. A page whose writeback failed then reads as its device holds it:
// zeros for a lost page, what the host's disk holds where the host's writeback failed.
bool drop_file_pages(const std::string &path);
// The host writebacks (fdatasync) that writebacks of kernel-opened files ended with.
long host_file_syncs();
// Pages of the file that its device does not hold: dirty ones and lost ones.
size_t file_pages_off_device(const std::string &path);

// Files from filp_open not yet released, and their inodes.
long files_live();
long file_inodes_live();

} // namespace ksim
