// The frozen image under load, read where its users read it: origin writers change the partition
// while readers and writers of the virtual device work on the same chunks, with the origin's
// completions arriving in interrupt context after random delays. Every virtual-device read must
// return, byte for byte, the partition's contents at the start as changed by the virtual-device
// writes before it; the origin must never see a virtual-device write. In mode 1 the agent drains
// the change records meanwhile: every sector written, on the partition or on the virtual device,
// is in a record, and the tracking is intact throughout. Run under ThreadSanitizer and
// AddressSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/syscalls.h>

#include "support/cow_fixture.h"

#include "session.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;

namespace
{

using bytes = std::vector<uint8_t>;

struct load_case {
    const char *what;
    sector_t part_len;
    int origin_writers;
    int readers;
    int virtual_writers;
    int ops;             // per task
    bool past_threshold; // enough chunks copied that the copy thread writes some
    int mode = 0;        // 1: the session tracks changes, and an agent task drains the records
};

// The image as the virtual device must show it, with a lock per chunk: a virtual write holds
// the chunks it changes, a read holds the chunks it compares, so that what a read returns is
// exactly determined.
class image_model
{
  public:
    image_model(bytes frozen, size_t chunks) : image_(std::move(frozen)), locks_(chunks) {}

    template <typename Fn> void exclusive(uint64_t pos, size_t len, Fn fn)
    {
        for (uint64_t c = first(pos); c <= last(pos, len); c++)
            locks_[c].lock();
        fn(image_);
        for (uint64_t c = first(pos); c <= last(pos, len); c++)
            locks_[c].unlock();
    }

    template <typename Fn> void shared(uint64_t pos, size_t len, Fn fn)
    {
        for (uint64_t c = first(pos); c <= last(pos, len); c++)
            locks_[c].lock_shared();
        fn(static_cast<const bytes &>(image_));
        for (uint64_t c = first(pos); c <= last(pos, len); c++)
            locks_[c].unlock_shared();
    }

    const bytes &image() const { return image_; }

  private:
    static uint64_t first(uint64_t pos) { return pos / chunk_bytes; }
    static uint64_t last(uint64_t pos, size_t len) { return (pos + len - 1) / chunk_bytes; }

    bytes image_;
    std::vector<std::shared_mutex> locks_;
};

class virt_stress : public vzt::test::cow_fixture, public ::testing::WithParamInterface<load_case>
{
  protected:
    // A random sector-aligned extent of the partition, up to `max_sectors` long.
    static std::pair<uint64_t, size_t> extent(std::mt19937_64 &rng, sector_t part_len,
                                              uint64_t max_sectors)
    {
        uint64_t sector = rng() % part_len;
        uint64_t sectors = 1 + rng() % max_sectors;
        sectors = std::min<uint64_t>(sectors, part_len - sector);
        return {sector * 512, static_cast<size_t>(sectors * 512)};
    }

    static bytes random_bytes(std::mt19937_64 &rng, size_t len)
    {
        bytes out(len);
        for (size_t i = 0; i < len; i += 8) {
            uint64_t w = rng();
            memcpy(out.data() + i, &w, std::min<size_t>(8, len - i));
        }
        return out;
    }

    // Sectors of the partition and of the virtual device that change records name, and every
    // tracking flag the records commands reported.
    struct recorded {
        std::vector<bool> origin, virtual_device;
        long commands = 0, tracking_lost = 0, out_of_range = 0;
        int queued = 0; // what the last command left in the queue

        explicit recorded(sector_t len) : origin(len), virtual_device(len) {}

        // Takes up to 64 of the records queued now; false when the command failed.
        bool take(vzt::agent &agent, int virtual_id)
        {
            agent.unblock_changed_records();
            change_recrod_request crr = {64, -1, -1, 0};
            std::vector<change_record_usr> got;
            if (agent.changed_records(crr, got).value < 0)
                return false;
            commands++;
            queued = crr.inqueue;
            tracking_lost += crr.tracking != 1;
            for (const change_record_usr &r : got) {
                if (r.num_sectors == 0)
                    continue;
                bool on_origin = r.major == 8 && r.minor == 1;
                bool on_virtual = r.major == vzt::test::virtual_major &&
                                  r.minor == static_cast<unsigned>(virtual_id);
                std::vector<bool> &marks = on_origin ? origin : virtual_device;
                if ((!on_origin && !on_virtual) || r.start_sector + r.num_sectors > marks.size()) {
                    out_of_range++;
                    continue;
                }
                for (uint64_t i = 0; i < r.num_sectors; i++)
                    marks[r.start_sector + i] = true;
            }
            return true;
        }

