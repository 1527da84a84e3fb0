// The snapshot invariant under load: many writer tasks write random extents (across chunk
// boundaries, and across a partition's end through the whole disk) while several sessions hold
// snapshots of one partition and of another on the same disk, with completions arriving in
// interrupt context after random delays. Afterwards every session's image, chunk by chunk,
// must equal its partition at the start. Run under ThreadSanitizer and AddressSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include <ksim/disk.h>
#include <ksim/fs.h>

#include "support/cow_fixture.h"

#include "session.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;

namespace
{

// A writer's extent, in sectors of its device: random start and length, cut at the device's end.
struct extent {
    uint64_t sector;
    uint64_t sectors;
};

extent random_extent(std::mt19937_64 &rng, uint64_t device_sectors, uint64_t first = 0,
                     uint64_t span = 0)
{
    if (span == 0)
        span = device_sectors - first;
    uint64_t sector = first + rng() % span;
    uint64_t sectors = 1 + rng() % (3 * chunk_sectors);
    return {sector, std::min(sectors, device_sectors - sector)};
}

class cow_stress : public vzt::test::cow_fixture
{
  protected:
    // Each writer task writes `writes` extents of its own random bytes.
    void run_writers(int writers, int writes, const std::function<void(std::mt19937_64 &)> &one)
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
        for (int w = 0; w < writers; w++)
            tasks.push_back(std::make_unique<vzt_test::task_thread>([&, w] {
                std::mt19937_64 rng(1000 + w);
                for (int i = 0; i < writes; i++)
                    one(rng);
            }));
        for (auto &t : tasks)
            ASSERT_TRUE(t->finished());
    }

    void write_random(int partno, const extent &e, std::mt19937_64 &rng)
    {
        std::vector<uint64_t> words(e.sectors * 512 / sizeof(uint64_t));
        for (auto &w : words)
            w = rng();
        std::vector<uint8_t> buf(e.sectors * 512);
        memcpy(buf.data(), words.data(), buf.size());
        ASSERT_EQ(ksim::fs_write(mount(partno), static_cast<loff_t>(e.sector * 512), buf.data(),
                                 buf.size()),
                  static_cast<ssize_t>(buf.size()));
    }
};

// Partition sizes that are not whole chunks, so that the last chunk of each is copied with
// bytes of what follows it.
constexpr sector_t p1_len = 40 * chunk_sectors + 37;
constexpr sector_t p2_len = 40 * chunk_sectors + 90;
constexpr sector_t p3_len = 8 * chunk_sectors;

TEST_F(cow_stress, ConcurrentWritersKeepEveryImageOfTwoPartitions)
{
    const sector_t p1 = 63, p2 = p1 + p1_len, p3 = p2 + p2_len;
    make_disk(p3 + p3_len + 256, {{p1, p1_len}, {p2, p2_len}, {p3, p3_len}},
              ksim::completion_mode::irq, 200);
    std::vector<size_t> sessions = {start(1), start(1), start(2)};

    run_writers(8, 60, [&](std::mt19937_64 &rng) {
        switch (rng() % 4) {
        case 0:
        case 1:
            write_random(1, random_extent(rng, p1_len), rng);
            break;
        case 2:
            write_random(2, random_extent(rng, p2_len), rng);
            break;
        default:
            // Through the whole disk, across the end of the second partition into the third.
            write_random(
                0, random_extent(rng, p3 + p3_len, p3 - 2 * chunk_sectors, 4 * chunk_sectors), rng);
        }
    });

    for (size_t s : sessions) {
        EXPECT_TRUE(image_matches(s)) << "session " << session(s).id;
        EXPECT_GT(session(s).cs->pos, 0u);
    }
}

// More chunks copied than the copy thread lets wait: its passes write chunks into the backing
// files while the writers go on, so the images come from all three places.
TEST_F(cow_stress, CopyThreadPassesDuringTheWorkloadKeepTheImages)
{
    const sector_t len = 1000 * chunk_sectors;
    make_disk(len + 1024, {{63, len}}, ksim::completion_mode::irq, 100);
    std::vector<size_t> sessions = {start(1), start(1)};

    run_writers(8, 140,
                [&](std::mt19937_64 &rng) { write_random(1, random_extent(rng, len), rng); });

    for (size_t s : sessions) {
        auto report = vzt::check::check_image(session(s).cs, disk_, session(s).frozen);
        EXPECT_TRUE(report.ok) << vzt::check::describe(report);
        EXPECT_GT(report.from_file, 0u) << vzt::check::describe(report);
        EXPECT_GT(report.from_origin, 0u) << vzt::check::describe(report);
    }
}

// Writers that never pause: a start's syncs and freeze do not wait for a quiet moment, the
// writers go on after it, and the image is the partition as the freeze left it.
TEST_F(cow_stress, StartEndsWhileWritersNeverPauseAndKeepsThePartitionAsFrozen)
{
    const sector_t len = 64 * chunk_sectors;
    make_disk(len + 1024, {{63, len}}, ksim::completion_mode::irq, 100);
    mount(1);
    std::vector<uint8_t> at_freeze;
    ksim::set_fs_event_hook([&](const ksim::fs_event &ev) {
        if (ev.kind == ksim::fs_event_kind::freeze && ev.sb)
            at_freeze = on_disk(1, 0, len * 512);
    });

    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::vector<std::unique_ptr<vzt_test::task_thread>> writers;
    for (int w = 0; w < 8; w++)
        writers.push_back(std::make_unique<vzt_test::task_thread>([&, w] {
            std::mt19937_64 rng(2000 + w);
            while (!stop) {
                write_random(1, random_extent(rng, len), rng);
                ++written;
            }
        }));
    EXPECT_TRUE(vzt_test::eventually([&] { return written > 200; }));

    std::atomic<bool> started{false};
    size_t s = 0;
    vzt_test::task_thread starter([&] {
        s = start(1);
        started = true;
    });
    bool start_ended = vzt_test::eventually([&] { return started.load(); });
    long at_start = written;
    // A start that is still waiting says why already: its wait is not waited for twice.
    bool writes_went_on =
        !start_ended || vzt_test::eventually([&] { return written > at_start + 200; });
    stop = true;
    writers.clear();
    EXPECT_TRUE(starter.finished());
    ksim::set_fs_event_hook({});

    EXPECT_TRUE(start_ended) << "the start waited for the writers to pause";
    EXPECT_TRUE(writes_went_on) << "the writers stopped after the start";
    ASSERT_EQ(at_freeze.size(), len * 512);
    session(s).frozen = at_freeze;
    EXPECT_TRUE(image_matches(s));
}

} // namespace
