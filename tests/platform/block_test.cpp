// The block layer as the driver relies on it: partition remapping and resubmission in
// generic_make_request, the order of bios submitted from inside a make_request function, bio
// completion in interrupt context, high pages reached through kmap only, the fill limits of
// bio_add_pc_page, bio_split, block devices and their opens, and the harness disks.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/block_support.h"

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/log.h>
#include <ksim/syscalls.h>

#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/highmem.h>
#include <linux/mempool.h>
#include <linux/module.h>
#include <linux/vmstat.h>

using vzt_test::end_record;
using vzt_test::end_whole;
using vzt_test::page_bio;
using vzt_test::record_end;

namespace
{

// A gendisk of one minor on a queue of its own, added, as a driver of its own makes one.
struct gendisk *add_own_disk(unsigned major, unsigned minor, make_request_fn *mfn,
                             sector_t capacity)
{
    // blk_queue_make_request installs the function and also sets the queue's default limits. The
    // QueueDefaults test pins these at 255 sectors and 128 segments. A disk of one minor has no
    // partitions of its own.
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(q, mfn);
    struct gendisk *disk = alloc_disk(1);
    disk->major = static_cast<int>(major);
    disk->first_minor = static_cast<int>(minor);
    disk->queue = q;
    set_capacity(disk, capacity);
    // add_disk comes last, so the disk becomes visible only with its numbers, queue and capacity
    // already set.
    add_disk(disk);
    return disk;
}

// The removal order of a driver: del_gendisk, blk_cleanup_queue, put_disk.
void remove_own_disk(struct gendisk *disk)
{
    // The queue is read from the disk before del_gendisk and put_disk. After the put, it is not
    // reached through disk again.
    struct request_queue *q = disk->queue;
    del_gendisk(disk);
    blk_cleanup_queue(q);
    put_disk(disk);
}

// Keeps every disk, open block device and page a test takes, so TearDown can release them all
// before block_test's leak counts are compared.
class BlockLayer : public vzt_test::block_test
{
  protected:
    ksim::disk *make_disk(ksim::disk_config cfg)
    {
        ksim::disk *d = ksim::create_disk(cfg);
        EXPECT_NE(d, nullptr);
        disks_.push_back(d);
        return d;
    }
    struct block_device *open(dev_t dev)
    {
        struct block_device *bdev = ksim::open_bdev(dev);
        EXPECT_NE(bdev, nullptr);
        opened_.push_back(bdev);
        return bdev;
    }
    struct page *page(gfp_t gfp = GFP_HIGHUSER)
    {
        struct page *p = alloc_page(gfp);
        pages_.push_back(p);
        return p;
    }
    void TearDown() override
    {
        // Closes in reverse order of opening, then destroys the disks once nothing holds them
        // open, then frees the pages.
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it)
            ksim::close_bdev(*it);
        for (auto *d : disks_)
            ksim::destroy_disk(d);
        for (auto *p : pages_)
            __free_page(p);
        // Puts the generation's own make_request mode back: recursive before 2.6.22, flattened
        // from then on. A MakeRequestNesting case's setting must not carry into the tests after
        // it.
        ksim::set_recursive_make_request(LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 22));
        vzt_test::block_test::TearDown();
    }

    // disks_, opened_ and pages_ are owned by the fixture until TearDown. A test that releases one
    // of them itself must not have taken it through these helpers.
    std::vector<ksim::disk *> disks_;
    std::vector<struct block_device *> opened_;
    std::vector<struct page *> pages_;
};

// Tests that end the process; they run apart from the others (GoogleTest's naming).
using BlockLayerDeathTest = BlockLayer;

// Two partitions back to back. By default partition 1 covers sectors 63 to 2110 and partition 2
// covers 2111 to 3134. record_bios lets a test read what reached the driver through disk_received.
ksim::disk_config partitioned(sector_t start = 63, sector_t len = 2048)
{
    ksim::disk_config cfg;
    cfg.partitions = {{start, len}, {start + len, 1024}};
    cfg.record_bios = true;
    return cfg;
}

TEST_F(BlockLayer, BdgetIsCanonicalAndNeverOpens)
{
    ksim::disk *d = make_disk(partitioned());
    // bdget returns the one block_device for a number and does not open it, so its disk, container
    // and partition stay unset. The two bdputs balance the two bdgets.
    struct block_device *part = bdget(ksim::disk_dev(d, 1));
    EXPECT_EQ(part, bdget(ksim::disk_dev(d, 1)));
    EXPECT_EQ(part->bd_disk, nullptr);
    EXPECT_EQ(part->bd_contains, nullptr);
    EXPECT_EQ(part->bd_part, nullptr);
    bdput(part);
    bdput(part);
}

TEST_F(BlockLayer, OpeningAPartitionOpensItsWholeDiskUntilTheLastClose)
{
    ksim::disk *d = make_disk(partitioned());
    // The whole-disk bdev taken before the partition's open is the same object the open fills in
    // as bd_contains.
    struct block_device *whole = bdget(ksim::disk_dev(d, 0));
    struct block_device *part = ksim::open_bdev(ksim::disk_dev(d, 1));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->bd_disk, ksim::disk_gendisk(d));
    EXPECT_EQ(part->bd_contains, whole);
    ASSERT_NE(part->bd_part, nullptr);
    EXPECT_EQ(part->bd_part->start_sect, 63u);
    EXPECT_EQ(part->bd_part->nr_sects, 2048u);
    EXPECT_EQ(part->bd_part->partno, 1);
    EXPECT_EQ(whole->bd_disk, ksim::disk_gendisk(d));
    EXPECT_EQ(whole->bd_contains, whole);
    EXPECT_EQ(whole->bd_part, nullptr);
    // Opening the partition counts as one opener of the whole disk.
    EXPECT_EQ(whole->bd_openers, 1);

    // A second open of the partition returns the same bdev. Only the last of the two closes clears
    // it and releases the whole disk.
    struct block_device *again = ksim::open_bdev(ksim::disk_dev(d, 1));
    EXPECT_EQ(again, part);
    ksim::close_bdev(again);
    EXPECT_EQ(part->bd_disk, ksim::disk_gendisk(d)) << "still open once";
    ksim::close_bdev(part);
    EXPECT_EQ(part->bd_disk, nullptr);
    EXPECT_EQ(part->bd_contains, nullptr);
    EXPECT_EQ(part->bd_part, nullptr);
    EXPECT_EQ(whole->bd_disk, nullptr);
    EXPECT_EQ(whole->bd_openers, 0);
    bdput(whole);
}

TEST_F(BlockLayer, DevicesWithoutADiskDoNotOpen)
{
    ksim::disk *d = make_disk(partitioned());
    // errno is cleared first, so the ENXIO checked next can only come from this open.
    errno = 0;
    // Minor 3 would be a third partition, and partitioned() makes two. Major 250 has no disk at
    // all.
    EXPECT_EQ(ksim::open_bdev(ksim::disk_dev(d, 3)), nullptr) << "no third partition";
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(ksim::open_bdev(MKDEV(250, 7)), nullptr);
}

TEST_F(BlockLayer, PartitionBioIsRemappedToTheWholeDisk)
{
    ksim::disk *d = make_disk(partitioned(63));
    struct block_device *part = open(ksim::disk_dev(d, 1));
    struct page *p = page();
    vzt_test::fill_page(p, 3);
    end_record rec;
    // Sector 8 of partition 1 must reach the driver as disk sector 71 (63 + 8), with the whole
    // disk as its bdev.
    generic_make_request(page_bio(part, 8, p, &rec, WRITE));
    wait_for_completion(&rec.done);
    EXPECT_EQ(rec.error, 0);

    auto got = ksim::disk_received(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sector, 63u + 8u);
    EXPECT_EQ(got[0].bdev, part->bd_contains);
    std::vector<unsigned char> on_disk(PAGE_SIZE);
    ksim::disk_read(d, 63 + 8, on_disk.data(), PAGE_SIZE);
    EXPECT_EQ(on_disk, vzt_test::page_bytes(p));
    // The recorded pointer is the bio page_bio allocated. This put is its only release, which
    // TearDown's bio count relies on.
    bio_put(const_cast<struct bio *>(got[0].bio));
}

