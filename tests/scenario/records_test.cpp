// Change tracking as the agent sees it: mode-1 sessions record every write of their partition
// and of their virtual device, the agent drains the records, and missed writes are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/syscalls.h>

#include "support/cow_fixture.h"
#include "platform/task_support.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;
using vzt::test::own_bio;

namespace
{

constexpr sector_t part_sectors = 16 * chunk_sectors;

class records_test : public vzt::test::cow_fixture
{
  protected:
    void SetUp() override
    {
        cow_fixture::SetUp();
        make_records_disk();
    }

    void make_records_disk()
    {
        make_disk(2 * part_sectors + 63, {{63, part_sectors}, {63 + part_sectors, part_sectors}});
    }

    // Partition 1 is unmounted and its disk removed; a new disk of the same numbers and layout
    // takes its place, unopened.
    void replace_disk()
    {
        ksim::umount_fs(mounts_[1]);
        mounts_[1] = nullptr;
        ksim::destroy_disk(disk_);
        disk_ = nullptr;
        make_records_disk();
    }

    // Starts a session with this mode on the mounted partition; its id.
    int start_mode(int partno, int mode)
    {
        mount(partno);
        std::string name = "sda" + std::to_string(partno);
        snap_shot_request req = vzt::start_request(
            8, partno, name, "/dev/" + name, dir_ + "/r" + std::to_string(started_++), "", mode);
        EXPECT_EQ(ag->start(req).value, 0) << ksim::log_text();
        requests_.push_back(req);
        return req.id;
    }

    void stop_id(int id)
    {
        for (snap_shot_request &req : requests_)
            if (req.id == id) {
                snap_shot_request r = req;
                EXPECT_EQ(ag->stop(r).value, 0);
                req.id = 0;
            }
    }

    // Takes up to `size` records without waiting for more than are queued.
    std::vector<change_record_usr> take(int size, change_recrod_request &crr)
    {
        ag->unblock_changed_records();
        crr = {size, -1, -1, 0};
        std::vector<change_record_usr> got;
        EXPECT_GE(ag->changed_records(crr, got).value, 0);
        got.resize(static_cast<size_t>(std::max(0, static_cast<int>(got.size()))));
        return got;
    }

    std::vector<change_record_usr> take_all(change_recrod_request &crr)
    {
        auto got = take(64, crr);
        size_t n = 0;
        while (n < got.size() && got[n].num_sectors + got[n].major != 0)
            ++n;
        got.resize(n);
        return got;
    }

    void TearDown() override
    {
        for (snap_shot_request &req : requests_)
            if (req.id > 0) {
                snap_shot_request r = req;
                ag->stop(r);
            }
        cow_fixture::TearDown();
    }

    std::vector<snap_shot_request> requests_;
    int started_ = 0;
};

::testing::AssertionResult is_record(const change_record_usr &r, unsigned major, unsigned minor,
                                     uint64_t start, uint64_t count)
{
    if (r.major == major && r.minor == minor && r.start_sector == start && r.num_sectors == count)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "record {" << r.major << ", " << r.minor << ", " << (uint64_t)r.start_sector << ", "
           << (uint64_t)r.num_sectors << "}, expected {" << major << ", " << minor << ", " << start
           << ", " << count << "}";
}

} // namespace

TEST_F(records_test, OriginWritesOfAModeOneSessionAreRecordedInPartitionSectors)
{
    start_mode(1, 1);
    write_fill(1, 0, 4096, 1);                       // the partition's first sector
    write_fill(1, (part_sectors - 1) * 512, 512, 2); // its last sector
    write_fill(2, 0, 4096, 3);                       // the next partition: not tracked

    change_recrod_request crr;
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(is_record(got[0], 8, 1, 0, 8));
    EXPECT_TRUE(is_record(got[1], 8, 1, part_sectors - 1, 1));
    EXPECT_EQ(crr.tracking, 1);
    EXPECT_EQ(crr.inqueue, 0);
}

// A write to the whole disk that runs from one tracked partition into the next is recorded in
// both, in each as the part of it on that partition.
TEST_F(records_test, WriteRunningIntoTheNextPartitionIsRecordedInBoth)
{
    start_mode(1, 1);
    start_mode(2, 1);
    EXPECT_EQ(write_whole_disk(63 + part_sectors - 8, 3, 0x22), 0);

    change_recrod_request crr;
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(),
              [](const auto &a, const auto &b) { return a.minor < b.minor; });
    EXPECT_TRUE(is_record(got[0], 8, 1, part_sectors - 8, 8));
    EXPECT_TRUE(is_record(got[1], 8, 2, 0, 16));
    EXPECT_EQ(crr.tracking, 1);
}

