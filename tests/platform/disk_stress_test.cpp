// Concurrent block I/O on a disk that completes in interrupt context after random delays: every
// writer's data must come back byte for byte, through device nodes and through raw bios.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/block_support.h"

#include <ksim/disk.h>
#include <ksim/syscalls.h>

#include <linux/blkdev.h>
#include <linux/highmem.h>

namespace
{

// Each writer owns a region of 64 KiB = 128 sectors, so 6 writers cover 768 sectors.
constexpr int writers = 6;
constexpr int rounds = 40;
constexpr size_t region = 64 * 1024; // bytes per writer

// Mixes writer, round and offset so that regions, rounds and bytes differ; the i >> 9 term changes
// every 512 bytes. For example, writer 1, round 0, i 512 gives (31 + 6656 + 1) mod 256 = 32.
unsigned char pattern(int writer, int round, size_t i)
{
    return static_cast<unsigned char>(writer * 31 + round * 7 + i * 13 + (i >> 9));
}

class DiskStress : public vzt_test::block_test
{
};

TEST_F(DiskStress, ConcurrentNodeIoWithIrqCompletionsKeepsEveryByte)
{
    ksim::disk_config cfg;
    // 768 data sectors plus 64, and the partition starts at sector 64, so it holds exactly the 768
    // sectors the writers address.
    cfg.sectors = writers * region / 512 + 64;
    cfg.partitions = {{64, writers * region / 512}};
    cfg.completion = ksim::completion_mode::irq;
    cfg.irq_threads = 3;
    cfg.max_delay_us = 200;
    cfg.max_sectors = cfg.max_hw_sectors = 24; // bios of 3 pages: many per request
    ksim::disk *d = ksim::create_disk(cfg);
    ASSERT_NE(d, nullptr);
    // Writer offsets begin at 0 through this node, while the final check reads the disk at 64 +
    // offset, so the offsets are taken relative to the partition.
    ASSERT_EQ(ksim::mknod("/dev/stress1", ksim::node_type::blk, 8, 1), 0);

    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w, &mismatches, &failures] {
            int fd = ksim::sys_open("/dev/stress1");
            if (fd < 0) {
                ++failures;
                return;
            }
            std::vector<unsigned char> out(region), in(region);
            for (int r = 0; r < rounds; ++r) {
                for (size_t i = 0; i < region; ++i)
                    out[i] = pattern(w, r, i);
                // Regions are disjoint, so no two writers touch the same bytes and each readback
                // must match its own writer's last write.
                int64_t at = static_cast<int64_t>(w * region);
                // A failed or short write skips the read, counting one failure for the round.
                if (ksim::sys_pwrite(fd, out.data(), region, at) != static_cast<ssize_t>(region) ||
                    ksim::sys_pread(fd, in.data(), region, at) != static_cast<ssize_t>(region))
                    ++failures;
                else if (in != out)
                    ++mismatches;
            }
            ksim::sys_close(fd);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);

    std::vector<unsigned char> on_disk(region);
    for (int w = 0; w < writers; ++w) {
        // Writer w's region starts at disk sector 64 + w * 128, for example 320 for writer 2, and
        // must hold round 39's pattern.
        ksim::disk_read(d, 64 + w * region / 512, on_disk.data(), region);
        for (size_t i = 0; i < region; ++i)
            if (on_disk[i] != pattern(w, rounds - 1, i)) {
                ADD_FAILURE() << "writer " << w << " byte " << i;
                // Only the first bad byte of each writer is reported.
                break;
            }
    }
    ksim::unlink_node("/dev/stress1");
    ksim::destroy_disk(d);
}

