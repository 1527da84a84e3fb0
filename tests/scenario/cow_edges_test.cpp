// The copy-on-write path at the edges of a partition, hooks that must come off a queue whose
// device was closed, and the failure text read while a session fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/syscalls.h>

#include "support/cow_fixture.h"

#include "session.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;
using vzt::test::own_bio;

namespace
{

class cow_edges_test : public vzt::test::cow_fixture
{
  protected:
    u64 slots(size_t i) { return session(i).cs->pos; }

    bool hooked() { return ksim::disk_queue(disk_)->make_request_fn != ksim::disk_make_request; }

    void unmount(int partno)
    {
        ksim::umount_fs(mounts_[partno]);
        mounts_[partno] = nullptr;
    }
};

} // namespace

TEST_F(cow_edges_test, LastChunkOfAPartitionEndingWithTheDiskIsCopiedUpToThatEnd)
{
    // Ten whole chunks and 37 sectors, ending on the disk's last sector.
    const sector_t part = 10 * chunk_sectors + 37;
    make_disk(63 + part, {{63, part}});
    size_t s = start(1);

    write_fill(1, 10 * chunk_bytes, 4096, 0x11);

    EXPECT_EQ(READ_ONCE(session(s).cs->error), 0) << session_error(s);
    EXPECT_EQ(slots(s), 1u);
    EXPECT_TRUE(image_matches(s));
    EXPECT_FALSE(ksim::log_contains("<3>vzt: ERROR: could not copy chunk 10."));
}

TEST_F(cow_edges_test, WriteRunningPastThePartitionCopiesOnlyThePartitionsChunks)
{
    const sector_t part = 8 * chunk_sectors;
    make_disk(2 * part + 63, {{63, part}, {63 + part, part}});
    size_t s = start(1);
    // The partition's last chunk and half a chunk more, on partition 2.
    EXPECT_EQ(write_whole_disk(63 + 7 * chunk_sectors, 24, 0x22), 0);
    EXPECT_EQ(slots(s), 1u);
    EXPECT_TRUE(image_matches(s));
}

// A write to the whole disk from the last chunk of one partition into the first of the next:
// each partition's session copies the chunk the write changes on it.
TEST_F(cow_edges_test, WriteRunningIntoTheNextPartitionIsCopiedForBothSessions)
{
    const sector_t part = 8 * chunk_sectors;
    make_disk(2 * part + 63, {{63, part}, {63 + part, part}});
    size_t first = start(1);
    size_t second = start(2);
    // 16 sectors at the end of partition 1, 16 at the start of partition 2.
    EXPECT_EQ(write_whole_disk(63 + part - 16, 4, 0x22), 0);
    EXPECT_EQ(slots(first), 1u);
    EXPECT_EQ(slots(second), 1u);
    EXPECT_TRUE(image_matches(first));
    EXPECT_TRUE(image_matches(second));
}

// One-sector writes to the whole disk at each edge of two partitions, each with a session: the
// session whose partition holds the sector copies its chunk, and no other session copies anything.
struct edge_write_case {
    const char *what;
    long long offset; // sectors from the first partition's start
    u64 first_copies, second_copies;
};

void PrintTo(const edge_write_case &c, std::ostream *os)
{
    *os << c.what;
}

constexpr sector_t edge_part = 8 * chunk_sectors;

class partition_edge_test : public cow_edges_test,
                            public ::testing::WithParamInterface<edge_write_case>
{
};

TEST_P(partition_edge_test, OneSectorWriteIsCopiedByTheSessionOfItsPartitionAlone)
{
    const edge_write_case &c = GetParam();
    // A chunk's room in front of the first partition and behind the second.
    const sector_t first_start = chunk_sectors;
    make_disk(first_start + 2 * edge_part + chunk_sectors,
              {{first_start, edge_part}, {first_start + edge_part, edge_part}});
    size_t first = start(1);
    size_t second = start(2);
    block_device *whole = ksim::open_bdev(ksim::disk_dev(disk_, 0));
    ASSERT_NE(whole, nullptr);
    {
        own_bio write(whole, static_cast<sector_t>(static_cast<long long>(first_start) + c.offset),
                      1, WRITE, 0x5e, 512);
        write.submit();
        EXPECT_TRUE(write.finished());
        EXPECT_EQ(write.error(), 0);
    }
    ksim::close_bdev(whole);
    EXPECT_EQ(slots(first), c.first_copies) << "chunks the first partition's session copied";
    EXPECT_EQ(slots(second), c.second_copies) << "chunks the second partition's session copied";
    EXPECT_TRUE(image_matches(first));
    EXPECT_TRUE(image_matches(second));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, partition_edge_test,
    ::testing::Values(edge_write_case{"LastSectorBeforeTheFirst", -1, 0, 0},
                      edge_write_case{"FirstSectorOfTheFirst", 0, 1, 0},
                      edge_write_case{"LastSectorOfTheFirst", edge_part - 1, 1, 0},
                      edge_write_case{"FirstSectorOfTheSecond", edge_part, 0, 1},
                      edge_write_case{"LastSectorOfTheSecond", 2 * edge_part - 1, 0, 1},
                      edge_write_case{"FirstSectorAfterTheSecond", 2 * edge_part, 0, 0}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(cow_edges_test, StopTakesTheHookOffAfterTheFilesystemWasUnmounted)
{
    make_disk(4 * chunk_sectors + 63, {{63, 4 * chunk_sectors}});
    size_t s = start(1);
    ASSERT_TRUE(hooked());
    unmount(1);
    stop(session(s));
    EXPECT_FALSE(hooked());
    EXPECT_FALSE(
        ksim::log_contains("<3>vzt: ERROR: could not set MRF to original MRF for device (8,1)"));
}

TEST_F(cow_edges_test, ShutdownTakesChangeTrackingsHookOffAfterTheFilesystemWasUnmounted)
{
    make_disk(4 * chunk_sectors + 63, {{63, 4 * chunk_sectors}});
    mount(1);
    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", dir_ + "/ct", "", 1);
    ASSERT_EQ(ag->start(req).value, 0) << ksim::log_text();
    snap_shot_request stop_req = req;
    ASSERT_EQ(ag->stop(stop_req).value, 0);
    EXPECT_TRUE(hooked()) << "change tracking keeps the hook after its session stopped";
    unmount(1);
    EXPECT_EQ(ag->unload().value, 0);
    EXPECT_FALSE(hooked());
}

TEST_F(cow_edges_test, FailureTextReadWhileTheSessionFailsIsAlwaysAPrefixOfTheReason)
{
    const sector_t part = 805 * chunk_sectors;
    make_disk(part + 63, {{63, part}});
    ksim::statfs_override figures;
    figures.bavail = 1;
    ksim::set_statfs_override(figures);
    size_t s = start(1, 2);
    const int id = session(s).id;

    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread reader([&] {
        vzt::agent other;
        while (!done)
            seen.push_back(other.text(IOCTL_GET_SESSION_ERROR, id));
    });
    for (uint64_t c = 0; c < 801; c++)
        write_fill(1, c * chunk_bytes, 4096, static_cast<uint8_t>(c));
    // The pass that fails the session ends whether it does or not.
    ::testing::AssertionResult pass_ended = copy_pass_ended(s, 0, 801);
    done = true;
    reader.join();
    ASSERT_TRUE(pass_ended);

    const std::string reason = "USER QUOTA REACHED";
    ASSERT_EQ(session_error(s), reason);
    for (const std::string &text : seen)
        ASSERT_EQ(reason.compare(0, text.size(), text), 0) << "read \"" << text << "\"";
}