// Calling the driver's make_request directly skips generic_make_request's remapping. Sector 100 is
// then read as disk sector 100, although the bio names the partition.
TEST_F(BlockLayer, DiskDriverTakesSectorsAsDiskRelativeWhateverTheBdev)
{
    // The driver hands the saved function bios naming the partition with disk sectors.
    ksim::disk *d = make_disk(partitioned(63));
    struct block_device *part = open(ksim::disk_dev(d, 1));
    std::vector<unsigned char> data(PAGE_SIZE, 0xab);
    ksim::disk_write(d, 100, data.data(), data.size());
    struct page *p = page();
    end_record rec;
    struct bio *bio = page_bio(part, 100, p, &rec);
    EXPECT_EQ(ksim::disk_make_request(ksim::disk_queue(d), bio), 0);
    wait_for_completion(&rec.done);
    EXPECT_EQ(vzt_test::page_bytes(p), data);
    bio_put(bio);
}

// After a completed read of two pages at sector 16, bi_size is 0, bi_sector has moved on by 16
// sectors to 32, and bi_idx is 2. The vectors themselves are left as they were.
TEST_F(BlockLayer, CompletionRewritesPositionButKeepsVectors)
{
    ksim::disk *d = make_disk(ksim::disk_config{});
    struct block_device *bdev = open(ksim::disk_dev(d));
    struct bio *bio = bio_alloc(GFP_NOIO, 4);
    struct page *pages[2] = {page(), page()};
    bio->bi_bdev = bdev;
    bio->bi_sector = 16;
    for (struct page *p : pages)
        ASSERT_EQ(bio_add_page(bio, p, PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
    end_record rec;
    bio->bi_end_io = record_end;
    bio->bi_private = &rec;
    submit_bio(READ, bio);
    wait_for_completion(&rec.done);
    EXPECT_EQ(bio->bi_size, 0u);
    EXPECT_EQ(bio->bi_sector, 16u + 16u);
    EXPECT_EQ(bio->bi_idx, 2);
    ASSERT_EQ(bio->bi_vcnt, 2);
    EXPECT_EQ(bio->bi_io_vec[0].bv_page, pages[0]);
    EXPECT_EQ(bio->bi_io_vec[1].bv_page, pages[1]);
    EXPECT_EQ(bio->bi_io_vec[1].bv_len, PAGE_SIZE);
    bio_put(bio);
}

// The stacking driver on disk A remaps sector 4 to sector 12 of partition 1 on B.
// generic_make_request's second turn then adds the partition start: 4 + 8 + 63 = 75 on disk B.
TEST_F(BlockLayer, NonZeroResultResubmitsAndRemapsAgain)
{
    // A stacking driver on disk A sends everything to partition 1 of disk B, 8 sectors on; the
    // second turn adds the partition's start.
    ksim::disk *b = make_disk(partitioned(63));
    ksim::disk_config a_cfg;
    a_cfg.name = "sdb";
    a_cfg.first_minor = 16;
    ksim::disk *a = make_disk(a_cfg);
    struct block_device *a_bdev = open(ksim::disk_dev(a));
    struct block_device *b_part = open(ksim::disk_dev(b, 1));
    ksim::disk_set_stacking(a, b_part, 8);

    struct page *p = page();
    end_record rec;
    generic_make_request(page_bio(a_bdev, 4, p, &rec));
    wait_for_completion(&rec.done);
    EXPECT_EQ(rec.error, 0);
    // A receives the bio once. The resubmission goes to B and is not seen by A again.
    EXPECT_EQ(ksim::disk_bios_received(a), 1u);
    auto got = ksim::disk_received(b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sector, 4u + 8u + 63u);
    EXPECT_EQ(got[0].bdev, b_part->bd_contains);
    bio_put(const_cast<struct bio *>(got[0].bio));
}

// A queue whose make_request function submits a second bio from inside itself.
struct nesting_queue {
    // Static state shared by the make_request function and the test. The test clears events and
    // sets inner before each submission.
    static inline std::vector<std::string> events;
    static inline struct bio *inner = nullptr;

    static int make_request(struct request_queue *, struct bio *bio)
    {
        // The inner bio is told apart from the outer one by its pointer alone.
        bool outer = bio != inner;
        events.push_back(outer ? "outer enter" : "inner enter");
        if (outer)
            generic_make_request(inner);
        events.push_back(outer ? "outer return" : "inner return");
        // Each call ends its own bio whole. The caller still holds both bios and puts them after
        // the events are checked.
        end_whole(bio, 0);
        return 0;
    }
};

struct recursion_case {
    bool recursive;
    std::vector<std::string> order;
};

class MakeRequestNesting : public BlockLayer, public ::testing::WithParamInterface<recursion_case>
{
};

TEST_P(MakeRequestNesting, InnerBioRunsAsTheGenerationDoes)
{
    ksim::set_recursive_make_request(GetParam().recursive);
    struct gendisk *disk = add_own_disk(240, 0, nesting_queue::make_request, 64);
    struct block_device *bdev = ksim::open_bdev(MKDEV(240, 0));
    ASSERT_NE(bdev, nullptr);

    struct page *p = page();
    end_record outer_rec, inner_rec;
    nesting_queue::events.clear();
    nesting_queue::inner = page_bio(bdev, 8, p, &inner_rec);
    struct bio *outer = page_bio(bdev, 0, p, &outer_rec);
    generic_make_request(outer);
    // With recursion, the inner bio runs inside the outer call. Flattened, it is queued until the
    // outer function returns. Either way, each bio ends once and no pending-bio list is left on
    // the task.
    EXPECT_EQ(nesting_queue::events, GetParam().order);
    EXPECT_EQ(outer_rec.calls, 1);
    EXPECT_EQ(inner_rec.calls, 1);
    EXPECT_EQ(current->bio_tail, nullptr);
    bio_put(outer);
    bio_put(nesting_queue::inner);

    ksim::close_bdev(bdev);
    remove_own_disk(disk);
}

INSTANTIATE_TEST_SUITE_P(
    Generations, MakeRequestNesting,
    ::testing::Values(
        recursion_case{false, {"outer enter", "outer return", "inner enter", "inner return"}},
        recursion_case{true, {"outer enter", "inner enter", "inner return", "outer return"}}),
    [](const auto &info) { return info.param.recursive ? "Recursive" : "Flattened"; });

// In irq mode the completion runs on another task that is marked as in interrupt, while the
// submitter is not. disk_wait_idle comes before the put, so the completion task is done with the
// bio.
TEST_F(BlockLayer, IrqCompletionRunsInInterruptContextOnAnotherTask)
{
    ksim::disk_config cfg;
    cfg.completion = ksim::completion_mode::irq;
    ksim::disk *d = make_disk(cfg);
    struct block_device *bdev = open(ksim::disk_dev(d));
    struct page *p = page();
    end_record rec;
    struct bio *bio = page_bio(bdev, 0, p, &rec);
    generic_make_request(bio);
    wait_for_completion(&rec.done);
    EXPECT_TRUE(rec.in_irq);
    EXPECT_EQ(in_interrupt(), 0);
    ksim::disk_wait_idle(d);
    bio_put(bio);
}

// Inline completion has already run when generic_make_request returns, so calls is checked without
// waiting.
TEST_F(BlockLayer, InlineCompletionRunsInTheSubmitterBeforeItReturns)
{
    ksim::disk *d = make_disk(ksim::disk_config{});
    struct block_device *bdev = open(ksim::disk_dev(d));
    struct page *p = page();
    end_record rec;
    struct bio *bio = page_bio(bdev, 0, p, &rec);
    generic_make_request(bio);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_FALSE(rec.in_irq);
    bio_put(bio);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
// A completion that calls might_sleep. In irq completion mode that is a sleep in interrupt
// context.
void sleeping_end_io(struct bio *, int)
{
    might_sleep();
}
#else
int sleeping_end_io(struct bio *, unsigned int, int)
{
    might_sleep();
    return 0;
}
#endif

// Nothing is released here, because the death test ends the child process before it could be.
void submit_to_irq_disk_with_sleeping_completion()
{
    ksim::disk_config cfg;
    cfg.completion = ksim::completion_mode::irq;
    ksim::disk *d = ksim::create_disk(cfg);
    struct block_device *bdev = ksim::open_bdev(ksim::disk_dev(d));
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_bdev = bdev;
    bio->bi_io_vec[0] = {alloc_page(GFP_KERNEL), PAGE_SIZE, 0};
    bio->bi_vcnt = 1;
    bio->bi_size = PAGE_SIZE;
    bio->bi_end_io = sleeping_end_io;
    generic_make_request(bio);
    ksim::disk_wait_idle(d);
}

TEST_F(BlockLayerDeathTest, SleepingInAnIrqCompletionAborts)
{
    // The threadsafe style starts the death test in a fresh process, which suits a harness with
    // its own tasks running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(submit_to_irq_disk_with_sleeping_completion(),
                 "sleeping function called from invalid context");
}

TEST_F(BlockLayer, HeldCompletionsEndOnlyWhenReleased)
{
    // Runs once per completion mode. The two disks get different first minors so they don't share
    // device numbers, since both stay alive until TearDown.
    for (auto mode : {ksim::completion_mode::inline_, ksim::completion_mode::irq}) {
        ksim::disk_config cfg;
        cfg.completion = mode;
        cfg.first_minor = mode == ksim::completion_mode::irq ? 16 : 0;
        ksim::disk *d = make_disk(cfg);
        struct block_device *bdev = open(ksim::disk_dev(d));
        // Held completions are queued by the disk and run only when released. Releasing one
        // returns how many were released, and a released completion runs as the disk's interrupt
        // even on an inline disk.
        ksim::disk_hold_completions(d, true);
        end_record first, second;
        struct bio *b1 = page_bio(bdev, 0, page(), &first);
        struct bio *b2 = page_bio(bdev, 8, page(), &second);
        generic_make_request(b1);
        generic_make_request(b2);
        EXPECT_EQ(ksim::disk_held_completions(d), 2u);
        EXPECT_EQ(first.calls + second.calls, 0);
        EXPECT_EQ(ksim::disk_release_completions(d, 1), 1u);
        wait_for_completion(&first.done);
        EXPECT_TRUE(first.in_irq) << "a released completion is the disk's interrupt";
        EXPECT_EQ(second.calls, 0);
        // With no count, every remaining held completion is released.
        ksim::disk_release_completions(d);
        wait_for_completion(&second.done);
        ksim::disk_wait_idle(d);
        bio_put(b1);
        bio_put(b2);
    }
}

// A GFP_HIGHUSER page has no kernel address, so page_address is null. fill_page, the disk's write
// and page_bytes must all go through kmap.
TEST_F(BlockLayer, HighPagesAreReachedThroughKmapOnly)
{
    ksim::disk *d = make_disk(ksim::disk_config{});
    struct block_device *bdev = open(ksim::disk_dev(d));
    struct page *p = page(GFP_HIGHUSER);
    ASSERT_EQ(page_address(p), nullptr);
    vzt_test::fill_page(p, 42);
    end_record rec;
    struct bio *bio = page_bio(bdev, 24, p, &rec, WRITE);
    generic_make_request(bio);
    wait_for_completion(&rec.done);
    std::vector<unsigned char> on_disk(PAGE_SIZE);
    ksim::disk_read(d, 24, on_disk.data(), on_disk.size());
    EXPECT_EQ(on_disk, vzt_test::page_bytes(p));
    bio_put(bio);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
// Every call of a bio's completion, with what the bio said at that moment.
struct piece_calls {
    struct piece {
        // bytes_done, size_left, sector and idx are the call's bytes_done argument and the bio's
        // bi_size, bi_sector and bi_idx at that moment.
        unsigned int bytes_done;
        unsigned int size_left;
        sector_t sector;
        unsigned short idx;
        bool in_irq;
        bool done_data_there; // every vector ended so far holds the disk's bytes
    };
    std::vector<piece> calls; // only the completion's task appends, one call at a time
    // Filled by multi_page_read from the disk before submission, one page of bytes per vector.
    std::vector<std::vector<unsigned char>> expected; // per vector
    struct completion done;
    piece_calls() { init_completion(&done); }
};

int record_piece(struct bio *bio, unsigned int bytes_done, int)
{
    auto *r = static_cast<piece_calls *>(bio->bi_private);
    // While bytes remain, vectors 0 to bi_idx are done. The test requires bi_idx to still name the
    // vector just ended. Once bi_size is 0, all bi_vcnt vectors are.
    unsigned ended = bio->bi_size ? bio->bi_idx + 1 : bio->bi_vcnt;
    bool there = true;
    for (unsigned i = 0; i < ended; ++i) {
        // kmap_atomic is used because the call may run in interrupt context.
        auto *p = static_cast<unsigned char *>(kmap_atomic(bio->bi_io_vec[i].bv_page, KM_USER0));
        there = there && std::equal(r->expected[i].begin(), r->expected[i].end(), p);
        kunmap_atomic(p, KM_USER0);
    }
    r->calls.push_back(
        {bytes_done, bio->bi_size, bio->bi_sector, bio->bi_idx, in_interrupt() != 0, there});
    if (!bio->bi_size)
        complete(&r->done);
    // Returning 1 while bytes remain follows the old convention that the bio is not finished yet.
    // complete() fires only on the last call.
    return bio->bi_size ? 1 : 0;
}

// A read of pages pages at sector whose completion calls go to calls.
struct bio *multi_page_read(struct block_device *bdev, ksim::disk *d, sector_t sector,
                            std::vector<struct page *> pages, piece_calls *calls)
{
    // Each page covers 8 sectors, so vector i's expected bytes come from disk sector sector + 8 *
    // i.
    struct bio *bio = bio_alloc(GFP_NOIO, static_cast<int>(pages.size()));
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_end_io = record_piece;
    bio->bi_private = calls;
    for (size_t i = 0; i < pages.size(); ++i) {
        bio->bi_io_vec[i] = {pages[i], PAGE_SIZE, 0};
        std::vector<unsigned char> bytes(PAGE_SIZE);
        ksim::disk_read(d, sector + 8 * i, bytes.data(), bytes.size());
        calls->expected.push_back(bytes);
    }
    bio->bi_vcnt = static_cast<unsigned short>(pages.size());
    bio->bi_size = static_cast<unsigned int>(pages.size() * PAGE_SIZE);
    return bio;
}

TEST_F(BlockLayer, OlderGenerationsMayEndABioInSeveralCalls)
{
    ksim::disk_config cfg;
    cfg.completion = ksim::completion_mode::irq;
    // Every multi-vector bio that succeeds ends in pieces, one call per vector.
    cfg.partial_completions_every = 1;
    ksim::disk *d = make_disk(cfg);
    // i / 512 shifts the pattern per sector, so a page read from the wrong sector would not match.
    std::vector<unsigned char> contents(64 * 512);
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<unsigned char>(i * 11 + i / 512);
    ksim::disk_write(d, 0, contents.data(), contents.size());
    struct block_device *bdev = open(ksim::disk_dev(d));

    piece_calls calls;
    struct bio *bio = multi_page_read(bdev, d, 16, {page(), page(), page(), page()}, &calls);
    generic_make_request(bio);
    wait_for_completion(&calls.done);
    ksim::disk_wait_idle(d);
    ASSERT_EQ(calls.calls.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto &c = calls.calls[i];
        // For a read of four pages at sector 16, call i leaves (3 - i) pages. Call 0 reports 12288
        // bytes left at sector 24, and call 3 reports 0 bytes left at sector 48.
        EXPECT_EQ(c.bytes_done, PAGE_SIZE) << "each call ends the bytes it did";
        EXPECT_EQ(c.size_left, (3 - i) * PAGE_SIZE);
        EXPECT_EQ(c.sector, 16 + 8 * (i + 1));
        EXPECT_TRUE(c.in_irq);
        EXPECT_TRUE(c.done_data_there) << "a call came before the data it reports";
        if (i < 3) {
            // The last call's bi_idx is not checked.
            EXPECT_EQ(c.idx, i) << "bi_idx steps past a vector after its call";
        }
    }
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(bio->bi_io_vec[i].bv_len, PAGE_SIZE) << "the vectors stay as they were";
    bio_put(bio);
}

// Only successful bios of more than one vector are counted. The odd-numbered ones end whole and
// the even-numbered ones end in one call per vector. A one-vector bio always ends whole.
TEST_F(BlockLayer, PartialCompletionsComeForEveryNthMultiVectorBioThatSucceeds)
{
    ksim::disk_config cfg;
    cfg.partial_completions_every = 2;
    ksim::disk *d = make_disk(cfg);
    struct block_device *bdev = open(ksim::disk_dev(d));
    // The bio at 992 covers sectors 992 to 1015 and overlaps 1000 to 1007. It fails, ends whole,
    // and is not counted, so the bio at 1100 is the fifth.
    ksim::disk_fail_range(d, 1000, 8);
    struct {
        sector_t sector;
        size_t pages;
        size_t calls;
    } cases[] = {
        {0, 2, 1},    // first multi-vector bio: whole
        {16, 2, 2},   // second: in pieces
        {32, 1, 1},   // one vector: always whole
        {40, 3, 1},   // third
        {56, 3, 3},   // fourth
        {992, 3, 1},  // fails: ended whole, with the error, and not counted
        {1100, 2, 1}, // fifth
        {1200, 2, 2}, // sixth
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sector);
        piece_calls calls;
        std::vector<struct page *> pages;
        for (size_t i = 0; i < c.pages; ++i)
            pages.push_back(page());
        struct bio *bio = multi_page_read(bdev, d, c.sector, pages, &calls);
        generic_make_request(bio);
        wait_for_completion(&calls.done);
        EXPECT_EQ(calls.calls.size(), c.calls);
        EXPECT_EQ(calls.calls.back().size_left, 0u);
        bio_put(bio);
    }
}
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
// A limit of 0 leaves the queue's default. expected_pages is how many whole pages bio_add_pc_page
// takes before its first refusal.
struct fill_limit_case {
    const char *name;
    unsigned max_hw_sectors;
    unsigned short max_phys_segments;
    unsigned short max_hw_segments;
    int nr_vecs;
    unsigned expected_pages;
};

class BioFillLimits : public BlockLayer, public ::testing::WithParamInterface<fill_limit_case>
{
};

TEST_P(BioFillLimits, PcPageIsRefusedAtTheQueueLimit)
{
    const fill_limit_case &c = GetParam();
    ksim::disk_config cfg;
    cfg.max_hw_sectors = c.max_hw_sectors;
    cfg.max_phys_segments = c.max_phys_segments;
    cfg.max_hw_segments = c.max_hw_segments;
    ksim::disk *d = make_disk(cfg);
    struct request_queue *q = ksim::disk_queue(d);
    struct bio *bio = bio_alloc(GFP_NOIO, c.nr_vecs);
    unsigned taken = 0;
    // Adds up to 40 pages and stops at the first refusal, which returns 0. Any other value than a
    // full page fails the case.
    for (int i = 0; i < 40; ++i) {
        struct page *p = page(GFP_NOIO);
        int ret = bio_add_pc_page(q, bio, p, PAGE_SIZE, 0);
        if (ret == 0)
            break;
        ASSERT_EQ(ret, static_cast<int>(PAGE_SIZE));
        ++taken;
    }
    EXPECT_EQ(taken, c.expected_pages);
    EXPECT_EQ(bio->bi_vcnt, c.expected_pages);
    EXPECT_EQ(bio->bi_size, c.expected_pages * PAGE_SIZE) << "a refused page is not taken";
    bio_put(bio);
}

// 64 sectors is 8 pages. 60 sectors fits 7, because an eighth would need 64. Three and five
// segments, or a vector array of 4, cap the count at that number. The default 255 sectors fits 31
// pages, since 32 would need 256.
INSTANTIATE_TEST_SUITE_P(Limits, BioFillLimits,
                         ::testing::Values(fill_limit_case{"HwSectors32K", 64, 0, 0, 256, 8},
                                           fill_limit_case{"HwSectorsNotPageMultiple", 60, 0, 0,
                                                           256, 7},
                                           fill_limit_case{"PhysSegments", 0, 3, 0, 256, 3},
                                           fill_limit_case{"HwSegments", 0, 0, 5, 256, 5},
                                           fill_limit_case{"VectorArray", 0, 0, 0, 4, 4},
                                           fill_limit_case{"Defaults255Sectors", 0, 0, 0, 256, 31}),
                         [](const auto &info) { return std::string(info.param.name); });

#endif

// bio_add_page follows max_sectors: 16 sectors is 2 pages. bio_add_pc_page follows the queue's
// hardware limit of 128 sectors, so it still takes a third page.
TEST_F(BlockLayer, BioAddPageUsesMaxSectorsOfTheBdevQueue)
{
    ksim::disk_config cfg;
    cfg.max_sectors = 16;
    cfg.max_hw_sectors = 128;
    ksim::disk *d = make_disk(cfg);
    struct bio *bio = bio_alloc(GFP_NOIO, 16);
    bio->bi_bdev = open(ksim::disk_dev(d));
    EXPECT_EQ(bio_add_page(bio, page(GFP_NOIO), PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
    EXPECT_EQ(bio_add_page(bio, page(GFP_NOIO), PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
    EXPECT_EQ(bio_add_page(bio, page(GFP_NOIO), PAGE_SIZE, 0), 0);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
    EXPECT_EQ(bio_add_pc_page(ksim::disk_queue(d), bio, page(GFP_NOIO), PAGE_SIZE, 0),
              static_cast<int>(PAGE_SIZE));
#endif
    bio_put(bio);
}

TEST_F(BlockLayer, QueueDefaultsOfBlkQueueMakeRequest)
{
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    EXPECT_EQ(q->queue_lock, nullptr);
    // The queue has no lock before or after being made a make_request queue. Widening the bounce
    // limit to BLK_BOUNCE_ANY must raise bounce_pfn above the default.
    blk_queue_make_request(q, ksim::disk_make_request);
    EXPECT_EQ(q->hardsect_size, 512);
    EXPECT_EQ(q->max_sectors, 255u);
    EXPECT_EQ(q->max_hw_sectors, 255u);
    EXPECT_EQ(q->max_phys_segments, 128);
    EXPECT_EQ(q->max_hw_segments, 128);
    EXPECT_EQ(q->max_segment_size, 65536u);
    EXPECT_EQ(q->dma_alignment, 511u);
    EXPECT_EQ(q->seg_boundary_mask, 0u);
    unsigned long high = q->bounce_pfn;
    blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
    EXPECT_GT(q->bounce_pfn, high);
    blk_cleanup_queue(q);
}

// bio_split.
struct split_fixture {
    end_record master_rec;
    // A mempool of two kmalloc'd elements, each the size of a bio_pair, as bio_split takes its
    // pairs from it.
    mempool_t *pool = mempool_create(2, mempool_kmalloc, mempool_kfree,
                                     reinterpret_cast<void *>(sizeof(struct bio_pair)));
    struct page *pg = alloc_page(GFP_KERNEL);
    struct bio *master = bio_alloc(GFP_NOIO, 1);
    // The master is one 4096-byte write at sector 100, whose completion is recorded in master_rec.
    split_fixture()
    {
        master->bi_sector = 100;
        master->bi_io_vec[0] = {pg, 4096, 0};
        master->bi_vcnt = 1;
        master->bi_size = 4096;
        master->bi_rw = WRITE;
        master->bi_end_io = record_end;
        master->bi_private = &master_rec;
    }
    ~split_fixture()
    {
        bio_put(master);
        __free_page(pg);
        mempool_destroy(pool);
    }
};

TEST_F(BlockLayer, BioSplitMakesTwoHalvesOfOneVector)
{
    split_fixture f;
    // Splitting 3 sectors into the master gives bio1 at sector 100 with 1536 bytes, and bio2 at
    // sector 103 with 2560 bytes from offset 1536 of the same page. cnt starts at 3: one for each
    // half and one for the release.
    struct bio_pair *bp = bio_split(f.master, f.pool, 3);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(atomic_read(&bp->cnt), 3);
    EXPECT_EQ(bp->bio1.bi_sector, 100u);
    EXPECT_EQ(bp->bio1.bi_size, 3u * 512);
    EXPECT_EQ(bp->bio2.bi_sector, 103u);
    EXPECT_EQ(bp->bio2.bi_size, 4096u - 3 * 512);
    EXPECT_EQ(bp->bio1.bi_io_vec, &bp->bv1);
    EXPECT_EQ(bp->bio2.bi_io_vec, &bp->bv2);
    EXPECT_EQ(bp->bv1.bv_page, f.pg);
    EXPECT_EQ(bp->bv1.bv_offset, 0u);
    EXPECT_EQ(bp->bv1.bv_len, 3u * 512);
    EXPECT_EQ(bp->bv2.bv_page, f.pg);
    EXPECT_EQ(bp->bv2.bv_offset, 3u * 512);
    EXPECT_EQ(bp->bv2.bv_len, 4096u - 3 * 512);
    EXPECT_EQ(bp->bio1.bi_max_vecs, 1u);
    EXPECT_EQ(bp->bio2.bi_rw, static_cast<unsigned long>(WRITE));
    EXPECT_EQ(bp->bio1.bi_private, f.master);
    EXPECT_EQ(bp->bio2.bi_private, f.pool);
    // Both halves end and the pair is released. Only then does the master end, once and without
    // error.
    end_whole(&bp->bio1, 0);
    end_whole(&bp->bio2, 0);
    bio_pair_release(bp);
    EXPECT_EQ(f.master_rec.calls, 1);
    EXPECT_EQ(f.master_rec.error, 0);
}

// The master ends once, after the last of the three references, with a half's error.
TEST_F(BlockLayer, BioSplitEndsTheMasterAfterBothHalvesAndTheRelease)
{
    // Three orders of the same three steps. In each, the master stays open until the last step,
    // ends once, takes -EIO from the second half, and loses BIO_UPTODATE.
    enum step { half1, half2, release };
    const std::vector<std::vector<step>> orders = {
        {release, half1, half2}, {half1, release, half2}, {half2, half1, release}};
    for (const auto &order : orders) {
        split_fixture f;
        struct bio_pair *bp = bio_split(f.master, f.pool, 4);
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(f.master_rec.calls, 0) << "ended before step " << i;
            if (order[i] == half1)
                end_whole(&bp->bio1, 0);
            else if (order[i] == half2)
                end_whole(&bp->bio2, -EIO);
            else
                bio_pair_release(bp);
        }
        EXPECT_EQ(f.master_rec.calls, 1);
        EXPECT_EQ(f.master_rec.error, -EIO);
        EXPECT_FALSE(bio_flagged(f.master, BIO_UPTODATE));
    }
}

// A master whose bi_idx has moved past its first vector aborts the split with a message naming
// bi_idx.
TEST_F(BlockLayerDeathTest, BioSplitRefusesSeveralVectorsOrAnAdvancedIndex)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            split_fixture f;
            f.master->bi_idx = 1;
            bio_split(f.master, f.pool, 1);
        },
        "bi_idx");
}

// The halves live inside the bio_pair and were not allocated by bio_alloc, so putting either one
// aborts.
TEST_F(BlockLayerDeathTest, BioPutOfABioThatBioAllocDidNotGiveAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int half : {1, 2})
        EXPECT_DEATH(
            {
                split_fixture f;
                struct bio_pair *bp = bio_split(f.master, f.pool, 4);
                bio_put(half == 1 ? &bp->bio1 : &bp->bio2);
            },
            "bio_put of a bio that bio_alloc did not give");
}

// A fresh bio starts up to date. With the flag cleared, an end reported as 0 reaches the
// completion as -EIO.
TEST_F(BlockLayer, BioEndioTurnsAClearedUptodateFlagIntoAnError)
{
    end_record rec;
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));
    bio->bi_end_io = record_end;
    bio->bi_private = &rec;
    clear_bit(BIO_UPTODATE, &bio->bi_flags);
    end_whole(bio, 0);
    EXPECT_EQ(rec.error, -EIO);
    bio_put(bio);
}