// The sectors past the partition's end are not the partition's changes, tracked elsewhere or not.
TEST_F(records_test, WriteRunningPastThePartitionsEndIsRecordedUpToIt)
{
    start_mode(1, 1);
    EXPECT_EQ(write_whole_disk(63 + part_sectors - 8, 2, 0x22), 0);

    change_recrod_request crr;
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_record(got[0], 8, 1, part_sectors - 8, 8));
}

// The whole disk and a partition of it, both tracked: a write of the partition is a change of
// both, recorded in each in its own numbers whichever started first; one that cannot record it
// (a record it cannot have marks it) leaves the other to record it all the same.
class two_trackings_test : public records_test, public ::testing::WithParamInterface<bool>
{
};

TEST_P(two_trackings_test, AWriteOfThePartitionIsRecordedForBoth)
{
    const bool whole_disk_first = GetParam();
    for (int partno : whole_disk_first ? std::vector<int>{0, 1} : std::vector<int>{1, 0})
        start_mode(partno, 1);
    change_recrod_request crr;
    take_all(crr);

    write_fill(1, 8 * 512, 4096, 1);
    auto by_minor = [](const auto &a, const auto &b) { return a.minor < b.minor; };
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(), by_minor);
    EXPECT_TRUE(is_record(got[0], 8, 0, 63 + 8, 8));
    EXPECT_TRUE(is_record(got[1], 8, 1, 8, 8));
    EXPECT_EQ(crr.tracking, 1);

    // Partition 2 is the whole disk's alone.
    write_fill(2, 0, 512, 2);
    got = take_all(crr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_record(got[0], 8, 0, 63 + part_sectors, 1));

    ksim::clear_log();
    ksim::fail_next(ksim::fault_kind::slab, 1, "qmr_record_cache");
    write_fill(1, 16 * 512, 512, 3);
    ksim::clear_faults();
    bool partition_marked = ksim::log_contains("<6>vzt: INFO: CTS has been disabled 8.0[63+2048]");
    ASSERT_NE(partition_marked,
              ksim::log_contains("<6>vzt: INFO: CTS has been disabled 8.0[0+4159]"))
        << "one tracking marked\n"
        << ksim::log_text();
    write_fill(1, 24 * 512, 512, 4);
    got = take_all(crr);
    ASSERT_EQ(got.size(), 2u) << "the other tracking recorded both writes";
    std::sort(got.begin(), got.end(),
              [](const auto &a, const auto &b) { return a.start_sector < b.start_sector; });
    for (size_t i = 0; i < 2; ++i) {
        uint64_t sector = 16 + 8 * i;
        EXPECT_TRUE(partition_marked ? is_record(got[i], 8, 0, 63 + sector, 1)
                                     : is_record(got[i], 8, 1, sector, 1));
    }
    EXPECT_EQ(crr.tracking, 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, two_trackings_test, ::testing::Bool(), [](const auto &info) {
    return info.param ? "WholeDiskFirst" : "PartitionFirst";
});

TEST_F(records_test, ModeZeroRecordsNothing)
{
    start_mode(1, 0);
    write_fill(1, 0, 4096, 1);
    change_recrod_request crr;
    EXPECT_TRUE(take_all(crr).empty());
    EXPECT_EQ(crr.tracking, 1);
}

TEST_F(records_test, APageCountsEightSectorsAndAWriteWithoutDataNone)
{
    start_mode(1, 1);
    for (size_t pages : {1, 0}) {
        own_bio write(bdev(1), 16, pages, WRITE, 7);
        write.submit();
        ASSERT_TRUE(write.finished());
    }
    change_recrod_request crr;
    auto got = take(4, crr);
    ASSERT_EQ(crr.inqueue, 0);
    EXPECT_TRUE(is_record(got[0], 8, 1, 16, 8));
    EXPECT_TRUE(is_record(got[1], 8, 1, 16, 0));
    EXPECT_TRUE(is_record(got[2], 0, 0, 0, 0)) << "entries past those taken stay zero";
}

