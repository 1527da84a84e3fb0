// Bios, request queues and generic_make_request.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"
#include <ksim/disk.h>
#include <ksim/fault.h>
#include "blockdev.h"
#include "object_pool.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/fs.h>
#include <linux/mempool.h>
#include <linux/vmstat.h>
#include <linux/mm.h>

namespace
{

// Bios handed out by bio_alloc and not yet freed; bios_live reports this count.
ksim::detail::cpu_counter bio_count;
// Queues made by blk_alloc_queue that their last blk_put_queue has not yet deleted.
std::atomic<long> queue_count{0};
// Page-in and page-out sector totals, indexed by vm_event_item. submit_bio adds each bio's sectors
// here, and so do the accounting calls from 2.6.11 on.
std::atomic<unsigned long> vm_events[NR_VM_EVENT_ITEMS];
// True sends generic_make_request straight to submit_one, and false sends it through
// submit_flattened's per-task list. It starts true for generations before 2.6.22, and
// set_recursive_make_request can change it.
std::atomic<bool> recursive_make_request{LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 22)};

// A bio from bio_alloc carries a tag right behind it that names it while it is out, so that a
// bio_put of anything else (a half of a bio_pair, say, whose neighbour in the pair is no such
// tag) is caught without a shared registry.
struct tagged_bio {
    struct bio bio;
    uintptr_t tag;
};

// XORed with a bio's address to form its tag. The mask keeps the constant within uintptr_t when
// that type is narrower than 64 bits.
constexpr uintptr_t tag_salt = 0x5bd1e9955bd1e995ULL & UINTPTR_MAX;

// The tag a live bio at this address must carry. free_bio zeroes it, so that memory no longer
// matches until bio_alloc tags it again.
uintptr_t tag_of(const struct bio *bio)
{
    return reinterpret_cast<uintptr_t>(bio) ^ tag_salt;
}

// Valid only because bio is the first member of tagged_bio: a bio pointer is then also the address
// of its tagged_bio.
tagged_bio *tagged(struct bio *bio)
{
    static_assert(offsetof(tagged_bio, bio) == 0);
    return reinterpret_cast<tagged_bio *>(bio);
}

// Bios and their vector arrays come from pools as the kernel's bio slabs: the bios, and one
// pool per vector array size. Never destroyed: bios may be put after the program's statics go.
constexpr int vector_sizes[] = {1, 4, 16, 64, 128, BIO_MAX_PAGES};
constexpr int vector_pools = sizeof(vector_sizes) / sizeof(vector_sizes[0]);

ksim::detail::object_pool &bio_pool =
    *new ksim::detail::object_pool(sizeof(tagged_bio), alignof(tagged_bio));
// One pool per entry of vector_sizes, so that bvec_pools[i] hands out arrays of exactly
// vector_sizes[i] bio_vecs.
ksim::detail::object_pool *const *const bvec_pools = [] {
    auto **pools = new ksim::detail::object_pool *[vector_pools];
    for (int i = 0; i < vector_pools; ++i)
        pools[i] = new ksim::detail::object_pool(vector_sizes[i] * sizeof(struct bio_vec),
                                                 alignof(struct bio_vec));
    return pools;
}();

// The pool whose arrays hold nr vectors; nr is at most BIO_MAX_PAGES.
int vector_pool(int nr)
{
    // Scans for the first size not below nr. For example, nr 5 skips 1 and 4 and stops at 16,
    // which is index 2, and nr 1 stops at index 0.
    int i = 0;
    while (vector_sizes[i] < nr)
        ++i;
    return i;
}

// Returns the vector array to the pool picked from bi_max_vecs. bio_alloc set that field to the
// pool's exact size, so vector_pool maps it back to the pool it came from.
void free_bio(struct bio *bio)
{
    tagged_bio *tb = tagged(bio);
    // A bio that did not come from bio_alloc, or one already freed, has no matching tag here. The
    // program dies rather than give that memory to the pools.
    if (tb->tag != tag_of(bio))
        ksim::detail::die("BUG: bio_put of a bio that bio_alloc did not give");
    tb->tag = 0;
    if (bio->bi_io_vec)
        bvec_pools[vector_pool(static_cast<int>(bio->bi_max_vecs))]->give(bio->bi_io_vec);
    tb->~tagged_bio();
    bio_pool.give(tb);
    --bio_count;
}