// More than BIO_MAX_PAGES vectors is refused. fail_next makes exactly the next allocation fail and
// the one after succeed. A fresh bio holds one reference, so the bio is freed only by the put that
// drops the last one.
TEST_F(BlockLayer, BioAllocLimitsAndInjectedFailure)
{
    EXPECT_EQ(bio_alloc(GFP_NOIO, BIO_MAX_PAGES + 1), nullptr);
    ksim::fail_next(ksim::fault_kind::bio);
    EXPECT_EQ(bio_alloc(GFP_NOIO, 256), nullptr);
    struct bio *bio = bio_alloc(GFP_NOIO, 256);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->bi_max_vecs, 256u);
    EXPECT_EQ(atomic_read(&bio->bi_cnt), 1);
    EXPECT_EQ(bio->bi_vcnt, 0);
    EXPECT_EQ(bio->bi_size, 0u);
    EXPECT_EQ(bio->bi_next, nullptr);
    long live = ksim::bios_live();
    bio_get(bio);
    bio_put(bio);
    EXPECT_EQ(ksim::bios_live(), live) << "a second reference keeps the bio";
    bio_put(bio);
    EXPECT_EQ(ksim::bios_live(), live - 1);
}

struct rejected_case {
    const char *name;
    sector_t sector;
    unsigned max_hw_sectors;
    const char *log_line;
};

