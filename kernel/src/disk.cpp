// Disks made by the harness: a medium (RAM or an image file), a gendisk with optional partitions,
// a request queue whose make_request function is this file's little disk driver, and completion
// threads that end bios in interrupt context. Also the harness's block I/O through bios.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

#include <ksim/disk.h>
#include <ksim/tasks.h>
#include "internal.h"
#include "blockdev.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/highmem.h>

namespace ksim
{

namespace
{

// Where a disk's bytes live.
class medium
{
  public:
    bool open(const std::string &image, sector_t &sectors)
    {
        if (image.empty()) {
            ram_.assign(static_cast<size_t>(sectors << 9), 0);
            return true;
        }
        // stdio rather than open(2): the host's O_* flags clash with the kernel's i386 ones.
        path_ = image;
        file_ = fopen(image.c_str(), "r+b");
        if (!file_)
            file_ = fopen(image.c_str(), "w+b");
        if (!file_)
            return false;
        fd_ = fileno(file_);
        off_t size = lseek(fd_, 0, SEEK_END);
        if (sectors == 0)
            sectors = static_cast<sector_t>(size) >> 9;
        else if (static_cast<sector_t>(size) < sectors << 9 &&
                 ftruncate(fd_, static_cast<off_t>(sectors << 9)) != 0)
            return false;
        return true;
    }

    ~medium()
    {
        if (file_)
            fclose(file_);
    }

    // 0, or -errno when the image file refuses the transfer (a full host filesystem, a file
    // cut short, a file-size limit); the first refusal is kept for the harness to tell.
    int read(uint64_t pos, void *buf, size_t len)
    {
        if (fd_ < 0) {
            std::lock_guard lock(m_);
            memcpy(buf, ram_.data() + pos, len);
            return 0;
        }
        return transfer_file("read", pos, len, [&](size_t done) {
            return pread(fd_, static_cast<char *>(buf) + done, len - done,
                         static_cast<off_t>(pos + done));
        });
    }

    int write(uint64_t pos, const void *buf, size_t len)
    {
        if (fd_ < 0) {
            std::lock_guard lock(m_);
            memcpy(ram_.data() + pos, buf, len);
            return 0;
        }
        return transfer_file("write", pos, len, [&](size_t done) {
            return pwrite(fd_, static_cast<const char *>(buf) + done, len - done,
                          static_cast<off_t>(pos + done));
        });
    }

    std::string first_failure()
    {
        std::lock_guard lock(m_);
        return first_failure_;
    }

  private:
    // Goes on after a short transfer, as a disk's DMA would not stop halfway: only an error, or
    // no progress (the end of the file on a read), fails it.
    template <typename Step>
    int transfer_file(const char *what, uint64_t pos, size_t len, Step step)
    {
        size_t done = 0;
        while (done < len) {
            ssize_t n = step(done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            int err = n < 0 ? errno : EIO;
            note_failure(std::string(what) + " of " + std::to_string(len) + " bytes at byte " +
                         std::to_string(pos) + " of " + path_ + ": " +
                         (n < 0 ? strerror(err) : "the file ends there"));
            return -err;
        }
        return 0;
    }

    void note_failure(const std::string &what)
    {
        std::lock_guard lock(m_);
        if (first_failure_.empty())
            first_failure_ = what;
    }

    std::mutex m_;
    std::vector<uint8_t> ram_;
    FILE *file_ = nullptr;
    int fd_ = -1;
    std::string path_;
    std::string first_failure_;
};

struct pending_bio {
    struct bio *bio;
    int error;
    std::chrono::microseconds delay;
    bool in_pieces; // ended one vector per call
};

const struct block_device_operations disk_fops = {};

} // namespace

struct queue_controller {
    explicit queue_controller(request_queue *queue) : q(queue) {}
    queue_controller(const queue_controller &) = delete;
    queue_controller &operator=(const queue_controller &) = delete;
    ~queue_controller() { blk_cleanup_queue(q); }
    request_queue *const q;
};

struct disk {
    disk_config cfg;
    sector_t sectors = 0;
    medium store;
    gendisk *gd = nullptr;
    request_queue *q = nullptr;
    // The controller whose queue the disk uses, shared by the disks made on the same queue: the
    // queue is cleaned up when the last of them is removed, not with the disk that made it.
    std::shared_ptr<queue_controller> controller;