// bio_alloc installs this as bi_destructor, and bio_put calls it when the last reference goes.
void bio_destructor_default(struct bio *bio)
{
    free_bio(bio);
}

// Whole 512-byte sectors in bi_size, with any remainder dropped: 1536 bytes gives 3, and 1000
// bytes gives 1.
unsigned int bio_sector_count(const struct bio *bio)
{
    return bio->bi_size >> 9;
}

} // namespace

// Returns a bio with room for nr_iovecs vectors rounded up to a pool size, one reference,
// BIO_UPTODATE set and the default destructor. It returns null for a count outside
// 0..BIO_MAX_PAGES, or when the bio fault is injected. With nr_iovecs 0 the bio has no vector
// array and bi_max_vecs stays 0.
KAPI struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs)
{
    // Only a mask that allows waiting is checked as a point that may sleep.
    if (gfp_mask & __GFP_WAIT)
        might_sleep();
    if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES)
        return nullptr;
    if (ksim::should_fail(ksim::fault_kind::bio))
        return nullptr;
    // Value-initialising the tagged_bio zeroes every field of the bio, so only the fields set
    // below start non-zero.
    auto *tb = new (bio_pool.take()) tagged_bio{};
    struct bio *bio = &tb->bio;
    if (nr_iovecs > 0) {
        int pool = vector_pool(nr_iovecs);
        // bi_max_vecs records the pool's size rather than nr_iovecs: asking for 5 gives 16.
        // free_bio relies on this to find the pool again.
        bio->bi_max_vecs = static_cast<unsigned>(vector_sizes[pool]);
        bio->bi_io_vec = static_cast<struct bio_vec *>(bvec_pools[pool]->take());
        // A pooled array can come back with an earlier bio's vectors in it, so the whole array is
        // cleared.
        memset(bio->bi_io_vec, 0, bio->bi_max_vecs * sizeof(struct bio_vec));
    }
    bio->bi_flags = 1UL << BIO_UPTODATE;
    atomic_set(&bio->bi_cnt, 1);
    bio->bi_destructor = bio_destructor_default;
    tb->tag = tag_of(bio);
    ++bio_count;
    return bio;
}

// Drops one reference, and the last one calls bi_destructor. A count already at zero or below
// stops the program before the decrement.
KAPI void bio_put(struct bio *bio)
{
    if (atomic_read(&bio->bi_cnt) <= 0)
        ksim::detail::die("BUG: bio_put of a bio without references");
    if (atomic_dec_and_test(&bio->bi_cnt))
        bio->bi_destructor(bio);
}

namespace
{

// The fill rule of the 2.6 block layer: a bio takes a page while it stays within the sector
// limit, its vector array and the queue's segment counts; the same page continuing the last
// vector just lengthens it.
int add_page_within(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset, unsigned int max_sectors)
{
    if (bio_flagged(bio, BIO_CLONED))
        return 0;
    // The sector limit is checked on the size after adding len. With max_sectors 8 and 3584 bytes
    // already in, adding 1024 makes 4608 bytes, which is 9 sectors, so the page is refused.
    if (((bio->bi_size + len) >> 9) > max_sectors)
        return 0;
    // A page that continues the last vector byte for byte is merged into it. It takes no new
    // vector or segment, as long as the joined length stays within max_segment_size.
    if (bio->bi_vcnt > 0) {
        struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
        if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len &&
            prev->bv_len + len <= q->max_segment_size) {
            prev->bv_len += len;
            bio->bi_size += len;
            return static_cast<int>(len);
        }
    }
    // From here the page needs a new vector, so a full array or a reached segment limit refuses
    // it.
    if (bio->bi_vcnt >= bio->bi_max_vecs)
        return 0;
    if (bio->bi_phys_segments >= q->max_phys_segments || bio->bi_hw_segments >= q->max_hw_segments)
        return 0;
    struct bio_vec *bvec = &bio->bi_io_vec[bio->bi_vcnt];
    bvec->bv_page = page;
    bvec->bv_len = len;
    bvec->bv_offset = offset;
    // merge_bvec_fn sees the vector already written but not yet counted, since bi_vcnt is
    // unchanged. If it accepts fewer than len bytes, the slot is cleared and the whole page is
    // refused.
    if (q->merge_bvec_fn && q->merge_bvec_fn(q, bio, bvec) < static_cast<int>(len)) {
        *bvec = {};
        return 0;
    }
    // Each new vector counts as one physical and one hardware segment.
    ++bio->bi_vcnt;
    ++bio->bi_phys_segments;
    ++bio->bi_hw_segments;
    bio->bi_size += len;
    return static_cast<int>(len);
}

} // namespace