class RejectedBios : public BlockLayer, public ::testing::WithParamInterface<rejected_case>
{
};

// Both bios end with -EIO before the driver sees them. In BeyondPartitionEnd, sectors 60 to 67
// pass the 64-sector partition. In TooBig, a page's 8 sectors exceed max_hw_sectors of 4. Each
// case logs its own line.
TEST_P(RejectedBios, EndWithEioBeforeTheDriver)
{
    ksim::disk_config cfg = partitioned(63, 64);
    cfg.max_hw_sectors = GetParam().max_hw_sectors;
    ksim::disk *d = make_disk(cfg);
    struct block_device *part = open(ksim::disk_dev(d, 1));
    ksim::clear_log();
    end_record rec;
    struct bio *bio = page_bio(part, GetParam().sector, page(), &rec);
    generic_make_request(bio);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.error, -EIO);
    EXPECT_EQ(ksim::disk_bios_received(d), 0u);
    EXPECT_TRUE(ksim::log_contains(GetParam().log_line)) << ksim::log_text();
    bio_put(bio);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RejectedBios,
    ::testing::Values(rejected_case{"BeyondPartitionEnd", 60, 255,
                                    "<4>attempt to access beyond end of device"},
                      rejected_case{"TooBig", 0, 4, "<3>bio too big device (8,1) (8 > 4)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A disk made without a request queue ends every bio with -EIO.
TEST_F(BlockLayer, DiskWithoutQueueFailsItsBios)
{
    ksim::disk_config cfg;
    cfg.queue = false;
    ksim::disk *d = make_disk(cfg);
    struct block_device *bdev = open(ksim::disk_dev(d));
    end_record rec;
    struct bio *bio = page_bio(bdev, 0, page(), &rec);
    generic_make_request(bio);
    EXPECT_EQ(rec.error, -EIO);
    bio_put(bio);
}

TEST_F(BlockLayer, FaultRangeFailsOnlyTheBiosThatTouchIt)
{
    ksim::disk_config cfg;
    cfg.completion = ksim::completion_mode::irq;
    ksim::disk *d = make_disk(cfg);
    struct block_device *bdev = open(ksim::disk_dev(d));
    // Only sector 20 fails. The bio at 16 covers 16 to 23 and fails, while 8 to 15 and 24 to 31
    // succeed.
    ksim::disk_fail_range(d, 20, 1);
    end_record before, hit, after;
    struct bio *bios[] = {page_bio(bdev, 8, page(), &before), page_bio(bdev, 16, page(), &hit),
                          page_bio(bdev, 24, page(), &after)};
    for (struct bio *bio : bios)
        generic_make_request(bio);
    for (end_record *rec : {&before, &hit, &after})
        wait_for_completion(&rec->done);
    EXPECT_EQ(before.error, 0);
    EXPECT_EQ(hit.error, -EIO);
    EXPECT_FALSE(bio_flagged(bios[1], BIO_UPTODATE));
    EXPECT_EQ(after.error, 0);
    ksim::disk_wait_idle(d);
    for (struct bio *bio : bios)
        bio_put(bio);
}

// submit_bio counts pgpgin in 512-byte sectors, so one page read adds 8 and pgpgout is untouched.
// count_vm_events (mod_page_state before 2.6.18) then adds 5 to the same figure, making 13.
TEST_F(BlockLayer, SubmitBioCountsPageIn)
{
    ksim::disk *d = make_disk(ksim::disk_config{});
    struct block_device *bdev = open(ksim::disk_dev(d));
    unsigned long in = ksim::vm_pgpgin(), out = ksim::vm_pgpgout();
    end_record rec;
    struct bio *bio = page_bio(bdev, 0, page(), &rec);
    submit_bio(READ, bio);
    EXPECT_EQ(ksim::vm_pgpgin(), in + 8);
    EXPECT_EQ(ksim::vm_pgpgout(), out);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
    count_vm_events(PGPGIN, 5);
#else
    mod_page_state(pgpgin, 5);
#endif
    EXPECT_EQ(ksim::vm_pgpgin(), in + 13);
    bio_put(bio);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 11)
// 2.6.10's form: the counters are each CPU's own page_states, raised with interrupts off; tasks
// on every CPU at once lose no update, and the harness's figure is the sum over the CPUs.
TEST_F(BlockLayer, PageStatesArePerCpuAndRaisedWithInterruptsOff)
{
    unsigned long in = ksim::vm_pgpgin();
    int cpu = smp_processor_id();
    unsigned long mine = per_cpu(page_states, cpu).pgpgin;
    unsigned long outer, inner;
    // Interrupts are saved twice. The inner restore leaves them off because the outer save still
    // holds, so the task stays atomic until the outer restore.
    local_irq_save(outer);
    EXPECT_TRUE(in_atomic()) << "a task with interrupts off may not sleep";
    local_irq_save(inner);
    __get_cpu_var(page_states).pgpgin += 3;
    local_irq_restore(inner);
    EXPECT_TRUE(in_atomic()) << "the inner restore turned interrupts on";
    local_irq_restore(outer);
    EXPECT_FALSE(in_atomic());
    EXPECT_EQ(per_cpu(page_states, cpu).pgpgin, mine + 3);
    EXPECT_EQ(ksim::vm_pgpgin(), in + 3);

    constexpr int rounds = 5000;
    // 2 × NR_CPUS tasks each add 5000. No update may be lost, so the sum is exactly 2 × NR_CPUS ×
    // 5000 more than before, plus the 3 added above.
    vzt_test::run_concurrently(2 * NR_CPUS, [](int) {
        for (int r = 0; r < rounds; ++r)
            mod_page_state(pgpgin, 1);
    });
    EXPECT_EQ(ksim::vm_pgpgin(), in + 3 + 2 * NR_CPUS * rounds);
}
#endif

// A major takes one name. A second registration gets -EBUSY until unregister. The injected fault,
// filtered to "121", makes one registration fail with -EBUSY and the next succeed.
TEST_F(BlockLayer, BlockMajorIsRegisteredOnce)
{
    std::string name;
    ASSERT_FALSE(ksim::blkdev_registered(121));
    EXPECT_EQ(register_blkdev(121, "clone"), 0);
    EXPECT_EQ(register_blkdev(121, "other"), -EBUSY);
    EXPECT_TRUE(ksim::blkdev_registered(121, &name));
    EXPECT_EQ(name, "clone");
    unregister_blkdev(121, "clone");
    EXPECT_FALSE(ksim::blkdev_registered(121));
    ksim::fail_next(ksim::fault_kind::register_blkdev, 1, "121");
    EXPECT_EQ(register_blkdev(121, "clone"), -EBUSY);
    EXPECT_EQ(register_blkdev(121, "clone"), 0);
    unregister_blkdev(121, "clone");
}

// After del_gendisk and the queue's cleanup, new opens of the numbers are refused. The opener
// still sees its disk and queue until it closes.
TEST_F(BlockLayer, DeletedDiskRefusesNewOpensAndKeepsOldOpeners)
{
    struct gendisk *disk = add_own_disk(121, 300, ksim::disk_make_request, 8);
    struct request_queue *q = disk->queue;
    struct block_device *bdev = ksim::open_bdev(MKDEV(121, 300));
    ASSERT_NE(bdev, nullptr);
    remove_own_disk(disk);
    EXPECT_EQ(ksim::open_bdev(MKDEV(121, 300)), nullptr);
    EXPECT_EQ(bdev->bd_disk, disk) << "an opener keeps its disk";
    EXPECT_EQ(bdev->bd_disk->queue, q);
    ksim::close_bdev(bdev);
    EXPECT_EQ(bdev->bd_disk, nullptr);
}

// A disk pulled while a partition of it is open: its requests fail, its opener keeps it, and it
// goes with the last close.
TEST_F(BlockLayer, RemovedDiskFailsItsRequestsAndGoesWithItsLastOpener)
{
    // destroy_disk with partition 1 open clears GENHD_FL_UP but keeps the gendisk alive. A bio at
    // partition sector 10 fails at disk sector 73 (63 + 10), as the log line shows.
    ksim::disk *d = ksim::create_disk(partitioned(63));
    struct gendisk *disk = ksim::disk_gendisk(d);
    struct block_device *part = open_by_devnum(ksim::disk_dev(d, 1), FMODE_READ);
    ASSERT_FALSE(IS_ERR(part));
    const long disks = ksim::gendisks_live();
    ksim::clear_log();
    ksim::destroy_disk(d);

    EXPECT_EQ(READ_ONCE(disk->flags) & GENHD_FL_UP, 0);
    EXPECT_EQ(part->bd_disk, disk) << "the opener keeps its disk";
    EXPECT_EQ(ksim::gendisks_live(), disks);
    end_record rec;
    struct bio *bio = page_bio(part, 10, page(), &rec);
    generic_make_request(bio);
    EXPECT_EQ(rec.error, -EIO);
    EXPECT_TRUE(ksim::log_contains("<3>end_request: I/O error, dev sda, sector 73"))
        << ksim::log_text();
    bio_put(bio);
    EXPECT_EQ(open_by_devnum(ksim::disk_dev(d, 1), FMODE_READ), ERR_PTR(-ENXIO))
        << "a removed disk opens no more";

    // blkdev_put is the last close, and it frees the removed gendisk.
    EXPECT_EQ(blkdev_put(part), 0);
    EXPECT_EQ(part->bd_disk, nullptr);
    EXPECT_EQ(ksim::gendisks_live(), disks - 1) << "the last close frees the disk";
}

// A block device stays on the disk it was opened on while it is open: a new disk under the same
// numbers is reached only once every opener of the removed one has closed it.
TEST_F(BlockLayer, NumbersOfAnOpenRemovedDiskOpenItEvenWhenANewDiskHasThem)
{
    ksim::disk *old_disk = ksim::create_disk(partitioned(63));
    struct gendisk *removed = ksim::disk_gendisk(old_disk);
    const dev_t dev = ksim::disk_dev(old_disk, 1);
    struct block_device *held = open_by_devnum(dev, FMODE_READ);
    ASSERT_FALSE(IS_ERR(held));
    // A new disk comes up under the same numbers while the old partition is still held. Opening
    // the number returns the held bdev on the removed disk, whose bios fail without reaching the
    // new one.
    ksim::destroy_disk(old_disk);
    ksim::disk *d = make_disk(partitioned(63));

    struct block_device *again = ksim::open_bdev(dev);
    ASSERT_EQ(again, held);
    EXPECT_EQ(again->bd_disk, removed);
    end_record rec;
    struct bio *bio = page_bio(again, 0, page(), &rec);
    generic_make_request(bio);
    EXPECT_EQ(rec.error, -EIO);
    bio_put(bio);
    EXPECT_EQ(ksim::disk_bios_received(d), 0u) << "the new disk was reached";
    ksim::close_bdev(again);
    blkdev_put(held);

    // With every opener of the removed disk closed, the same number reaches the new disk.
    struct block_device *fresh = open(dev);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->bd_disk, ksim::disk_gendisk(d));
}

TEST_F(BlockLayer, OpenByDevnumHoldsAReferenceUntilBlkdevPut)
{
    ksim::disk *d = make_disk(partitioned(63));
    // open_by_devnum adds exactly one bdev reference and blkdev_put drops it. The missing third
    // partition and an injected bdget failure return ERR_PTR values and leave the count unchanged.
    const long references = ksim::bdev_references();
    struct block_device *part = open_by_devnum(ksim::disk_dev(d, 1), FMODE_READ);
    ASSERT_FALSE(IS_ERR(part));
    EXPECT_EQ(part->bd_disk, ksim::disk_gendisk(d));
    EXPECT_EQ(ksim::bdev_references(), references + 1);
    EXPECT_EQ(blkdev_put(part), 0);
    EXPECT_EQ(ksim::bdev_references(), references);
    EXPECT_EQ(part->bd_disk, nullptr);

    EXPECT_EQ(open_by_devnum(ksim::disk_dev(d, 3), FMODE_READ), ERR_PTR(-ENXIO));
    ksim::fail_next(ksim::fault_kind::bdget);
    EXPECT_EQ(open_by_devnum(ksim::disk_dev(d, 1), FMODE_READ), ERR_PTR(-ENOMEM));
    EXPECT_EQ(ksim::bdev_references(), references);
}

// get_disk keeps the gendisk, not its numbers: the disk outlives its removal until put_disk.
TEST_F(BlockLayer, GetDiskKeepsARemovedDiskUntilPutDisk)
{
    ksim::disk *d = ksim::create_disk(partitioned(63));
    struct gendisk *disk = ksim::disk_gendisk(d);
    const long disks = ksim::gendisks_live();
    ASSERT_NE(get_disk(disk), nullptr);
    ksim::destroy_disk(d);
    EXPECT_EQ(ksim::gendisks_live(), disks);
    EXPECT_EQ(READ_ONCE(disk->flags) & GENHD_FL_UP, 0);
    // The owner is read before put_disk, since the disk may be freed by it. module_put then drops
    // the module reference that get_disk takes along with the disk.
    struct module *owner = disk->fops ? disk->fops->owner : nullptr;
    put_disk(disk);
    module_put(owner);
    EXPECT_EQ(ksim::gendisks_live(), disks - 1);
}

TEST_F(BlockLayer, NodeIoRoundTripsThroughBiosWithinTheQueueLimits)
{
    struct io_case {
        unsigned hardsect;
        unsigned max_sectors;
    };
    // Two cases: 512-byte sectors with 16-sector requests, and 4096-byte sectors with 64-sector
    // requests. first_minor differs, so the nodes are 8:1 and 8:17.
    for (io_case c : {io_case{512, 16}, io_case{4096, 64}}) {
        ksim::disk_config cfg = partitioned(64, 1024);
        cfg.hardsect = c.hardsect;
        cfg.max_sectors = c.max_sectors;
        cfg.max_hw_sectors = c.max_sectors;
        cfg.first_minor = c.hardsect == 512 ? 0 : 16;
        cfg.completion = ksim::completion_mode::irq;
        ksim::disk *d = make_disk(cfg);
        std::string node = "/dev/blk-test" + std::to_string(c.hardsect);
        ASSERT_EQ(ksim::mknod(node, ksim::node_type::blk, 8, cfg.first_minor + 1), 0);
        int fd = ksim::sys_open(node);
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> data(65536);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 13 + c.hardsect);
        ksim::disk_clear_received(d);
        EXPECT_EQ(ksim::sys_pwrite(fd, data.data(), data.size(), 8192), 65536);
        for (const auto &s : ksim::disk_received(d))
            EXPECT_LE(s.size, c.max_sectors * 512u);
        // 64 KiB split into requests of at most 8 KiB is at least 8 bios, and into requests of at
        // most 32 KiB is at least 2.
        EXPECT_GE(ksim::disk_received(d).size(), 65536u / (c.max_sectors * 512u));

        std::vector<unsigned char> on_disk(data.size());
        // Byte 8192 of a partition starting at sector 64 is disk sector 80.
        ksim::disk_read(d, 64 + 16, on_disk.data(), on_disk.size());
        EXPECT_EQ(on_disk, data) << "written at the partition's start + 8192";
        std::vector<unsigned char> back(data.size());
        EXPECT_EQ(ksim::sys_pread(fd, back.data(), back.size(), 8192), 65536);
        EXPECT_EQ(back, data);
        // A 100-byte read through the block node is not sector-aligned and is refused with EINVAL.
        EXPECT_EQ(ksim::sys_pread(fd, back.data(), 100, 0), -1) << "unaligned";
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ksim::sys_close(fd), 0);
        EXPECT_EQ(ksim::unlink_node(node), 0);
    }
}