    std::mutex m;         // everything below
    bool removed = false; // its requests end with -EIO, as a pulled disk's do
    std::vector<std::pair<sector_t, sector_t>> fail_ranges;
    bool hold = false;
    std::deque<pending_bio> held;
    std::deque<pending_bio> irq_queue;
    std::condition_variable irq_cv;
    std::condition_variable idle_cv;
    bool stopping = false;
    long inflight = 0;
    block_device *stack_target = nullptr;
    sector_t stack_offset = 0;
    std::vector<bio_snapshot> snapshots;
    std::minstd_rand rng{12345};
    unsigned long multi_vector_bios = 0; // counts toward partial_completions_every
    std::vector<std::thread> irq_threads;

    std::atomic<unsigned long> received{0};
};

namespace
{

bool is_write(const struct bio *bio)
{
    return (bio->bi_rw & 1) != 0;
}

bio_snapshot snapshot_of(const struct bio *bio)
{
    bio_snapshot s{bio,
                   bio->bi_sector,
                   bio->bi_bdev,
                   bio->bi_rw,
                   bio->bi_flags,
                   bio->bi_size,
                   bio->bi_idx,
                   bio->bi_vcnt,
                   bio->bi_end_io,
                   bio->bi_private,
                   {}};
    if (bio->bi_io_vec)
        s.vecs.assign(bio->bi_io_vec, bio->bi_io_vec + bio->bi_vcnt);
    return s;
}

// -EIO for a bio the medium cannot serve: past the end, misaligned for the hardware sector, or
// in an injected fault range.
int check_bio(disk *d, const struct bio *bio)
{
    sector_t first = bio->bi_sector;
    sector_t count = bio->bi_size >> 9;
    if (first > d->sectors || count > d->sectors - first)
        return -EIO;
    sector_t per_hardsect = d->cfg.hardsect >> 9;
    if (first % per_hardsect || count % per_hardsect)
        return -EIO;
    for (auto [start, len] : d->fail_ranges)
        if (first < start + len && start < first + count)
            return -EIO;
    return 0;
}

// Moves bytes of the bio's data from vector first onwards, at bi_sector; pages are reached
// through their mappings only (they may lie in high memory), atomically when running as an
// interrupt. -EIO when the medium refuses a piece, as a disk reports a failed transfer: the
// request's error, with the kernel's message for it.
int transfer(disk *d, struct bio *bio, unsigned first, unsigned int bytes)
{
    uint64_t pos = bio->bi_sector << 9;
    unsigned int left = bytes;
    bool irq = in_interrupt();
    for (unsigned i = first; i < bio->bi_vcnt && left; ++i) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        unsigned int len = std::min(bv->bv_len, left);
        char *base =
            static_cast<char *>(irq ? kmap_atomic(bv->bv_page, KM_BIO_SRC_IRQ) : kmap(bv->bv_page));
        int error = is_write(bio) ? d->store.write(pos, base + bv->bv_offset, len)
                                  : d->store.read(pos, base + bv->bv_offset, len);
        if (irq)
            kunmap_atomic(base, KM_BIO_SRC_IRQ);
        else
            kunmap(bv->bv_page);
        if (error) {
            printk("<3>end_request: I/O error, dev %s, sector %llu\n", d->cfg.name.c_str(),
                   static_cast<unsigned long long>(pos >> 9));
            return -EIO;
        }
        pos += len;
        left -= len;
    }
    return 0;
}

// What request completion leaves behind; the vectors and their pages stay as they were. Nothing
// may touch the bio afterwards: its callback may have freed it.
void end_rest(struct bio *bio, int error)
{
    unsigned int bytes = bio->bi_size;
    bio->bi_idx = bio->bi_vcnt;
    set_bit(BIO_SEG_VALID, &bio->bi_flags);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
    bio->bi_sector += bytes >> 9;
    bio->bi_size = 0;
    bio_endio(bio, error);
#else
    bio_endio(bio, bytes, error);
#endif
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
// One call per vector: each vector's data moves, then bio_endio ends its bytes (bi_size shrinks,
// bi_sector advances) and bi_idx steps past it; the last call leaves bi_size 0. A vector the
// medium refuses ends the rest of the bio with the error.
void end_in_pieces(disk *d, struct bio *bio)
{
    for (;;) {
        unsigned int len = std::min(bio->bi_io_vec[bio->bi_idx].bv_len, bio->bi_size);
        if (int error = transfer(d, bio, bio->bi_idx, len)) {
            end_rest(bio, error);
            return;
        }
        if (len == bio->bi_size || bio->bi_idx + 1 == bio->bi_vcnt)
            break;
        bio_endio(bio, len, 0);
        ++bio->bi_idx;
    }
    end_rest(bio, 0);
}
#endif

void finish_bio(disk *d, const pending_bio &p)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
    if (p.in_pieces)
        end_in_pieces(d, p.bio);
    else
#endif
    {
        int error = p.error;
        if (!error)
            error = transfer(d, p.bio, p.bio->bi_idx, p.bio->bi_size);
        end_rest(p.bio, error);
    }
    std::lock_guard lock(d->m);
    if (--d->inflight == 0)
        d->idle_cv.notify_all();
}

void irq_thread(disk *d, unsigned index)
{
    snprintf(current->comm, sizeof(current->comm), "irq/%u-%s", index, d->cfg.name.c_str());
    for (;;) {
        pending_bio p;
        {
            std::unique_lock lock(d->m);
            d->irq_cv.wait(lock, [d] { return d->stopping || !d->irq_queue.empty(); });
            if (d->irq_queue.empty())
                return;
            p = d->irq_queue.front();
            d->irq_queue.pop_front();
        }
        if (p.delay.count())
            std::this_thread::sleep_for(p.delay);
        run_in_irq([&] { finish_bio(d, p); });
    }
}

// Called with d->m held.
bool ends_in_pieces(disk *d, const struct bio *bio, int error)
{
    if (!d->cfg.partial_completions_every || error || bio->bi_vcnt - bio->bi_idx < 2)
        return false;
    return ++d->multi_vector_bios % d->cfg.partial_completions_every == 0;
}

// Called with d->m held.
void queue_for_irq(disk *d, const pending_bio &p)
{
    d->irq_queue.push_back(p);
    d->irq_cv.notify_one();
}

std::chrono::microseconds next_delay(disk *d)
{
    if (!d->cfg.max_delay_us)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(d->rng() % (d->cfg.max_delay_us + 1));
}

void require_bd_disk(const struct bio *bio)
{
    if (!bio->bi_bdev || !bio->bi_bdev->bd_disk)
        detail::die("BUG: unable to handle kernel NULL pointer dereference: disk driver got a bio "
                    "whose block device is not open");
}

} // namespace

int disk_make_request(request_queue *, struct bio *bio)
{
    require_bd_disk(bio);
    disk *d = static_cast<disk *>(bio->bi_bdev->bd_disk->private_data);
    ++d->received;
    std::unique_lock lock(d->m);
    if (d->cfg.record_bios)
        d->snapshots.push_back(snapshot_of(bio));
    if (d->removed) {
        lock.unlock();
        printk("<3>end_request: I/O error, dev %s, sector %llu\n", d->cfg.name.c_str(),
               static_cast<unsigned long long>(bio->bi_sector));
        end_rest(bio, -EIO);
        return 0;
    }
    if (d->stack_target) {
        bio->bi_bdev = d->stack_target;
        bio->bi_sector += d->stack_offset;
        return 1;
    }
    int error = check_bio(d, bio);
    pending_bio p{bio, error, next_delay(d), ends_in_pieces(d, bio, error)};
    ++d->inflight;
    if (d->hold) {
        d->held.push_back(p);
    } else if (d->cfg.completion == completion_mode::irq) {
        queue_for_irq(d, p);
    } else {
        lock.unlock();
        finish_bio(d, p);
    }
    return 0;
}

disk *create_disk(const disk_config &config)
{
    auto d = std::make_unique<disk>();
    d->cfg = config;
    d->sectors = config.sectors;
    if (!d->store.open(config.image, d->sectors))
        return nullptr;
    if (config.queue) {
        if (config.share_queue_with) {
            d->controller = config.share_queue_with->controller;
            if (!d->controller)
                return nullptr;
            d->q = d->controller->q;
        } else {
            d->q = blk_alloc_queue(GFP_KERNEL);
            if (!d->q)
                return nullptr;
            d->controller = std::make_shared<queue_controller>(d->q);
            blk_queue_make_request(d->q, disk_make_request);
            blk_queue_hardsect_size(d->q, static_cast<unsigned short>(config.hardsect));
            if (config.max_sectors)
                d->q->max_sectors = config.max_sectors;
            if (config.max_hw_sectors)
                d->q->max_hw_sectors = config.max_hw_sectors;
            if (config.max_phys_segments)
                d->q->max_phys_segments = config.max_phys_segments;
            if (config.max_hw_segments)
                d->q->max_hw_segments = config.max_hw_segments;
            if (config.max_segment_size)
                d->q->max_segment_size = config.max_segment_size;
            if (config.queue_lock)
                d->q->queue_lock = &d->q->__queue_lock;
            d->q->queuedata = d.get();
        }
    }
    int minors =
        config.minors ? static_cast<int>(config.minors) : (config.partitions.empty() ? 1 : 16);
    d->gd = alloc_disk(minors);
    if (!d->gd)
        return nullptr;
    d->gd->major = static_cast<int>(config.major);
    d->gd->first_minor = static_cast<int>(config.first_minor);
    snprintf(d->gd->disk_name, sizeof(d->gd->disk_name), "%s", config.name.c_str());
    d->gd->fops = &disk_fops;
    d->gd->queue = d->q;
    d->gd->private_data = d.get();
    set_capacity(d->gd, d->sectors);
    for (size_t i = 0; i < config.partitions.size() && static_cast<int>(i) < minors - 1; ++i)
        d->gd->part[i] = new hd_struct{config.partitions[i].start, config.partitions[i].len,
                                       static_cast<int>(i + 1), 0};
    if (config.completion == completion_mode::irq)
        for (unsigned i = 0; i < std::max(1u, config.irq_threads); ++i)
            d->irq_threads.emplace_back(irq_thread, d.get(), i);
    add_disk(d->gd);
    return d.release();
}

void destroy_disk(disk *d)
{
    {
        std::lock_guard lock(d->m);
        d->removed = true;
    }
    disk_release_completions(d);
    disk_wait_idle(d);
    {
        std::lock_guard lock(d->m);
        d->stopping = true;
        d->irq_cv.notify_all();
    }
    for (auto &t : d->irq_threads)
        t.join();
    del_gendisk(d->gd);
    d->controller.reset();
    // Block devices still open keep the disk, and this, until their last close.
    d->gd->free_private = [](gendisk *gd) { delete static_cast<disk *>(gd->private_data); };
    put_disk(d->gd);
}

gendisk *disk_gendisk(disk *d)
{
    return d->gd;
}
request_queue *disk_queue(disk *d)
{
    return d->q;
}

dev_t disk_dev(disk *d, int partno)
{
    return MKDEV(d->cfg.major, d->cfg.first_minor + static_cast<unsigned>(partno));
}

// The harness's own access has no request to fail: a medium that refuses it is the harness's
// fault, and ends the process saying why.
void disk_read(disk *d, sector_t sector, void *buf, size_t bytes)
{
    if (d->store.read(sector << 9, buf, bytes))
        detail::die("ksim disk " + d->cfg.name + ": " + d->store.first_failure());
}

void disk_write(disk *d, sector_t sector, const void *buf, size_t bytes)
{
    if (d->store.write(sector << 9, buf, bytes))
        detail::die("ksim disk " + d->cfg.name + ": " + d->store.first_failure());
}

std::string disk_medium_failure(disk *d)
{
    return d->store.first_failure();
}

void disk_fail_range(disk *d, sector_t first, sector_t count)
{
    std::lock_guard lock(d->m);
    d->fail_ranges.emplace_back(first, count);
}

void disk_clear_faults(disk *d)
{
    std::lock_guard lock(d->m);
    d->fail_ranges.clear();
}

void disk_hold_completions(disk *d, bool hold)
{
    std::lock_guard lock(d->m);
    d->hold = hold;
}

size_t disk_release_completions(disk *d, size_t n)
{
    std::vector<pending_bio> inline_ones;
    size_t released = 0;
    {
        std::lock_guard lock(d->m);
        for (; released < n && !d->held.empty(); ++released) {
            pending_bio p = d->held.front();
            d->held.pop_front();
            if (d->cfg.completion == completion_mode::irq)
                queue_for_irq(d, p);
            else
                inline_ones.push_back(p);
        }
    }
    // An inline disk's held bios end as if its interrupt came now, on this thread.
    for (auto &p : inline_ones)
        run_in_irq([&] { finish_bio(d, p); });
    return released;
}

size_t disk_held_completions(disk *d)
{
    std::lock_guard lock(d->m);
    return d->held.size();
}

void disk_wait_idle(disk *d)
{
    std::unique_lock lock(d->m);
    d->idle_cv.wait(lock, [d] { return d->inflight == 0; });
}

void disk_set_stacking(disk *d, block_device *target, sector_t offset)
{
    std::lock_guard lock(d->m);
    d->stack_target = target;
    d->stack_offset = offset;
}

unsigned long disk_bios_received(disk *d)
{
    return d->received.load();
}

std::vector<bio_snapshot> disk_received(disk *d)
{
    std::lock_guard lock(d->m);
    return d->snapshots;
}

void disk_clear_received(disk *d)
{
    std::lock_guard lock(d->m);
    d->snapshots.clear();
}

} // namespace ksim