TEST_F(records_test, WritesToTheVirtualDeviceOfAModeOneSessionAreRecordedOnIt)
{
    int tracked = start_mode(1, 1);
    int untracked = start_mode(2, 0);
    for (int id : {tracked, untracked}) {
        std::string node = "/dev/vzt" + std::to_string(id);
        ASSERT_EQ(ksim::mknod(node, ksim::node_type::blk, 121, static_cast<unsigned>(id)), 0);
        int fd = ksim::sys_open(node);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> buf(4096, 0x5a);
        EXPECT_EQ(ksim::sys_pwrite(fd, buf.data(), buf.size(), 3 * 4096), 4096);
        ksim::sys_close(fd);
        ksim::unlink_node(node);
    }
    change_recrod_request crr;
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_record(got[0], 121, static_cast<unsigned>(tracked), 24, 8));
}

TEST_F(records_test, SessionsOfOnePartitionShareTrackingWhichOutlivesThem)
{
    int a = start_mode(1, 1);
    int b = start_mode(1, 1);
    write_fill(1, 8 * 512, 1024, 1);
    change_recrod_request crr;
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 1u) << "one change-tracking session, one record";
    EXPECT_TRUE(is_record(got[0], 8, 1, 8, 2));

    stop_id(a);
    stop_id(b);
    write_fill(1, 40 * 512, 512, 2);
    got = take_all(crr);
    ASSERT_EQ(got.size(), 1u) << "tracking goes on between snapshot sessions";
    EXPECT_TRUE(is_record(got[0], 8, 1, 40, 1));
}

TEST_F(records_test, DisableAllMarksEveryStartedTrackingUntilAModeOneStartClearsIt)
{
    int a = start_mode(1, 1);
    start_mode(2, 1);
    write_fill(1, 0, 512, 1); // queued before the mark
    ksim::clear_log();
    EXPECT_EQ(ag->error_all_cts().value, 0);
    EXPECT_EQ(ksim::log_lines(),
              (std::vector<std::string>{"<6>vzt: INFO: CTS has been disabled 8.0[63+2048]",
                                        "<6>vzt: INFO: CTS has been disabled 8.0[2111+2048]"}));

    write_fill(1, 512, 512, 2); // not recorded while marked
    change_recrod_request crr;
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(crr.tracking, 0) << "a record of a marked session, and marked sessions";

    stop_id(a);
    start_mode(1, 1); // clears partition 1's mark; partition 2 stays marked
    write_fill(1, 1024, 512, 3);
    got = take_all(crr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_record(got[0], 8, 1, 2, 1));
    EXPECT_EQ(crr.tracking, 0);
}

TEST_F(records_test, ARecordThatCannotBeHadDisablesTracking)
{
    start_mode(1, 1);
    ksim::clear_log();
    ksim::fail_next(ksim::fault_kind::slab, 1, "qmr_record_cache");
    write_fill(1, 0, 512, 1);
    ksim::clear_faults();
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: CTS has been disabled 8.0[63+2048]"));
    EXPECT_EQ(on_disk(1, 0, 512), std::vector<uint8_t>(512, 1)) << "the write went on";
    write_fill(1, 512, 512, 2);
    change_recrod_request crr;
    EXPECT_TRUE(take_all(crr).empty());
    EXPECT_EQ(crr.tracking, 0);
}

// A tracked disk replaced under the same numbers: the tracking's hook stays on the old disk's queue
// and sees none of the new disk's writes. The next records command says so, with no start in
// between, whether the tracking's session still runs or not and whether the new disk is open yet.
struct replaced_tracking_case {
    const char *what;
    bool session_runs;
    bool new_disk_open;
};

void PrintTo(const replaced_tracking_case &c, std::ostream *os)
{
    *os << c.what;
}

class replaced_tracking_test : public records_test,
                               public ::testing::WithParamInterface<replaced_tracking_case>
{
};

TEST_P(replaced_tracking_test, NextRecordsCommandReportsTrackingLost)
{
    const replaced_tracking_case &c = GetParam();
    int id = start_mode(1, 1);
    if (!c.session_runs)
        stop_id(id);
    change_recrod_request crr;
    take_all(crr);
    ASSERT_EQ(crr.tracking, 1);

    ksim::clear_log();
    replace_disk();
    if (c.new_disk_open) {
        // A write no record shows. A running session holds the removed disk open, and with it
        // the numbers: the write reaches the removed disk and fails there.
        std::vector<uint8_t> buf(4096, 0x5c);
        EXPECT_EQ(ksim::fs_write(mount(1), 0, buf.data(), buf.size()),
                  c.session_runs ? -EIO : 4096);
    }
    EXPECT_TRUE(take_all(crr).empty());
    EXPECT_EQ(crr.tracking, 0);
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: CTS has been disabled 8.0[63+2048]"))
        << ksim::log_text();
    take_all(crr);
    EXPECT_EQ(crr.tracking, 0) << "the mark stays until a mode-1 start";
}

