// The frozen image under load, read where its users read it: origin writers change the partition
// while readers and writers of the virtual device work on the same chunks, with the origin's
// completions arriving in interrupt context after random delays. Every virtual-device read must
// return, byte for byte, the partition's contents at the start as changed by the virtual-device
// writes before it; the origin must never see a virtual-device write. Run under ThreadSanitizer
// and AddressSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>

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
    size_t s = start(1);
    const size_t chunks = (c.part_len + chunk_sectors - 1) / chunk_sectors;
    const bytes initial = session(s).frozen;
    image_model model(initial, chunks);
    std::vector<std::atomic<bool>> origin_written(c.part_len);
    int fd = open_virtual(s);
    ASSERT_GE(fd, 0);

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
        for (auto &t : tasks)
            ASSERT_TRUE(t->finished());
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
                      load_case{"PastTheCopyThreshold", 1000 * chunk_sectors, 6, 3, 3, 150, true}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