        // Takes records until none is left queued; false when a command failed.
        bool drain(vzt::agent &agent, int virtual_id)
        {
            do {
                if (!take(agent, virtual_id))
                    return false;
            } while (queued > 0);
            return true;
        }
    };

    // Sectors written but named by no record.
    static size_t unrecorded(const std::vector<std::atomic<bool>> &written,
                             const std::vector<bool> &records)
    {
        size_t missing = 0;
        for (size_t i = 0; i < written.size(); i++)
            missing += written[i] && !records[i];
        return missing;
    }

    // The first differing byte of a read, as text, for the failure message.
    static std::string first_difference(const bytes &got, const bytes &image, uint64_t pos)
    {
        for (size_t i = 0; i < got.size(); i++)
            if (got[i] != image[pos + i])
                return "partition byte " + std::to_string(pos + i) + " (chunk " +
                       std::to_string((pos + i) / chunk_bytes) + "): read " +
                       std::to_string(got[i]) + ", image " + std::to_string(image[pos + i]);
        return "";
    }
};

TEST_P(virt_stress, EveryVirtualReadReturnsTheFrozenImageWithTheVirtualWrites)
{
    const load_case &c = GetParam();
    const sector_t p = 63;
    make_disk(p + c.part_len + 512, {{p, c.part_len}}, ksim::completion_mode::irq, 150);
    size_t s = start(1, 0, c.mode);
    const size_t chunks = (c.part_len + chunk_sectors - 1) / chunk_sectors;
    const bytes initial = session(s).frozen;
    image_model model(initial, chunks);
    std::vector<std::atomic<bool>> origin_written(c.part_len), virtual_written(c.part_len);
    int fd = open_virtual(s);
    ASSERT_GE(fd, 0);
    recorded records(c.part_len);
    if (c.mode == 1) {
        ASSERT_TRUE(records.take(*ag, session(s).id)) << "the records of the start";
    }

    std::atomic<long> reads{0}, mismatches{0};
    std::mutex first_mismatch_lock;
    std::string first_mismatch;

    auto origin_writer = [&](std::mt19937_64 &rng) {
        auto [pos, len] = extent(rng, c.part_len, 3 * chunk_sectors);
        for (uint64_t sector = pos / 512; sector < (pos + len) / 512; sector++)
            origin_written[sector] = true;
        bytes data = random_bytes(rng, len);
        EXPECT_EQ(ksim::fs_write(mount(1), static_cast<loff_t>(pos), data.data(), len),
                  static_cast<ssize_t>(len));
    };
    auto virtual_writer = [&](std::mt19937_64 &rng) {
        auto [pos, len] = extent(rng, c.part_len, 2 * chunk_sectors);
        bytes data = random_bytes(rng, len);
        for (uint64_t sector = pos / 512; sector < (pos + len) / 512; sector++)
            virtual_written[sector] = true;
        model.exclusive(pos, len, [&](bytes &image) {
            EXPECT_EQ(ksim::sys_pwrite(fd, data.data(), len, static_cast<int64_t>(pos)),
                      static_cast<ssize_t>(len));
            std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(pos));
        });
    };
    auto reader = [&](std::mt19937_64 &rng) {
        auto [pos, len] = extent(rng, c.part_len, 2 * chunk_sectors);
        bytes got(len);
        model.shared(pos, len, [&](const bytes &image) {
            EXPECT_EQ(ksim::sys_pread(fd, got.data(), len, static_cast<int64_t>(pos)),
                      static_cast<ssize_t>(len));
            reads++;
            if (std::equal(got.begin(), got.end(), image.begin() + static_cast<long>(pos)))
                return;
            if (mismatches++ == 0) {
                std::lock_guard lock(first_mismatch_lock);
                first_mismatch = first_difference(got, image, pos);
            }
        });
    };

    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
        auto spawn = [&](int n, int seed, const std::function<void(std::mt19937_64 &)> &one) {
            for (int i = 0; i < n; i++)
                tasks.push_back(std::make_unique<vzt_test::task_thread>([&, one, seed, i] {
                    std::mt19937_64 rng(seed + i);
                    for (int k = 0; k < c.ops; k++)
                        one(rng);
                }));
        };
        spawn(c.origin_writers, 100, origin_writer);
        spawn(c.virtual_writers, 200, virtual_writer);
        spawn(c.readers, 300, reader);
        std::atomic<bool> load_done{false};
        std::unique_ptr<vzt_test::task_thread> drainer;
        if (c.mode == 1)
            drainer = std::make_unique<vzt_test::task_thread>([&] {
                vzt::agent own;
                do
                    EXPECT_TRUE(records.take(own, session(s).id));
                while (!load_done);
            });
        for (auto &t : tasks)
            ASSERT_TRUE(t->finished());
        load_done = true;
        if (drainer) {
            ASSERT_TRUE(drainer->finished());
        }
    }
    if (c.mode == 1) {
        // Every write has recorded its change before it completed; the drainer may have left
        // more queued than one command takes.
        ASSERT_TRUE(records.drain(*ag, session(s).id));
        EXPECT_GT(records.commands, 2);
        EXPECT_EQ(records.tracking_lost, 0) << "of " << records.commands << " records commands";
        EXPECT_EQ(records.out_of_range, 0);
        EXPECT_EQ(unrecorded(origin_written, records.origin), 0u) << "partition sectors";
        EXPECT_EQ(unrecorded(virtual_written, records.virtual_device), 0u) << "image sectors";
    }

    EXPECT_EQ(mismatches.load(), 0) << "of " << reads.load() << " reads; first: " << first_mismatch;
    EXPECT_EQ(session_error(s), "");
    // The whole device once more, now that nothing moves, and the image where the driver keeps it.
    bytes whole(c.part_len * 512);
    ASSERT_EQ(ksim::sys_pread(fd, whole.data(), whole.size(), 0),
              static_cast<ssize_t>(whole.size()));
    EXPECT_EQ(first_difference(whole, model.image(), 0), "");
    session(s).frozen = model.image();
    auto report = vzt::check::check_image(session(s).cs, disk_, session(s).frozen);
    EXPECT_TRUE(report.ok) << vzt::check::describe(report);
    if (c.past_threshold) {
        EXPECT_GT(report.from_file, 0u) << vzt::check::describe(report);
    }
    EXPECT_GT(report.from_memory + report.from_file, 0u) << vzt::check::describe(report);

    // Virtual-device writes stay in the image: sectors no origin writer touched are unchanged.
    bytes now = vzt::check::partition_contents(disk_, session(s).cs);
    size_t leaked = 0;
    for (sector_t sector = 0; sector < c.part_len; sector++) {
        auto at = static_cast<long>(sector * 512);
        if (!origin_written[sector] &&
            !std::equal(now.begin() + at, now.begin() + at + 512, initial.begin() + at))
            leaked++;
    }
    EXPECT_EQ(leaked, 0u) << "sectors of the origin changed by no origin write";

    close_virtual(fd);
    stop(session(s));
}