INSTANTIATE_TEST_SUITE_P(
    Disks, replaced_tracking_test,
    ::testing::Values(replaced_tracking_case{"SessionRunsNewDiskOpen", true, true},
                      replaced_tracking_case{"SessionRunsNewDiskClosed", true, false},
                      replaced_tracking_case{"SessionStoppedNewDiskOpen", false, true},
                      replaced_tracking_case{"SessionStoppedNewDiskClosed", false, false}),
    [](const auto &info) { return std::string(info.param.what); });

// A mode-1 start clears its tracking's missed-write mark before its last steps; when one of those
// fails, no session vouches for the tracking, and the writes missed before are missed still.
struct failing_step_case {
    const char *what;
    ksim::fault_kind kind;
    bool backing_file; // the fault names the backing file
};

void PrintTo(const failing_step_case &c, std::ostream *os)
{
    *os << c.what;
}

class failed_start_mark_test : public records_test,
                               public ::testing::WithParamInterface<failing_step_case>
{
};

TEST_P(failed_start_mark_test, MarkSetBeforeAFailedStartStaysSet)
{
    const failing_step_case &c = GetParam();
    stop_id(start_mode(1, 1));
    ASSERT_EQ(ag->error_all_cts().value, 0);
    write_fill(1, 0, 512, 1); // missed

    std::string base = dir_ + "/failing";
    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", base, "", 1);
    ksim::fail_next(c.kind, 1, c.backing_file ? base + ".cow_vzt1" : "");
    EXPECT_EQ(ag->start(req).value, -1);
    EXPECT_EQ(ksim::faults_hit(c.kind), 1) << "the fault was not reached";
    ksim::clear_faults();

    write_fill(1, 512, 512, 2);
    change_recrod_request crr;
    take_all(crr);
    EXPECT_EQ(crr.tracking, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, failed_start_mark_test,
    ::testing::Values(failing_step_case{"BackingFile", ksim::fault_kind::filp_open, true},
                      failing_step_case{"VirtualDisk", ksim::fault_kind::alloc_disk, false},
                      failing_step_case{"VirtualQueue", ksim::fault_kind::blk_alloc_queue, false}),
    [](const auto &info) { return std::string(info.param.what); });

// Sizes whose array of 20-byte records wraps in 32 bits to 4, 8 and 12 bytes: refused before
// anything is allocated or taken; the agent's array is left alone and the queued record stays.
TEST_F(records_test, SizesWhoseArrayWouldWrapAreRefusedAndTakeNothing)
{
    start_mode(1, 1);
    write_fill(1, 0, 512, 1);
    ag->unblock_changed_records();
    const size_t room = 4 * sizeof(change_record_usr);
    ksim::uaddr array = ksim::user_alloc(room);
    ksim::uaddr rec = ksim::user_alloc(sizeof(change_recrod_request));
    for (int size : {214748365, 429496730, 1717986919}) {
        SCOPED_TRACE(size);
        memset(ksim::user_ptr(array, room), 0xab, room);
        change_recrod_request crr{size, -1, -1, array};
        memcpy(ksim::user_ptr(rec, sizeof(crr)), &crr, sizeof(crr));
        auto r = ag->raw(IOCTL_GET_CHANGED_RECORDS, rec);
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.error, 1);
        auto *bytes = static_cast<unsigned char *>(ksim::user_ptr(array, room));
        EXPECT_EQ(std::count(bytes, bytes + room, 0xab), static_cast<long>(room));
        memcpy(&crr, ksim::user_ptr(rec, sizeof(crr)), sizeof(crr));
        EXPECT_EQ(crr.tracking, -1) << "the request was written back";
    }
    ksim::user_free(rec);
    ksim::user_free(array);
    change_recrod_request crr;
    auto got = take_all(crr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_record(got[0], 8, 1, 0, 1));
    EXPECT_EQ(crr.tracking, 1) << "a refused size is no missed write";
}

