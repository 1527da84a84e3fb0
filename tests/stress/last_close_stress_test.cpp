// The agent's commands that look at disks (the records command, a start, a stop) racing the last
// close of those disks' block devices, with completions on interrupt threads. A session holds the
// device it freezes and change tracking the disk it tracks, so no command reads a disk nobody
// holds: under the sanitizers every start and stop succeeds, every image read is the partition as
// it was, and every write of the tracked partition is recorded, with tracking intact throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include <ksim/syscalls.h>

#include "platform/task_support.h"
#include "session_fixture.h"
#include "support/own_bio.h"

using namespace vzt::test;

namespace
{

constexpr int session_cycles = 24;
constexpr int written_blocks = 64; // partition 2's blocks the writer chooses from
constexpr size_t block = 4096;
constexpr int image_blocks = 32; // partition 1's blocks each session's image is checked on

// Partition 1's contents, which nothing writes: block b of it.
std::vector<uint8_t> frozen_block(int b)
{
    std::vector<uint8_t> data(block);
    for (size_t i = 0; i < block; ++i)
        data[i] = static_cast<uint8_t>(b * 7 + i / 512);
    return data;
}

class last_close_stress : public session_test
{
  protected:
    void SetUp() override
    {
        session_test::SetUp();
        ksim::disk_config cfg = two_partition_disk("sda", 8);
        cfg.completion = ksim::completion_mode::irq;
        cfg.max_delay_us = 100;
        sda = make_disk(cfg);
        ASSERT_NE(sda, nullptr);
        for (int b = 0; b < image_blocks; ++b)
            ksim::disk_write(sda, 63 + sector_t(b) * 8, frozen_block(b).data(), block);
        // Partition 2's tracking runs on after its session stops.
        int id = start(request(sda, 2, 1));
        ASSERT_GT(id, 0);
        ASSERT_EQ(stop(id).value, 0);
    }

    // Opens and closes both partitions over and over: each close may be the last.
    void open_and_close(const std::atomic<bool> &done)
    {
        while (!done) {
            block_device *first = ksim::open_bdev(ksim::disk_dev(sda, 1));
            block_device *second = ksim::open_bdev(ksim::disk_dev(sda, 2));
            if (second)
                ksim::close_bdev(second);
            if (first)
                ksim::close_bdev(first);
        }
    }

    // Writes a block of partition 2 through a device it opens for that write alone.
    void write_blocks(const std::atomic<bool> &done)
    {
        std::mt19937 rng{7};
        while (!done) {
            int b = int(rng() % written_blocks);
            block_device *bdev = ksim::open_bdev(ksim::disk_dev(sda, 2));
            ASSERT_NE(bdev, nullptr);
            {
                own_bio write(bdev, sector_t(b) * 8, 1, WRITE, uint8_t(b));
                write.submit();
                ASSERT_TRUE(write.finished());
                ASSERT_EQ(write.error(), 0);
            }
            ksim::close_bdev(bdev);
            ++writes[b];
        }
    }

    // Takes queued records; false when one is not a write of partition 2 as the writer makes
    // them, or tracking was not intact. How many are left queued goes to `left`.
    bool take_records(vzt::agent &own, int *left = nullptr)
    {
        own.unblock_changed_records();
        change_recrod_request crr = {32, -1, -1, 0};
        std::vector<change_record_usr> got;
        int taken = own.changed_records(crr, got).value;
        bool whole = taken >= 0 && crr.tracking == 1;
        for (int i = 0; i < taken; ++i) {
            const change_record_usr &r = got[size_t(i)];
            if (r.major != 8 || r.minor != 2 || r.num_sectors != 8 || r.start_sector % 8 ||
                r.start_sector / 8 >= written_blocks)
                whole = false;
            else
                ++recorded[r.start_sector / 8];
        }
        if (left)
            *left = crr.inqueue;
        return whole;
    }

    // Starts a session on partition 1 (the session opens it itself), reads its image, stops it.
    void cycle_session(int i, const std::string &node)
    {
        int id = start(request(sda, 1, i % 2));
        ASSERT_GT(id, 0);
        ASSERT_EQ(ksim::mknod(node, ksim::node_type::blk, clone_major, unsigned(id)), 0);
        int fd = ksim::sys_open(node);
        ASSERT_GE(fd, 0);
        for (int b = 0; b < image_blocks; ++b) {
            std::vector<uint8_t> back(block);
            ASSERT_EQ(ksim::sys_pread(fd, back.data(), block, int64_t(b) * block), ssize_t(block));
            ASSERT_EQ(back, frozen_block(b)) << "session " << i << " block " << b;
        }
        ksim::sys_close(fd);
        ksim::unlink_node(node);
        ASSERT_EQ(stop(id).value, 0) << ksim::log_text();
    }

    ksim::disk *sda = nullptr;
    std::atomic<long> writes[written_blocks] = {};
    long recorded[written_blocks] = {};
};

} // namespace

TEST_F(last_close_stress, RecordsStartsAndStopsRaceTheLastClose)
{
    std::atomic<bool> done{false};
    std::atomic<bool> tracking_lost{false};
    vzt_test::task_thread opener([&] { open_and_close(done); });
    vzt_test::task_thread writer([&] { write_blocks(done); });
    vzt_test::task_thread reader([&] {
        vzt::agent own;
        while (!done)
            if (!take_records(own))
                tracking_lost = true;
    });
    const std::string node = dir + "/vzt";
    for (int i = 0; i < session_cycles && !HasFatalFailure(); ++i)
        cycle_session(i, node);
    done = true;
    ASSERT_TRUE(opener.finished());
    ASSERT_TRUE(writer.finished());
    ASSERT_TRUE(reader.finished());

    vzt::agent own;
    for (int left = 1; left > 0;)
        ASSERT_TRUE(take_records(own, &left));
    EXPECT_FALSE(tracking_lost);
    long total = 0;
    for (int b = 0; b < written_blocks; ++b) {
        EXPECT_EQ(recorded[b], writes[b].load()) << "block " << b;
        total += writes[b];
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(session_count(), 0);
}