// Raw bios of high pages from several tasks at once; completions race with the submitters.
TEST_F(DiskStress, RawBiosCompleteOnceEachWithTheirData)
{
    ksim::disk_config cfg;
    cfg.completion = ksim::completion_mode::irq;
    cfg.irq_threads = 4;
    cfg.max_delay_us = 100;
    ksim::disk *d = ksim::create_disk(cfg);
    struct block_device *bdev = ksim::open_bdev(ksim::disk_dev(d));
    ASSERT_NE(bdev, nullptr);
    constexpr int per_thread = 64;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, bdev, &bad] {
            // Sized up front so that &recs[i], stored as bi_private, never moves while completions
            // are running.
            std::vector<vzt_test::end_record> recs(per_thread);
            std::vector<struct bio *> bios;
            std::vector<struct page *> pages;
            for (int i = 0; i < per_thread; ++i) {
                struct page *p = alloc_page(GFP_HIGHUSER);
                // Seed t * 64 + i equals the bio index n that the final check uses, which expects
                // byte i of bio n to be n + i * 7.
                vzt_test::fill_page(p, static_cast<unsigned char>(t * per_thread + i));
                struct bio *bio = bio_alloc(GFP_NOIO, 1);
                bio->bi_bdev = bdev;
                // Bios sit 8 sectors apart, one page of 4 KiB each, so no two of them overlap.
                bio->bi_sector = static_cast<sector_t>((t * per_thread + i) * 8);
                bio->bi_end_io = vzt_test::record_end;
                bio->bi_private = &recs[i];
                bio_add_page(bio, p, PAGE_SIZE, 0);
                submit_bio(WRITE, bio);
                bios.push_back(bio);
                pages.push_back(p);
            }
            for (int i = 0; i < per_thread; ++i) {
                wait_for_completion(&recs[i].done);
                // Each bio must complete without error and in interrupt context, as the irq
                // completion mode sets up.
                if (recs[i].error != 0 || !recs[i].in_irq)
                    ++bad;
                // Put only after its completion has been waited for, so the end_io callback never
                // runs on a freed bio.
                bio_put(bios[i]);
            }
            for (struct page *p : pages)
                __free_page(p);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
    // Waits until the disk is idle before reading back the whole 256-bio area.
    ksim::disk_wait_idle(d);
    std::vector<unsigned char> on_disk(PAGE_SIZE);
    for (int n = 0; n < 4 * per_thread; ++n) {
        ksim::disk_read(d, static_cast<sector_t>(n * 8), on_disk.data(), PAGE_SIZE);
        for (size_t i = 0; i < PAGE_SIZE; ++i)
            if (on_disk[i] != static_cast<unsigned char>(n + i * 7)) {
                ADD_FAILURE() << "bio " << n << " byte " << i;
                break;
            }
    }
    ksim::close_bdev(bdev);
    ksim::destroy_disk(d);
}

// Bios allocated, sent, completed and put on many tasks at once, without a lock in common: each
// one is counted out and back exactly once, and each write comes back through a read of its own.
TEST_F(DiskStress, BiosOnManyTasksAreCountedOnceAndKeepTheirData)
{
    constexpr int tasks_n = 8, rounds = 300;
    ksim::disk_config cfg;
    cfg.sectors = tasks_n * 8;
    ksim::disk *d = ksim::create_disk(cfg); // completes in the submitter: no thread in between
    struct block_device *bdev = ksim::open_bdev(ksim::disk_dev(d));
    ASSERT_NE(bdev, nullptr);
    // The live-bio count before the run; getting it back afterwards shows each bio was freed
    // exactly once.
    long live = ksim::bios_live();
    std::atomic<int> bad{0};
    vzt_test::run_concurrently(tasks_n, [&](int t) {
        struct page *out = alloc_page(GFP_HIGHUSER), *in = alloc_page(GFP_HIGHUSER);
        // rec lives on this lambda's stack, which is only sound because transfer waits for the
        // completion before returning.
        auto transfer = [&](struct page *p, int rw, bool extra_ref) {
            vzt_test::end_record rec;
            struct bio *bio = bio_alloc(GFP_NOIO, 1);
            bio->bi_bdev = bdev;
            bio->bi_sector = static_cast<sector_t>(t * 8);
            bio->bi_end_io = vzt_test::record_end;
            bio->bi_private = &rec;
            bio_add_page(bio, p, PAGE_SIZE, 0);
            // With the extra reference the bio must outlive its completion until both puts;
            // without it the single put frees it.
            if (extra_ref)
                bio_get(bio);
            submit_bio(rw, bio);
            wait_for_completion(&rec.done);
            if (rec.error)
                ++bad;
            if (extra_ref)
                bio_put(bio);
            bio_put(bio);
        };
        for (int r = 0; r < rounds; ++r) {
            vzt_test::fill_page(out, static_cast<unsigned char>(t * 37 + r));
            // Writes take the extra reference every third round and reads every fifth, so both
            // reference paths run alongside each other.
            transfer(out, WRITE, r % 3 == 0);
            transfer(in, READ, r % 5 == 0);
            // The pages come from GFP_HIGHUSER, so they are mapped with kmap before comparing and
            // unmapped afterwards.
            auto *a = static_cast<unsigned char *>(kmap(out));
            auto *b = static_cast<unsigned char *>(kmap(in));
            if (memcmp(a, b, PAGE_SIZE) != 0)
                ++bad;
            kunmap(in);
            kunmap(out);
        }
        __free_page(out);
        __free_page(in);
    });
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(ksim::bios_live(), live);
    ksim::close_bdev(bdev);
    ksim::destroy_disk(d);
}

} // namespace