// More records queued than a command asks for: it takes as many as asked, the oldest first, and
// nothing past them in the agent's array; `inqueue` counts the rest, and the next command takes
// them, none lost.
struct fewer_asked_case {
    const char *what;
    int queued, asked;
};

void PrintTo(const fewer_asked_case &c, std::ostream *os)
{
    *os << c.what;
}

class fewer_asked_test : public records_test, public ::testing::WithParamInterface<fewer_asked_case>
{
};

TEST_P(fewer_asked_test, CommandTakesNoMoreThanAskedAndTheNextTakesTheRest)
{
    const fewer_asked_case &c = GetParam();
    start_mode(1, 1);
    // One record per write, each of one sector at sector 8 * i.
    for (int i = 0; i < c.queued; i++)
        write_fill(1, static_cast<uint64_t>(i) * 4096, 512, static_cast<uint8_t>(i + 1));

    // The agent's array has room for what it asks, and a guard record behind it.
    const auto asked = static_cast<size_t>(c.asked);
    const size_t room = (asked + 1) * sizeof(change_record_usr);
    ksim::uaddr array = ksim::user_alloc(room);
    ksim::uaddr rec = ksim::user_alloc(sizeof(change_recrod_request));
    memset(ksim::user_ptr(array, room), 0xab, room);
    change_recrod_request crr{c.asked, -1, -1, array};
    memcpy(ksim::user_ptr(rec, sizeof(crr)), &crr, sizeof(crr));
    EXPECT_EQ(ag->raw(IOCTL_GET_CHANGED_RECORDS, rec).value, c.asked);
    memcpy(&crr, ksim::user_ptr(rec, sizeof(crr)), sizeof(crr));
    std::vector<change_record_usr> got(asked + 1);
    memcpy(got.data(), ksim::user_ptr(array, room), room);
    auto *guard = static_cast<unsigned char *>(ksim::user_ptr(array, room)) + room -
                  sizeof(change_record_usr);
    EXPECT_EQ(std::count(guard, guard + sizeof(change_record_usr), 0xab),
              static_cast<long>(sizeof(change_record_usr)))
        << "the command wrote past the " << c.asked << " records asked for";
    ksim::user_free(rec);
    ksim::user_free(array);
    EXPECT_EQ(crr.inqueue, c.queued - c.asked);
    EXPECT_EQ(crr.tracking, 1);
    for (int i = 0; i < c.asked; i++)
        EXPECT_TRUE(is_record(got[static_cast<size_t>(i)], 8, 1, 8 * static_cast<uint64_t>(i), 1))
            << "record " << i;

    auto rest = take(c.queued + 1, crr);
    EXPECT_EQ(crr.inqueue, 0);
    for (int i = c.asked; i < c.queued; i++)
        EXPECT_TRUE(is_record(rest[static_cast<size_t>(i - c.asked)], 8, 1,
                              8 * static_cast<uint64_t>(i), 1))
            << "record " << i << " was lost";
    EXPECT_TRUE(is_record(rest[static_cast<size_t>(c.queued - c.asked)], 0, 0, 0, 0))
        << "more records than were queued";
}

