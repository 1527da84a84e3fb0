#pragma once

// Disks made by the harness, opening and closing block devices, and block-layer observability.
//
// A disk's driver takes bi_sector as counting from the start of the disk, whatever bi_bdev names,
// transfers bi_io_vec[bi_idx] to bi_vcnt - 1 through the pages' kernel mappings, and completes
// each bio the way request completion does: bi_size 0, bi_sector and bi_idx advanced, vectors and
// pages left as they were (in pieces when partial_completions_every says so, before 2.6.24).
// Completion runs in the submitter, or on the disk's completion threads in interrupt context after
// an optional random delay, so completions race with their submitters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <linux/types.h>
#include <linux/bio.h>

struct block_device;
struct gendisk;
struct request_queue;

namespace ksim
{

struct disk;

enum class completion_mode {
    inline_, // bi_end_io runs in the submitter, in process context, before make_request returns
    irq,     // on completion threads, in interrupt context
};

struct partition_spec {
    sector_t start; // 512-byte sectors from the start of the disk
    sector_t len;
};

struct disk_config {
    std::string name = "sda";
    unsigned major = 8;
    unsigned first_minor = 0;
    sector_t sectors = 8192; // capacity in 512-byte sectors; 0 with an image: the image's size
    unsigned hardsect = 512;
    std::vector<partition_spec> partitions; // numbered 1, 2, ... in this order
    unsigned minors = 0;                    // 0: 16 when there are partitions, else 1
    std::string image;                      // backing image file; empty: RAM
    bool queue = true;                      // false: a gendisk without a request queue
    // Use that disk's queue (it has one, and is not removed) instead of a new one, as the disks
    // of one controller do: the queue goes with the last of them.
    disk *share_queue_with = nullptr;
    bool queue_lock = true; // give the queue a lock pointer
    // Queue limits written over the block layer's defaults; 0 keeps the default.
    unsigned max_sectors = 0;
    unsigned max_hw_sectors = 0;
    unsigned short max_phys_segments = 0;
    unsigned short max_hw_segments = 0;
    unsigned max_segment_size = 0;
    completion_mode completion = completion_mode::inline_;
    unsigned irq_threads = 2;
    unsigned max_delay_us = 0; // each irq completion waits a random time up to this
    bool record_bios = false;  // keep a snapshot of every bio the driver receives
    // Before 2.6.24 the kernel may end a bio in several calls, each with the bytes done by that
    // call, bi_size falling to 0 at the last. With N set, every Nth bio of more than one vector
    // that succeeds ends one vector at a time, each vector's data moved before its call. 0: never
    // (by default every third in those generations, so that every test meets some).
    unsigned partial_completions_every = LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24) ? 3 : 0;
};

// Creates, adds and returns the disk (nullptr if the image cannot be opened).
disk *create_disk(const disk_config &config);
// Removes the disk as a pulled disk goes: its requests end with -EIO from here on (with an
// "end_request: I/O error" line), outstanding completions are drained (held ones released), then
// del_gendisk, blk_cleanup_queue and put_disk. Block devices still open keep their bd_disk, the
// removed disk, until their last close, which frees it; the caller must not use d afterwards.
void destroy_disk(disk *d);

gendisk *disk_gendisk(disk *d);
request_queue *disk_queue(disk *d);
dev_t disk_dev(disk *d, int partno = 0); // partno 0: the whole disk
// The disk driver's own make_request function (the one a hook replaces).
int disk_make_request(request_queue *q, struct bio *bio);

// Direct access to the medium, bypassing the block layer. sector counts from the start of the disk.
// A medium that refuses it ends the process with the reason.
void disk_read(disk *d, sector_t sector, void *buf, size_t bytes);
void disk_write(disk *d, sector_t sector, const void *buf, size_t bytes);
// A bio whose transfer the image file refuses (a full host filesystem, a file-size limit, a file
// cut short) ends with -EIO and logs "end_request: I/O error, dev NAME, sector N", as a disk's
// failed request does. The first refusal since the disk was made, in words ("write of 4096 bytes
// at byte 512 of IMAGE: No space left on device"), or "" when there was none.
std::string disk_medium_failure(disk *d);

// Fail every bio that touches [first, first + count) with -EIO (sectors from the disk's start).
void disk_fail_range(disk *d, sector_t first, sector_t count);
void disk_clear_faults(disk *d);

// While held, finished bios wait; release completes up to n of them (all by default), oldest
// first, on the completion threads or, for an inline disk, in interrupt context on the caller.
void disk_hold_completions(disk *d, bool hold);
size_t disk_release_completions(disk *d, size_t n = SIZE_MAX);
size_t disk_held_completions(disk *d);
// Waits until no bio of this disk is in flight (held ones count as in flight).
void disk_wait_idle(disk *d);

// Stacking mode: the driver moves each bio to target (bi_sector += offset) and returns 1 so that
// the block layer submits it again. nullptr turns it off.
void disk_set_stacking(disk *d, block_device *target, sector_t offset);

struct bio_snapshot {
    const struct bio *bio;
    sector_t sector;
    block_device *bdev;
    unsigned long rw;
    unsigned long flags;
    unsigned int size;
    unsigned short idx;
    unsigned short vcnt;
    bio_end_io_t *end_io;
    void *private_data;
    std::vector<bio_vec> vecs; // bi_io_vec[0 .. bi_vcnt - 1]
};
unsigned long disk_bios_received(disk *d);
std::vector<bio_snapshot> disk_received(disk *d);
void disk_clear_received(disk *d);

// Opening block devices as a mount or an open() of the node does. nullptr with errno set when
// no added disk serves dev (ENXIO).
block_device *open_bdev(dev_t dev);
void close_bdev(block_device *bdev);

// Runs in the adding task right after add_disk made a disk openable, so that a test can act at
// the moment a device appears. An empty function removes it.
void set_add_disk_hook(std::function<void(gendisk *)> hook);

// Observability.
long bios_live();
long gendisks_live();
// bdget references not given back with bdput, over every block device.
long bdev_references();
long queues_live();
unsigned long vm_pgpgin(); // sectors
unsigned long vm_pgpgout();
bool blkdev_registered(unsigned major, std::string *name = nullptr);

// Flattening of bios submitted from inside a make_request function (2.6.22 and later). Tests of
// the older, recursive form switch it off; it is on by default from 2.6.22.
void set_recursive_make_request(bool recursive);

} // namespace ksim