// An image-backed disk keeps its bytes in the file after destroy_disk, at the sector's byte offset
// (3 × 512).
TEST_F(BlockLayer, ImageBackedDiskKeepsItsBytesInTheFile)
{
    std::string path = ::testing::TempDir() + "ksim-disk-image.img";
    std::remove(path.c_str());
    ksim::disk_config cfg;
    cfg.image = path;
    cfg.sectors = 64;
    ksim::disk *d = ksim::create_disk(cfg);
    ASSERT_NE(d, nullptr);
    std::vector<unsigned char> data(512, 0x5c);
    ksim::disk_write(d, 3, data.data(), data.size());
    ksim::destroy_disk(d);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> back(512);
    ASSERT_EQ(fseek(f, 3 * 512, SEEK_SET), 0);
    ASSERT_EQ(fread(back.data(), 1, back.size(), f), back.size());
    fclose(f);
    EXPECT_EQ(back, data);
    std::remove(path.c_str());
}

// A file-size limit on the process for the length of a test: writes of the image file past it
// fail with EFBIG (SIGXFSZ ignored), as they would on a host filesystem that refuses them.
class file_size_limit
{
  public:
    // Ignoring SIGXFSZ makes writes past the limit fail with EFBIG instead of ending the process.
    // set() tells whether the limit took effect. The destructor restores the limit and the
    // handler, and copying is deleted so they are restored once.
    explicit file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;
    bool set() const { return set_; }