INSTANTIATE_TEST_SUITE_P(Counts, fewer_asked_test,
                         ::testing::Values(fewer_asked_case{"OneOfTwo", 2, 1},
                                           fewer_asked_case{"ThreeOfFive", 5, 3},
                                           fewer_asked_case{"AllButOne", 5, 4},
                                           fewer_asked_case{"AsManyAsQueued", 4, 4}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(records_test, AReaderWaitsUntilAsManyRecordsAsItAskedForAreQueued)
{
    start_mode(1, 1);
    std::atomic<int> result{-5};
    change_recrod_request crr{2, -1, -1, 0};
    std::vector<change_record_usr> got;
    std::thread reader([&] {
        vzt::agent other;
        result = other.changed_records(crr, got).value;
    });
    write_fill(1, 0, 512, 1);
    write_fill(1, 512, 512, 2);
    reader.join();
    EXPECT_EQ(result, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(is_record(got[0], 8, 1, 0, 1));
    EXPECT_TRUE(is_record(got[1], 8, 1, 1, 1));
    EXPECT_EQ(crr.inqueue, 0);
}

TEST_F(records_test, ShutdownEmptiesTheQueue)
{
    start_mode(1, 1);
    write_fill(1, 0, 512, 1);
    write_fill(1, 512, 512, 1);
    EXPECT_EQ(ag->unload().value, 0);
    change_recrod_request crr;
    EXPECT_TRUE(take_all(crr).empty());
    EXPECT_EQ(crr.inqueue, 0);
    requests_.clear();
}

// A write has found its partition's change tracking and is about to record in it when the
// shutdown runs: the shutdown waits for the write before it releases the tracking and empties the
// queue, so the record is neither made in a freed tracking nor left queued after the emptying.
TEST_F(records_test, ShutdownWaitsForAWriteThatIsRecordingItsChange)
{
    stop_id(start_mode(1, 1)); // the tracking keeps the disk hooked; no session matches the write
    ksim::pause_next(ksim::fault_kind::slab, "qmr_record_cache");
    own_bio write(bdev(1), 8, 1, WRITE, 0x5a);
    vzt_test::task_thread writer([&] { write.submit(); });
    ASSERT_TRUE(vzt_test::eventually([] { return ksim::paused_calls() == 1; }));

    vzt_test::task_thread shutdown([&] { EXPECT_EQ(ag->unload().value, 0); });
    EXPECT_TRUE(shutdown.sleeping()) << "the shutdown did not wait for the write";
    ksim::release_paused();
    ASSERT_TRUE(shutdown.finished());
    ASSERT_TRUE(writer.finished());
    ASSERT_TRUE(write.finished());
    EXPECT_EQ(write.error(), 0);

    change_recrod_request crr;
    EXPECT_TRUE(take_all(crr).empty()) << "a record outlived the shutdown";
    EXPECT_EQ(crr.inqueue, 0);
    requests_.clear();
}

// Every reader that waits is released by the shutdown, however many there are, and no reader
// waits after it; the control device is then closed by all of them, so the module unloads.
TEST_F(records_test, ShutdownReleasesEveryWaitingReaderAndNoneWaitsAfterIt)
{
    start_mode(1, 1);
    write_fill(1, 0, 512, 1);
    constexpr int readers = 3;
    std::atomic<int> results[readers];
    std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
    for (int r = 0; r < readers; r++) {
        results[r] = -5;
        tasks.push_back(std::make_unique<vzt_test::task_thread>([&, r] {
            vzt::agent own;
            change_recrod_request crr{100, -1, -1, 0};
            std::vector<change_record_usr> got;
            results[r] = own.changed_records(crr, got).value;
        }));
    }
    for (auto &t : tasks)
        EXPECT_TRUE(t->sleeping());

    EXPECT_EQ(ag->unload().value, 0);
    requests_.clear();
    auto ended = [&] {
        int n = 0;
        for (auto &result : results)
            n += result.load() != -5 ? 1 : 0;
        return n;
    };
    vzt_test::eventually([&] { return ended() == readers; });
    EXPECT_EQ(ended(), readers) << "readers left waiting by the shutdown";
    // Readers the shutdown left waiting are let go one by one, so that the test ends.
    for (int tries = 0; ended() < readers && tries < 100; tries++) {
        int before = ended();
        ag->unblock_changed_records();
        vzt_test::eventually([&] { return ended() > before; }, std::chrono::milliseconds(500));
    }
    tasks.clear();
    int delivered = 0;
    for (auto &result : results) {
        EXPECT_GE(result.load(), 0);
        delivered += result.load();
    }
    EXPECT_LE(delivered, 1) << "one record was queued";

    for (int later = 0; later < 2; later++) {
        std::atomic<int> result{-5};
        std::atomic<bool> looked{false};
        vzt_test::task_thread reader([&] {
            change_recrod_request crr{100, -1, -1, 0};
            std::vector<change_record_usr> got;
            result = ag->changed_records(crr, got).value;
            // The task stays while the test looks at its sleeps.
            while (!looked)
                std::this_thread::yield();
        });
        // A command that waits blocks at once; one that does not never blocks.
        vzt_test::eventually(
            [&] { return result.load() != -5 || ksim::host_sleeps(reader.task()) > 0; });
        bool ended = result.load() != -5;
        looked = true;
        EXPECT_TRUE(ended) << "a records command waited after the shutdown";
        if (!ended)
            vzt::agent().unblock_changed_records();
        EXPECT_TRUE(reader.finished());
        EXPECT_EQ(result.load(), 0);
    }

    ag.reset();
    EXPECT_EQ(ksim::rmmod(vzt::test::module_name), 0) << "the control device is still open";
}