// Uses the queue of the bio's device and its soft max_sectors limit. Returns len when the page is
// taken and 0 when it is refused, and a refused page leaves the bio as it was. bi_bdev must be set
// and open first.
KAPI int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    if (!bio->bi_bdev || !bio->bi_bdev->bd_disk)
        ksim::detail::die("BUG: unable to handle kernel NULL pointer dereference in bio_add_page "
                          "(bi_bdev not set or not open)");
    struct request_queue *q = bdev_get_queue(bio->bi_bdev);
    return add_page_within(q, bio, page, len, offset, q->max_sectors);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
// Same fill rule against the hardware sector limit, with the queue passed in directly, so bi_bdev
// is never read.
KAPI int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page,
                         unsigned int len, unsigned int offset)
{
    return add_page_within(q, bio, page, len, offset, q->max_hw_sectors);
}
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
// Makes the error and BIO_UPTODATE agree before the callback runs. An error clears the flag, and a
// bio whose flag is already clear reports -EIO even when error is 0.
KAPI void bio_endio(struct bio *bio, int error)
{
    if (error)
        clear_bit(BIO_UPTODATE, &bio->bi_flags);
    else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
        error = -EIO;
    if (bio->bi_end_io)
        bio->bi_end_io(bio, error);
}
#else
// Completes part of a bio. bytes_done comes off bi_size and bi_sector moves on, so the callback
// sees what is left. Asking for more than remains is logged and clipped: with bi_size 4096 and
// bytes_done 8192, 4096 bytes are done and bi_size becomes 0.
KAPI void bio_endio(struct bio *bio, unsigned int bytes_done, int error)
{
    if (error)
        clear_bit(BIO_UPTODATE, &bio->bi_flags);
    else if (!test_bit(BIO_UPTODATE, &bio->bi_flags))
        error = -EIO;
    if (bytes_done > bio->bi_size) {
        printk("<3>%s: want %u bytes done, only %u left\n", __func__, bytes_done, bio->bi_size);
        bytes_done = bio->bi_size;
    }
    bio->bi_size -= bytes_done;
    bio->bi_sector += bytes_done >> 9;
    if (bio->bi_end_io)
        bio->bi_end_io(bio, bytes_done, error);
}
#endif

// bio_split and its pair.
KAPI void bio_pair_release(struct bio_pair *bp)
{
    // bio_split starts the pair with 3 references: one for each half's completion and one that the
    // caller releases through this function. The last release ends the master bio with the error
    // the halves last recorded, then returns the pair to the pool that bio_split stored in
    // bio2.bi_private.
    if (!atomic_dec_and_test(&bp->cnt))
        return;
    struct bio *master = static_cast<struct bio *>(bp->bio1.bi_private);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
    bio_endio(master, bp->error);
#else
    // Ends the master bio for all of its remaining bytes at once.
    bio_endio(master, master->bi_size, bp->error);
#endif
    mempool_free(bp, static_cast<mempool_t *>(bp->bio2.bi_private));
}