  private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool set_ = false;
};

struct medium_refusal {
    const char *what;
    unsigned long rw;
    ksim::completion_mode completion;
    // Only the reason, the text after the colon in disk_medium_failure, differs between writes and
    // reads.
    std::string reason; // how the disk tells the refusal, after "... at byte 16384 of IMAGE: "
};

// A disk whose image file refuses a transfer ends that bio with -EIO and says so in the kernel
// log, as a disk's failed request does; the process goes on, and so does the disk. A two-page
// bio whose second page is refused: the first page's bytes reach the medium (before 2.6.24 each
// page ends in a call of its own).
TEST_F(BlockLayer, ABioTheImageFileRefusesEndsWithAnIoError)
{
    const std::vector<medium_refusal> cases = {
        {"a write past a file-size limit", WRITE, ksim::completion_mode::irq, "File too large"},
        {"a write past a file-size limit", WRITE, ksim::completion_mode::inline_, "File too large"},
        {"a read past the end of a file cut short", READ, ksim::completion_mode::irq,
         "the file ends there"},
        {"a read past the end of a file cut short", READ, ksim::completion_mode::inline_,
         "the file ends there"},
    };
    // Sector 24 is byte 12288. The bio's second page starts at byte 16384, which is sector 32, so
    // the log names sector 32.
    constexpr sector_t first = 24; // byte 12288: its second page begins at byte 16384
    constexpr off_t refused_from = 16384;
    const std::string path =
        ::testing::TempDir() + "ksim-refusing-" + std::to_string(getpid()) + ".img";
    for (const medium_refusal &c : cases) {
        SCOPED_TRACE(std::string(c.what) +
                     (c.completion == ksim::completion_mode::irq ? ", irq" : ", inline"));
        std::remove(path.c_str());
        ksim::disk_config cfg;
        cfg.image = path;
        cfg.sectors = 64;
        cfg.completion = c.completion;
        cfg.partial_completions_every = 1;
        ksim::disk *d = ksim::create_disk(cfg);
        ASSERT_NE(d, nullptr);
        struct block_device *bdev = ksim::open_bdev(ksim::disk_dev(d));
        // A shared_ptr holding null with a custom deleter acts as a scope guard. Its deleter still
        // runs when the pointer goes, so the bdev, the disk and the file are released even when an
        // ASSERT returns early.
        std::shared_ptr<void> take_down(nullptr, [&](void *) {
            if (bdev)
                ksim::close_bdev(bdev);
            ksim::destroy_disk(d);
            std::remove(path.c_str());
        });
        ASSERT_NE(bdev, nullptr);
        ksim::clear_log();

        struct page *pages[2] = {page(), page()};
        for (struct page *p : pages) {
            memset(kmap(p), 0x6e, PAGE_SIZE);
            kunmap(p);
        }
        end_record rec;
        struct bio *bio = bio_alloc(GFP_NOIO, 2);
        bio->bi_bdev = bdev;
        bio->bi_sector = first;
        bio->bi_rw = c.rw;
        bio->bi_end_io = record_end;
        bio->bi_private = &rec;
        for (struct page *p : pages)
            EXPECT_EQ(bio_add_page(bio, p, PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
        {
            // The limit lives only for the submission and its completion, so the next bio and
            // later tests write freely.
            std::optional<file_size_limit> limit;
            if (c.rw == WRITE) {
                limit.emplace(refused_from);
                ASSERT_TRUE(limit->set());
            } else {
                // For reads, the file is cut short at the second page, so that page cannot be
                // read.
                ASSERT_EQ(truncate(path.c_str(), refused_from), 0);
            }
            generic_make_request(bio);
            wait_for_completion(&rec.done);
            ksim::disk_wait_idle(d);
        }
        EXPECT_EQ(rec.error, -EIO);
        // Even with partial completions every bio, the failing bio ends in one call with -EIO.
        EXPECT_EQ(rec.calls, 1);
        bio_put(bio);
        EXPECT_TRUE(ksim::log_contains("<3>end_request: I/O error, dev sda, sector 32"))
            << ksim::log_text();
        EXPECT_EQ(ksim::disk_medium_failure(d), std::string(c.rw == WRITE ? "write" : "read") +
                                                    " of 4096 bytes at byte 16384 of " + path +
                                                    ": " + c.reason);
        // The first page of the refused write reached the medium before the second page was
        // refused.
        if (c.rw == WRITE) {
            std::vector<unsigned char> written(PAGE_SIZE);
            ksim::disk_read(d, first, written.data(), written.size());
            EXPECT_EQ(written, std::vector<unsigned char>(PAGE_SIZE, 0x6e))
                << "the page before the refused one";
        }

        // The disk goes on: a page the file holds moves; the first refusal stays the one told.
        end_record again;
        // Sector 0 lies inside the file, so this bio succeeds in both directions. The recorded
        // failure still names byte 16384.
        struct bio *next = page_bio(bdev, 0, pages[0], &again, c.rw);
        generic_make_request(next);
        wait_for_completion(&again.done);
        ksim::disk_wait_idle(d);
        EXPECT_EQ(again.error, 0);
        bio_put(next);
        EXPECT_NE(ksim::disk_medium_failure(d).find(" at byte 16384 "), std::string::npos);
    }
}

// An image larger than 4 GiB (sparse): its size gives the capacity, and block I/O through the
// device node reaches bytes past 2 and 4 GiB of the file, on a 32-bit host too.
TEST_F(BlockLayer, ImageBackedDiskReachesPastTwoAndFourGiB)
{
    constexpr uint64_t GiB = 1ull << 30;
    // A sparse file of 4 GiB + 64 KiB. With sectors = 0, the capacity comes from the file's size:
    // image_bytes / 512.
    constexpr uint64_t image_bytes = 4 * GiB + 65536;
    std::string path = ::testing::TempDir() + "ksim-disk-large.img";
    std::remove(path.c_str());
    std::fclose(std::fopen(path.c_str(), "wb"));
    std::filesystem::resize_file(path, image_bytes);

    ksim::disk_config cfg;
    cfg.image = path;
    cfg.sectors = 0; // the image's size
    ksim::disk *d = ksim::create_disk(cfg);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(get_capacity(ksim::disk_gendisk(d)), image_bytes / 512);
    ASSERT_EQ(ksim::mknod("/dev/blk-large", ksim::node_type::blk, cfg.major, 0), 0);
    int fd = ksim::sys_open("/dev/blk-large");
    ASSERT_GE(fd, 0);
    // Each write crosses or touches a 2 or 4 GiB boundary of the file.
    const uint64_t positions[] = {2 * GiB - 4096, 4 * GiB - 4096, 4 * GiB + 8192};
    unsigned char seed = 1;
    for (uint64_t at : positions) {
        SCOPED_TRACE(at);
        std::vector<unsigned char> data(8192);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 7 + seed);
        ++seed;
        EXPECT_EQ(ksim::sys_pwrite(fd, data.data(), data.size(), static_cast<int64_t>(at)), 8192);
        std::vector<unsigned char> back(data.size());
        EXPECT_EQ(ksim::sys_pread(fd, back.data(), back.size(), static_cast<int64_t>(at)), 8192);
        EXPECT_EQ(back, data);
        std::vector<unsigned char> medium(data.size());
        ksim::disk_read(d, at / 512, medium.data(), medium.size());
        EXPECT_EQ(medium, data);
    }
    EXPECT_EQ(ksim::sys_close(fd), 0);
    EXPECT_EQ(ksim::unlink_node("/dev/blk-large"), 0);
    ksim::destroy_disk(d);

    // The bytes are where the file says, seen from outside.
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> host(8192);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(4 * GiB + 8192), SEEK_SET), 0);
    ASSERT_EQ(std::fread(host.data(), 1, host.size(), f), host.size());
    std::fclose(f);
    // The third write used seed 3, so byte i is i × 7 + 3. Byte 0 is 3, and byte 8191 is (8191 × 7
    // + 3) modulo 256.
    EXPECT_EQ(host[0], 3);
    EXPECT_EQ(host[8191], static_cast<unsigned char>(8191 * 7 + 3));
    // The writes stayed inside the file, so its size is still image_bytes.
    EXPECT_EQ(std::filesystem::file_size(path), image_bytes) << "the image did not grow";
    std::remove(path.c_str());
}

} // namespace