INSTANTIATE_TEST_SUITE_P(
    Loads, virt_stress,
    ::testing::Values(load_case{"HotChunks", 24 * chunk_sectors + 37, 3, 4, 3, 120, false},
                      load_case{"PastTheCopyThreshold", 1000 * chunk_sectors, 6, 3, 3, 150, true},
                      load_case{"HotChunksTracked", 24 * chunk_sectors + 37, 3, 3, 3, 120, false,
                                1}),
    [](const auto &info) { return std::string(info.param.what); });

// The agent's queries, opens of the virtual device and the stop, racing with the roads that
// change what they read: the session listing and the lock listing while copies are made and
// written, opens and reads of the device from before its start until after its stop. Every
// listing counts slots up, every open device reads the frozen image, and a stop succeeds only
// when no open is held and lets none in afterwards.
class virt_race : public vzt::test::cow_fixture
{
};

TEST_F(virt_race, QueriesOpensAndTheStopRaceWithTheImageRoads)
{
    const sector_t len = 1000 * chunk_sectors;
    make_disk(len + 1024, {{63, len}}, ksim::completion_mode::irq, 100);
    const std::string node = dir_ + "-vzt1";
    ASSERT_EQ(ksim::mknod(node, ksim::node_type::blk, vzt::test::virtual_major, 1), 0);

    std::atomic<bool> queries_done{false}, opens_done{false}, stopped{false}, held{false};
    std::atomic<const bytes *> image{nullptr};
    std::atomic<long> opened{0}, bad_reads{0}, listings{0}, slots_went_down{0};
    std::atomic<long> attempts{0}, opened_after_stop{0}, stops_tried{0};
    vzt_test::task_thread opener([&] {
        std::mt19937_64 rng(7);
        while (!opens_done) {
            // Once the stops begin, each open races with one of them, from a random moment of it;
            // now and then one is let through.
            long stops = stops_tried;
            if (stops > 0 && !stopped) {
                vzt_test::eventually([&] { return stops_tried != stops || stopped || opens_done; });
                if (rng() % 32 == 0)
                    continue;
                for (auto n = rng() % 2000; n > 0; n--)
                    std::this_thread::yield();
            }
            bool after_stop = stopped;
            ++attempts;
            int fd = ksim::sys_open(node);
            if (fd < 0)
                continue;
            held = true;
            ++opened;
            opened_after_stop += after_stop ? 1 : 0;
            uint64_t pos = (rng() % (len / 8)) * 4096;
            bytes got(4096);
            bool read = ksim::sys_pread(fd, got.data(), got.size(), static_cast<int64_t>(pos)) ==
                        static_cast<ssize_t>(got.size());
            const bytes *frozen = image;
            if (!read || (frozen && !std::equal(got.begin(), got.end(),
                                                frozen->begin() + static_cast<long>(pos))))
                ++bad_reads;
            held = false;
            ksim::sys_close(fd);
        }
    });
    vzt_test::task_thread lister([&] {
        vzt::agent own;
        uint64_t last = 0;
        while (!queries_done) {
            std::vector<struct session_list> entries;
            if (own.session_list(4, entries).value == 0 && entries[0].id == 1) {
                if (entries[0].changed_blocks < last)
                    ++slots_went_down;
                last = entries[0].changed_blocks;
            }
            own.list_locks();
            ++listings;
        }
    });

    size_t s = start(1);
    EXPECT_EQ(session(s).id, 1);
    image = &session(s).frozen;
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> writers;
        for (int w = 0; w < 6; w++)
            writers.push_back(std::make_unique<vzt_test::task_thread>([&, w] {
                std::mt19937_64 rng(500 + w);
                for (int i = 0; i < 150; i++) {
                    uint64_t sector = rng() % len;
                    size_t bytes_len =
                        512 * std::min<uint64_t>(1 + rng() % (3 * chunk_sectors), len - sector);
                    bytes data(bytes_len, static_cast<uint8_t>(rng()));
                    EXPECT_EQ(ksim::fs_write(mount(1), static_cast<loff_t>(sector * 512),
                                             data.data(), bytes_len),
                              static_cast<ssize_t>(bytes_len));
                }
            }));
    }
    queries_done = true;
    EXPECT_TRUE(lister.finished());

    // Each stop starts while the device is closed and races with an open: it is refused while the
    // opener holds the device, and succeeds otherwise.
    bool stop_ok = false;
    for (int tries = 0; !stop_ok && tries < 10000; tries++) {
        snap_shot_request req = session(s).request;
        vzt_test::eventually([&] { return !held; });
        ++stops_tried;
        stop_ok = ag->stop(req).value == 0;
        if (stop_ok) {
            EXPECT_FALSE(held) << "the stop took the device from an opener";
            stopped = true;
        }
    }
    // Opens that begin after the stop all fail.
    long at_stop = attempts;
    EXPECT_TRUE(!stop_ok || vzt_test::eventually([&] { return attempts > at_stop + 100; }));
    opens_done = true;
    EXPECT_TRUE(opener.finished());
    ksim::unlink_node(node);
    ASSERT_TRUE(stop_ok) << "no stop got between the opens";
    session(s).id = 0;

    EXPECT_EQ(opened_after_stop.load(), 0) << "the device opened after its stop";
    EXPECT_EQ(bad_reads.load(), 0) << "of " << opened.load() << " opens";
    EXPECT_EQ(slots_went_down.load(), 0) << "of " << listings.load() << " listings";
    EXPECT_GT(opened.load(), 0);
}

} // namespace