namespace
{

// A later nonzero error replaces an earlier one, and a zero never clears one.
void record_half_error(struct bio_pair *bp, int error)
{
    if (error)
        bp->error = error;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
void bio_pair_end_1(struct bio *bi, int error)
{
    struct bio_pair *bp = container_of(bi, struct bio_pair, bio1);
    record_half_error(bp, error);
    bio_pair_release(bp);
}

void bio_pair_end_2(struct bio *bi, int error)
{
    struct bio_pair *bp = container_of(bi, struct bio_pair, bio2);
    record_half_error(bp, error);
    bio_pair_release(bp);
}
#else
// While this half still has bytes left (a partial completion), the function returns 1 and keeps
// its reference. Only the completion that empties the half releases the pair.
int bio_pair_end_1(struct bio *bi, unsigned int, int error)
{
    struct bio_pair *bp = container_of(bi, struct bio_pair, bio1);
    record_half_error(bp, error);
    if (bi->bi_size)
        return 1;
    bio_pair_release(bp);
    return 0;
}

int bio_pair_end_2(struct bio *bi, unsigned int, int error)
{
    struct bio_pair *bp = container_of(bi, struct bio_pair, bio2);
    record_half_error(bp, error);
    if (bi->bi_size)
        return 1;
    bio_pair_release(bp);
    return 0;
}
#endif

} // namespace

// Splits a bio of exactly one vector at first_sectors: bio1 covers the first first_sectors*512
// bytes and bio2 the rest, each using the pair's own vector. For example, bi at sector 100 holding
// 8192 bytes with first_sectors 4 gives bio1 as 2048 bytes at sector 100, and bio2 as 6144 bytes
// at sector 104, starting 2048 bytes further into the page.
KAPI struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors)
{
    auto *bp = static_cast<struct bio_pair *>(mempool_alloc(pool, GFP_NOIO));
    if (!bp)
        return nullptr;
    BUG_ON(bi->bi_vcnt != 1);
    BUG_ON(bi->bi_idx != 0);
    atomic_set(&bp->cnt, 3);
    bp->error = 0;
    // Both halves start as whole copies of bi. Each then gets its own sector, size, vector and
    // completion function.
    bp->bio1 = *bi;
    bp->bio2 = *bi;
    unsigned int first_bytes = static_cast<unsigned int>(first_sectors) << 9;
    bp->bio2.bi_sector += first_sectors;
    bp->bio2.bi_size -= first_bytes;
    bp->bio1.bi_size = first_bytes;

    bp->bv1 = bi->bi_io_vec[0];
    bp->bv2 = bi->bi_io_vec[0];
    bp->bv2.bv_offset += first_bytes;
    bp->bv2.bv_len -= first_bytes;
    bp->bv1.bv_len = first_bytes;

    bp->bio1.bi_io_vec = &bp->bv1;
    bp->bio2.bi_io_vec = &bp->bv2;
    bp->bio1.bi_max_vecs = 1;
    bp->bio2.bi_max_vecs = 1;

    bp->bio1.bi_end_io = bio_pair_end_1;
    bp->bio2.bi_end_io = bio_pair_end_2;
    // The halves' bi_private fields are used as storage: bio1 keeps the master and bio2 keeps the
    // pool, and bio_pair_release reads both back.
    bp->bio1.bi_private = bi;
    bp->bio2.bi_private = pool;
    return bp;
}

// Request queues.
KAPI struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
    if (gfp_mask & __GFP_WAIT)
        might_sleep();
    if (ksim::should_fail(ksim::fault_kind::blk_alloc_queue))
        return nullptr;
    auto *q = new request_queue{};
    spin_lock_init(&q->__queue_lock);
    atomic_set(&q->refcnt, 1);
    ++queue_count;
    return q;
}

// Once the queue is marked dead, returns 1 and takes no reference; otherwise takes one and returns
// 0.
KAPI int blk_get_queue(struct request_queue *q)
{
    if (test_bit(QUEUE_FLAG_DEAD, &q->queue_flags))
        return 1;
    atomic_inc(&q->refcnt);
    return 0;
}

KAPI void blk_put_queue(struct request_queue *q)
{
    if (atomic_dec_and_test(&q->refcnt)) {
        delete q;
        --queue_count;
    }
}

// Marks the queue dead, so blk_get_queue refuses further references, and then drops one reference.
KAPI void blk_cleanup_queue(struct request_queue *q)
{
    set_bit(QUEUE_FLAG_DEAD, &q->queue_flags);
    blk_put_queue(q);
}

KAPI void blk_queue_bounce_limit(struct request_queue *q, u64 dma_addr)
{
    // bounce_pfn is the page frame number of dma_addr. A limit below BLK_BOUNCE_HIGH also sets
    // bounce_gfp to __GFP_DMA.
    q->bounce_pfn = static_cast<unsigned long>(dma_addr >> PAGE_SHIFT);
    q->bounce_gfp = dma_addr < BLK_BOUNCE_HIGH ? __GFP_DMA : 0;
}

// Installs mfn and resets every limit to its default, removing any merge_bvec_fn as well. The
// limit setters must therefore be called after this function, or their values are overwritten.
KAPI void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
    q->make_request_fn = mfn;
    q->max_phys_segments = MAX_PHYS_SEGMENTS;
    q->max_hw_segments = MAX_HW_SEGMENTS;
    q->max_segment_size = MAX_SEGMENT_SIZE;
    q->max_sectors = q->max_hw_sectors = SAFE_MAX_SECTORS;
    q->hardsect_size = 512;
    q->dma_alignment = 511;
    q->merge_bvec_fn = nullptr;
    blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
}