// Block I/O of a user task on an open block device, as the page cache would issue it: pages of
// GFP_HIGHUSER, bios filled with bio_add_page up to the queue's limits, submitted with submit_bio
// and waited for.
namespace ksim::detail
{

namespace
{

struct transfer_wait {
    struct completion done;
    std::atomic<int> error{0};
};

void note_error(transfer_wait *w, int error)
{
    int none = 0;
    if (error)
        w->error.compare_exchange_strong(none, error);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
void transfer_end_io(struct bio *bio, int error)
{
    auto *w = static_cast<transfer_wait *>(bio->bi_private);
    note_error(w, error);
    complete(&w->done);
}
#else
int transfer_end_io(struct bio *bio, unsigned int, int error)
{
    auto *w = static_cast<transfer_wait *>(bio->bi_private);
    note_error(w, error);
    if (bio->bi_size)
        return 1;
    complete(&w->done);
    return 0;
}
#endif

struct transfer_plan {
    struct block_device *bdev;
    loff_t pos;
    size_t count;
    size_t piece; // bytes per page
    bool write;
};

size_t piece_size(struct request_queue *q, unsigned hardsect)
{
    size_t max_bytes = static_cast<size_t>(std::min(q->max_sectors, q->max_hw_sectors)) << 9;
    size_t piece = std::min<size_t>(PAGE_SIZE, max_bytes);
    return piece / hardsect * hardsect;
}

struct bio *new_transfer_bio(const transfer_plan &plan, size_t done, transfer_wait *w)
{
    size_t pages_left = (plan.count - done + plan.piece - 1) / plan.piece;
    struct bio *bio =
        bio_alloc(GFP_NOIO, static_cast<int>(std::min<size_t>(pages_left, BIO_MAX_PAGES)));
    if (!bio)
        return nullptr;
    bio->bi_bdev = plan.bdev;
    bio->bi_sector = static_cast<sector_t>(plan.pos + static_cast<loff_t>(done)) >> 9;
    bio->bi_end_io = transfer_end_io;
    bio->bi_private = w;
    return bio;
}

} // namespace

ssize_t blkdev_transfer(struct block_device *bdev, void *buf, size_t count, loff_t pos, bool write)
{
    might_sleep();
    if (!bdev->bd_disk)
        return -ENXIO;
    struct request_queue *q = bdev_get_queue(bdev);
    unsigned hardsect = static_cast<unsigned>(bdev_hardsect_size(bdev));
    if (pos < 0 || pos % hardsect || count % hardsect)
        return -EINVAL;
    loff_t size = bdev->bd_inode->i_size;
    if (pos >= size)
        return 0;
    count = std::min<size_t>(count, static_cast<size_t>(size - pos));
    if (!q)
        return -EIO;
    transfer_plan plan{bdev, pos, count, piece_size(q, hardsect), write};
    if (!plan.piece)
        return -EIO;

    transfer_wait w;
    init_completion(&w.done);
    std::vector<struct page *> pages;
    std::vector<struct bio *> bios;
    struct bio *bio = nullptr;
    int error = 0;
    auto submit = [&] {
        bios.push_back(bio);
        submit_bio(write ? WRITE : READ, bio);
        bio = nullptr;
    };
    for (size_t done = 0; done < count && !error;) {
        size_t len = std::min(plan.piece, count - done);
        struct page *page = alloc_page(GFP_HIGHUSER);
        if (!page) {
            error = -ENOMEM;
            break;
        }
        pages.push_back(page);
        if (write) {
            memcpy(kmap(page), static_cast<char *>(buf) + done, len);
            kunmap(page);
        }
        for (;;) {
            if (!bio && !(bio = new_transfer_bio(plan, done, &w))) {
                error = -ENOMEM;
                break;
            }
            if (bio_add_page(bio, page, static_cast<unsigned>(len), 0) == static_cast<int>(len))
                break;
            if (bio->bi_vcnt == 0) {
                bio_put(bio);
                bio = nullptr;
                error = -EIO;
                break;
            }
            submit();
        }
        done += len;
    }
    if (bio && bio->bi_vcnt)
        submit();
    else if (bio)
        bio_put(bio);
    for (size_t i = 0; i < bios.size(); ++i)
        wait_for_completion(&w.done);
    if (!error)
        error = w.error.load();
    if (!error && !write)
        for (size_t i = 0, done = 0; i < pages.size(); ++i, done += plan.piece) {
            memcpy(static_cast<char *>(buf) + done, kmap(pages[i]),
                   std::min(plan.piece, count - done));
            kunmap(pages[i]);
        }
    for (struct bio *b : bios)
        bio_put(b);
    for (struct page *p : pages)
        __free_page(p);
    return error ? error : static_cast<ssize_t>(count);
}

} // namespace ksim::detail