KAPI void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors)
{
    // The soft and hardware sector limits are always set together here.
    q->max_sectors = q->max_hw_sectors = max_sectors;
}

KAPI void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments)
{
    q->max_phys_segments = max_segments;
}

KAPI void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments)
{
    q->max_hw_segments = max_segments;
}

KAPI void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
    q->max_segment_size = max_size;
}

KAPI void blk_queue_hardsect_size(struct request_queue *q, unsigned short size)
{
    q->hardsect_size = size;
}

KAPI void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn *mbfn)
{
    q->merge_bvec_fn = mbfn;
}

// generic_make_request.
namespace
{

void end_with_eio(struct bio *bio)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
    bio_endio(bio, -EIO);
#else
    bio_endio(bio, bio->bi_size, -EIO);
#endif
}

// Names a device by its major and minor numbers: MKDEV(8, 1) gives "(8,1)".
std::string bdevname(const struct block_device *bdev)
{
    char name[32];
    snprintf(name, sizeof(name), "(%u,%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    return name;
}

void require_open(const struct block_device *bdev)
{
    if (!bdev || !bdev->bd_disk)
        ksim::detail::die("BUG: unable to handle kernel NULL pointer dereference: bio submitted "
                          "to a block device that is not open");
}

// True (and the bio ended) when it reaches past the end of its device.
bool beyond_end_of_device(struct bio *bio)
{
    // Device size in whole sectors; a size of 0 skips the check.
    sector_t max_sector = static_cast<sector_t>(bio->bi_bdev->bd_inode->i_size) >> 9;
    sector_t nr = bio_sector_count(bio);
    // The test subtracts only after confirming max_sector >= nr, so nothing wraps. On a 100-sector
    // device a 4-sector bio at sector 96 passes, while one at sector 97 is ended with BIO_EOF and
    // -EIO.
    if (!max_sector || (max_sector >= nr && max_sector - nr >= bio->bi_sector))
        return false;
    printk("<4>attempt to access beyond end of device\n");
    printk("<4>%s: rw=%lu, want=%llu, limit=%llu\n", bdevname(bio->bi_bdev).c_str(), bio->bi_rw,
           static_cast<unsigned long long>(bio->bi_sector + nr),
           static_cast<unsigned long long>(max_sector));
    set_bit(BIO_EOF, &bio->bi_flags);
    end_with_eio(bio);
    return true;
}

void partition_remap(struct bio *bio)
{
    struct block_device *bdev = bio->bi_bdev;
    // A bio for a partition moves onto the whole disk (bd_contains), shifted by the partition's
    // start: sector 10 on a partition starting at 2048 becomes sector 2058 on the disk.
    if (bdev != bdev->bd_contains) {
        bio->bi_sector += bdev->bd_part->start_sect;
        bio->bi_bdev = bdev->bd_contains;
    }
}

// Checks a bio and hands it to its queue's make_request_fn. A nonzero return means the function
// has redirected the bio, so the loop checks and submits it again on its new device.
void submit_one(struct bio *bio)
{
    might_sleep();
    task_struct *t = current;
    require_open(bio->bi_bdev);
    // This first check uses the size of the device the bio was submitted to; the check after
    // partition_remap uses the whole disk.
    if (beyond_end_of_device(bio))
        return;
    int ret;
    do {
        require_open(bio->bi_bdev);
        struct request_queue *q = bdev_get_queue(bio->bi_bdev);
        if (!q) {
            printk("<3>generic_make_request: Trying to access nonexistent block-device %s "
                   "(%llu)\n",
                   bdevname(bio->bi_bdev).c_str(), static_cast<unsigned long long>(bio->bi_sector));
            end_with_eio(bio);
            return;
        }
        // A bio larger than the hardware limit is ended with -EIO rather than split.
        if (bio_sector_count(bio) > q->max_hw_sectors) {
            printk("<3>bio too big device %s (%u > %u)\n", bdevname(bio->bi_bdev).c_str(),
                   bio_sector_count(bio), q->max_hw_sectors);
            end_with_eio(bio);
            return;
        }
        partition_remap(bio);
        if (beyond_end_of_device(bio))
            return;
        // The bio belongs to make_request_fn once it returns 0: it is not touched again. A driver
        // that swaps the function publishes it (rcu_assign_pointer): what it set up before the
        // swap is visible to the function called here. From the read to the entry the task
        // passes no quiescent state, which a driver that takes its function off the queue waits
        // for (synchronize_sched) before its code and data may go.
        ksim::detail::make_request_stretch_begins(t);
        make_request_fn *mfn = __atomic_load_n(&q->make_request_fn, __ATOMIC_ACQUIRE);
        ksim::pause_point(ksim::fault_kind::make_request_call, bio->bi_bdev->bd_disk->disk_name);
        ret = mfn(q, bio);
        ksim::detail::make_request_stretch_ends(t);
    } while (ret);
}

// From 2.6.22: a task already inside a make_request function only queues the bio; the outermost
// call runs the queue once the function has returned.
void submit_flattened(struct bio *bio)
{
    // A non-null bio_tail marks a task that is already running the loop below. A nested submission
    // is only appended to bio_list, and the outer loop submits it after the current
    // make_request_fn returns, so the stack does not grow with nesting.
    task_struct *t = current;
    if (t->bio_tail) {
        bio->bi_next = nullptr;
        *t->bio_tail = bio;
        t->bio_tail = &bio->bi_next;
        return;
    }
    // A fresh submission must not already be linked to other bios.
    BUG_ON(bio->bi_next);
    do {
        // Takes the head off the list. When the list empties, bio_tail points back at bio_list so
        // that appends start a new list; bio_tail stays non-null, which keeps the task marked as
        // inside.
        t->bio_list = bio->bi_next;
        if (!bio->bi_next)
            t->bio_tail = &t->bio_list;
        else
            bio->bi_next = nullptr;
        submit_one(bio);
        bio = t->bio_list;
    } while (bio);
    // Cleared only once the list is drained, which ends the nested state.
    t->bio_tail = nullptr;
}

} // namespace

KAPI void generic_make_request(struct bio *bio)
{
    if (recursive_make_request.load())
        submit_one(bio);
    else
        submit_flattened(bio);
}

KAPI void submit_bio(int rw, struct bio *bio)
{
    bio->bi_rw |= static_cast<unsigned long>(rw);
    // Writes count as page-out and everything else as page-in, counted at submission whatever the
    // outcome.
    vm_events[(rw & WRITE) ? PGPGOUT : PGPGIN] += bio_sector_count(bio);
    generic_make_request(bio);
}

// Page-in accounting.
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
KAPI void count_vm_events(enum vm_event_item item, long delta)
{
    vm_events[item] += static_cast<unsigned long>(delta);
}
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 11)
namespace
{
void mod_page_state_at(unsigned long offset, unsigned long delta)
{
    // Any offset other than pgpgin's counts as page-out.
    vm_events[offset == offsetof(struct page_state, pgpgin) ? PGPGIN : PGPGOUT] += delta;
}
} // namespace
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
KAPI void mod_page_state_offset(unsigned long offset, unsigned long delta)
{
    mod_page_state_at(offset, delta);
}
#else
KAPI void __mod_page_state(unsigned long offset, unsigned long delta)
{
    mod_page_state_at(offset, delta);
}
#endif
#else
DEFINE_PER_CPU(struct page_state, page_states);

namespace
{
// What modules added to the per-CPU counters, read as each CPU's interrupts allow.
unsigned long per_cpu_pgpgin()
{
    // Sums all NR_CPUS copies, reading each one with that CPU's cpu_irq_lock held.
    unsigned long sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
        std::lock_guard lock(ksim::detail::cpu_irq_lock(cpu));
        sum += per_cpu(page_states, cpu).pgpgin;
    }
    return sum;
}
} // namespace
#endif

namespace ksim
{

long bios_live()
{
    return bio_count.load();
}
long queues_live()
{
    return queue_count.load();
}
unsigned long vm_pgpgin()
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 11)
    // Before 2.6.11, page-ins are submit_bio's count plus what modules added to page_states.
    return vm_events[PGPGIN].load() + per_cpu_pgpgin();
#else
    return vm_events[PGPGIN].load();
#endif
}
unsigned long vm_pgpgout()
{
    return vm_events[PGPGOUT].load();
}
void set_recursive_make_request(bool recursive)
{
    // Read at the start of each generic_make_request call.
    recursive_make_request = recursive;
}

} // namespace ksim
