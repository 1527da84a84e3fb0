// Disks that come and go under sessions and change tracking: a disk pulled while a session of it
// runs, a disk made again under the same numbers (with its partition elsewhere, or on the queue
// of the controller it shares with another disk), and every look of the agent, which must be told
// at once that the image is no longer the disk's.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/syscalls.h>

#include "support/cow_fixture.h"
#include "platform/task_support.h"

#include "session.h"

using vzt::test::chunk_bytes;
using vzt::test::chunk_sectors;
using vzt::test::own_bio;

namespace
{

const char *const replaced_line =
    "<3>vzt: ERROR: the origin disk (8,1) of session vzt1 was replaced.";

class disks_test : public vzt::test::cow_fixture
{
  protected:
    static constexpr sector_t part = 8 * chunk_sectors;
    // Room for the partition to move on by 128 sectors when the disk is made again.
    static constexpr sector_t disk_sectors = part + 63 + 128;

    u64 slots(size_t i) { return session(i).cs->pos; }

    bool hooked() { return ksim::disk_queue(disk_)->make_request_fn != ksim::disk_make_request; }

    void unmount(int partno)
    {
        ksim::umount_fs(mounts_[partno]);
        mounts_[partno] = nullptr;
    }

    // A disk of major 8 with one partition at `start`, every byte `fill`, on the queue of
    // `queue_of` when given (disks of one controller).
    static ksim::disk *filled_disk(const char *name, unsigned first_minor, uint8_t fill,
                                   sector_t start = 63, ksim::disk *queue_of = nullptr)
    {
        ksim::disk_config cfg;
        cfg.name = name;
        cfg.major = 8;
        cfg.first_minor = first_minor;
        cfg.sectors = disk_sectors;
        cfg.partitions = {{start, part}};
        cfg.share_queue_with = queue_of;
        ksim::disk *d = ksim::create_disk(cfg);
        EXPECT_NE(d, nullptr);
        if (d) {
            std::vector<uint8_t> bytes(disk_sectors * 512, fill);
            ksim::disk_write(d, 0, bytes.data(), bytes.size());
        }
        return d;
    }

    // sda, every byte `fill`.
    void make_filled_disk(uint8_t fill, sector_t start = 63, ksim::disk *queue_of = nullptr)
    {
        disk_ = filled_disk("sda", 0, fill, start, queue_of);
        if (mounts_.size() < 2)
            mounts_.resize(2, nullptr);
    }

    // sda is pulled, its filesystem still mounted: the mount holds the removed disk until the
    // teardown unmounts it.
    void pull_disk()
    {
        ksim::destroy_disk(disk_);
        disk_ = nullptr;
    }

    // The old disk is unmounted and removed; a new one of the same numbers and layout, every
    // byte `fill`, takes its place, mounted (open) when `open`.
    void replace_disk(uint8_t fill, bool open)
    {
        unmount(1);
        pull_disk();
        make_filled_disk(fill);
        if (open)
            mount(1);
    }

    // Stops a session whose stop is to say that its disk went; the command's result.
    int stop_failed(size_t i)
    {
        snap_shot_request req = session(i).request;
        int result = ag->stop(req).value;
        session(i).id = 0;
        session(i).cs = nullptr;
        return result;
    }

    // The records command's `tracking`; the command takes up to 16 queued records.
    int tracking()
    {
        ag->unblock_changed_records();
        change_recrod_request crr = {16, -1, -1, 0};
        std::vector<change_record_usr> got;
        EXPECT_GE(ag->changed_records(crr, got).value, 0);
        return crr.tracking;
    }
};

} // namespace

// The disk is replaced under the same numbers while change tracking holds its hook: a start on
// the new disk hooks the new disk's queue, and the tracking reports the writes it missed.
class replaced_disk_test : public disks_test, public ::testing::WithParamInterface<int>
{
};

TEST_P(replaced_disk_test, StartHooksTheQueueTheDiskHasNow)
{
    make_disk(part + 63, {{63, part}});
    mount(1);
    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", dir_ + "/ct", "", 1);
    ASSERT_EQ(ag->start(req).value, 0) << ksim::log_text();
    snap_shot_request stop_req = req;
    ASSERT_EQ(ag->stop(stop_req).value, 0);
    ASSERT_TRUE(hooked());

    unmount(1);
    pull_disk();
    make_disk(part + 63, {{63, part}});
    ASSERT_FALSE(hooked());

    size_t s = start(1, 0, GetParam());
    EXPECT_TRUE(hooked()) << "the new disk's queue carries no hook";
    write_fill(1, 3 * chunk_bytes, 4096, 0x44);
    EXPECT_EQ(slots(s), 1u);
    EXPECT_TRUE(image_matches(s));
    EXPECT_EQ(tracking(), 0) << "the tracking missed the new disk's writes";

    stop(session(s));
    EXPECT_TRUE(hooked()) << "the tracking's hold moved to the new queue";
    EXPECT_EQ(ag->unload().value, 0);
    EXPECT_FALSE(hooked());
}

INSTANTIATE_TEST_SUITE_P(Modes, replaced_disk_test, ::testing::Values(0, 1),
                         [](const auto &info) { return "Mode" + std::to_string(info.param); });

// A disk replaced under the same numbers while a session of it runs. The session's image is of
// the disk it froze: once that disk has gone, nothing the numbers read may pass for it.
enum class first_request { read_never_copied, read_copied, write_never_copied };

struct replaced_origin_case {
    const char *what;
    int mode;
    bool new_disk_open;
    first_request first;
};

void PrintTo(const replaced_origin_case &c, std::ostream *os)
{
    *os << c.what;
}

class replaced_origin_test : public disks_test,
                             public ::testing::WithParamInterface<replaced_origin_case>
{
};

TEST_P(replaced_origin_test, FirstRequestFailsTheSessionAndNoneReadsTheNewDisk)
{
    const replaced_origin_case &c = GetParam();
    make_filled_disk(0xa1);
    size_t s = start(1, 0, c.mode);
    write_fill(1, 2 * chunk_bytes, 4096, 0x11); // chunk 2 copied: its 0xa1 bytes are the image's
    int fd = open_virtual(s);
    replace_disk(0xb2, c.new_disk_open);
    ksim::clear_log();

    std::vector<uint8_t> buf(4096, 0x33);
    errno = 0;
    ssize_t moved = -1;
    switch (c.first) {
    case first_request::read_never_copied:
        moved = ksim::sys_pread(fd, buf.data(), buf.size(), 5 * chunk_bytes);
        break;
    case first_request::read_copied:
        moved = ksim::sys_pread(fd, buf.data(), buf.size(), 2 * chunk_bytes);
        break;
    case first_request::write_never_copied:
        moved = ksim::sys_pwrite(fd, buf.data(), buf.size(), 6 * chunk_bytes + 512);
        break;
    }
    EXPECT_EQ(moved, -1) << "byte 0: " << int(buf[0]);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(session_error(s), "ORIGIN DISK REPLACED");
    EXPECT_TRUE(ksim::log_contains(replaced_line)) << ksim::log_text();
    // The tracking of the partition has missed the new disk's writes: it is told at once.
    EXPECT_EQ(ksim::log_contains("<6>vzt: INFO: CTS has been disabled 8.0[63+1024]"), c.mode == 1)
        << ksim::log_text();

    // The session is failed: no request of its image is served any more, from the backing file
    // or from the disk.
    for (uint64_t pos = 0; pos < part * 512; pos += 4096) {
        ssize_t n = ksim::sys_pread(fd, buf.data(), buf.size(), static_cast<int64_t>(pos));
        ASSERT_EQ(n, -1) << "read at " << pos << " gave byte " << int(buf[0]);
    }
    EXPECT_EQ(ksim::log_count(replaced_line), 1u) << "the loss is told once";
    close_virtual(fd);
    EXPECT_EQ(stop_failed(s), -1) << "the stop says that the image was not the disk's";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, replaced_origin_test,
    ::testing::Values(
        replaced_origin_case{"ReadNeverCopied", 0, true, first_request::read_never_copied},
        replaced_origin_case{"ReadCopied", 0, true, first_request::read_copied},
        replaced_origin_case{"WriteNeverCopied", 0, true, first_request::write_never_copied},
        replaced_origin_case{"ReadNeverCopiedNewDiskClosed", 0, false,
                             first_request::read_never_copied},
        replaced_origin_case{"ReadNeverCopiedModeOne", 1, true, first_request::read_never_copied},
        replaced_origin_case{"WriteNeverCopiedModeOne", 1, true, first_request::write_never_copied},
        replaced_origin_case{"ReadCopiedModeOneNewDiskClosed", 1, false,
                             first_request::read_copied}),
    [](const auto &info) { return std::string(info.param.what); });

// A session holds the disk it froze open, and with it the disk's numbers: after the disk is
// removed and a new one made under the same numbers, what is opened by those numbers is still the
// removed disk until the session is stopped and the last of its other holders has closed it.
TEST_F(disks_test, NumbersLeadToTheRemovedDiskUntilItsSessionStops)
{
    make_filled_disk(0xa1);
    size_t old_session = start(1, 0, 1);
    replace_disk(0xb2, true);

    std::vector<uint8_t> buf(4096, 0x44);
    EXPECT_EQ(ksim::fs_write(mount(1), 3 * chunk_bytes, buf.data(), buf.size()), -EIO);
    EXPECT_EQ(slots(old_session), 0u) << "a write of the removed disk was copied";
    EXPECT_EQ(session_error(old_session), "ORIGIN DISK REPLACED");
    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", dir_ + "/new", "");
    EXPECT_EQ(ag->start(req).value, -1);
    EXPECT_TRUE(ksim::log_contains("<3>vzt: ERROR: the disk of device (8,1) was removed."))
        << ksim::log_text();
    EXPECT_EQ(ksim::disk_bios_received(disk_), 0u) << "the new disk was reached";

    EXPECT_EQ(stop_failed(old_session), -1);
    unmount(1);
    size_t s = start(1);
    ASSERT_TRUE(hooked());
    write_fill(1, 3 * chunk_bytes, 4096, 0x44);
    EXPECT_EQ(slots(s), 1u);
    EXPECT_TRUE(image_matches(s));
    EXPECT_EQ(session_error(s), "");
}

// A request of the image has passed every check and stands at its hand-off to the submit thread
// (a read of a never-copied chunk, or the read of a copy that a write to the image makes) when
// the disk is pulled (its filesystem unmounted first, or still mounted), and maybe made again
// under the same numbers with other bytes. It is sent to the disk the session holds, and to no
// other: it fails, and reads nothing of the new disk.
struct sent_after_removal_case {
    const char *what;
    bool write;
    bool made_again;
    bool unmounted;
};

void PrintTo(const sent_after_removal_case &c, std::ostream *os)
{
    *os << c.what;
}

class sent_after_removal_test : public disks_test,
                                public ::testing::WithParamInterface<sent_after_removal_case>
{
};

TEST_P(sent_after_removal_test, FailsAndReadsNoOtherDisk)
{
    const sent_after_removal_case &c = GetParam();
    make_filled_disk(0xa1);
    size_t s = start(1);
    int fd = open_virtual(s);

    ksim::pause_next(ksim::fault_kind::slab, "qmr_submit_cache");
    std::vector<uint8_t> buf(4096, 0x33);
    ssize_t moved = 0;
    int error = 0;
    vzt_test::task_thread request([&] {
        moved = c.write ? ksim::sys_pwrite(fd, buf.data(), buf.size(), 5 * chunk_bytes)
                        : ksim::sys_pread(fd, buf.data(), buf.size(), 5 * chunk_bytes);
        error = errno;
    });
    ASSERT_TRUE(vzt_test::eventually([] { return ksim::paused_calls() == 1; }));
    if (c.unmounted)
        unmount(1);
    pull_disk();
    if (c.made_again) {
        make_filled_disk(0xb2);
        if (c.unmounted)
            mount(1); // the numbers opened again, as a new mount of them does
    }
    ksim::release_paused();
    ASSERT_TRUE(request.finished());

    EXPECT_EQ(moved, -1);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0x33)) << "the request read something";
    if (c.made_again) {
        EXPECT_EQ(ksim::disk_bios_received(disk_), 0u) << "the new disk was reached";
    }
    EXPECT_EQ(session_error(s), "ORIGIN DISK REPLACED");
    close_virtual(fd);
    EXPECT_EQ(stop_failed(s), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, sent_after_removal_test,
    ::testing::Values(sent_after_removal_case{"ReadRemoved", false, false, false},
                      sent_after_removal_case{"ReadRemovedUnmounted", false, false, true},
                      sent_after_removal_case{"ReadMadeAgain", false, true, true},
                      sent_after_removal_case{"WriteRemoved", true, false, false},
                      sent_after_removal_case{"WriteRemovedUnmounted", true, false, true},
                      sent_after_removal_case{"WriteMadeAgain", true, true, true}),
    [](const auto &info) { return std::string(info.param.what); });

// A disk pulled while a session of it runs, and no request has reached the session since: the
// first look of the agent, whichever it is, tells that the session failed, and the loss is logged
// once however often it is looked at.
enum class look { list, fixed_list, error_text, stop, records };

struct look_case {
    const char *what;
    look how;
};

void PrintTo(const look_case &c, std::ostream *os)
{
    *os << c.what;
}

class removal_look_test : public disks_test, public ::testing::WithParamInterface<look_case>
{
  protected:
    // What the look tells of session s: whether it failed.
    bool told_failed(look how, size_t s)
    {
        switch (how) {
        case look::list: {
            std::vector<struct session_list> list;
            EXPECT_EQ(ag->session_list(2, list).value, 0);
            return list[0].id == session(s).id && list[0].error == 1;
        }
        case look::fixed_list: {
            struct session_list list[SESSION_LIST_FIXED_ENTRIES] = {};
            EXPECT_EQ(ag->session_list_fixed(list).value, 0);
            return list[0].id == session(s).id && list[0].error == 1;
        }
        case look::error_text:
            return session_error(s) == "ORIGIN DISK REPLACED";
        case look::stop:
            return stop_failed(s) == -1;
        case look::records:
            return tracking() == 0;
        }
        return false;
    }
};

TEST_P(removal_look_test, FirstLookTellsTheSessionFailed)
{
    const look_case &c = GetParam();
    make_filled_disk(0xa1);
    size_t s = start(1, 0, 1);
    ASSERT_EQ(tracking(), 1);
    pull_disk();
    ksim::clear_log();

    EXPECT_TRUE(told_failed(c.how, s));
    if (c.how == look::records) {
        EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: CTS has been disabled 8.0[63+1024]"))
            << ksim::log_text();
        EXPECT_EQ(session_error(s), "ORIGIN DISK REPLACED");
    }
    if (c.how != look::stop) {
        EXPECT_TRUE(told_failed(c.how, s)) << "a second look";
        EXPECT_EQ(stop_failed(s), -1);
    }
    EXPECT_EQ(ksim::log_count(replaced_line), 1u) << ksim::log_text();
}

INSTANTIATE_TEST_SUITE_P(Looks, removal_look_test,
                         ::testing::Values(look_case{"SessionList", look::list},
                                           look_case{"FixedSessionList", look::fixed_list},
                                           look_case{"ErrorText", look::error_text},
                                           look_case{"Stop", look::stop},
                                           look_case{"Records", look::records}),
                         [](const auto &info) { return std::string(info.param.what); });

// Disks of one controller share one request queue. While sda is hooked, sdb's requests pass
// through the hook untouched; and sda made again on that queue under its old numbers is not the
// disk its session froze.
TEST_F(disks_test, DisksSharingAQueueAreToldApart)
{
    make_filled_disk(0xa1);
    ksim::disk *sdb = filled_disk("sdb", 16, 0xc3, 63, disk_);
    ASSERT_NE(sdb, nullptr);
    size_t s = start(1, 0, 1);
    ASSERT_TRUE(hooked());
    block_device *other = ksim::open_bdev(ksim::disk_dev(sdb, 1));
    ASSERT_NE(other, nullptr);
    {
        own_bio write(other, 3 * chunk_sectors, 1, WRITE, 0x5d);
        write.submit();
        ASSERT_TRUE(write.finished());
        EXPECT_EQ(write.error(), 0) << "the other disk's write failed at the hook";
    }
    std::vector<uint8_t> written(4096);
    ksim::disk_read(sdb, 63 + 3 * chunk_sectors, written.data(), written.size());
    EXPECT_EQ(written, std::vector<uint8_t>(4096, 0x5d));
    EXPECT_EQ(slots(s), 0u) << "the other disk's write was copied";
    EXPECT_EQ(tracking(), 1);

    int fd = open_virtual(s);
    pull_disk();
    make_filled_disk(0xb2, 63, sdb);
    ASSERT_EQ(ksim::disk_queue(disk_), ksim::disk_queue(sdb));
    std::vector<uint8_t> buf(4096, 0x33);
    EXPECT_EQ(ksim::sys_pread(fd, buf.data(), buf.size(), 5 * chunk_bytes), -1);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0x33)) << "the image read the new disk";
    EXPECT_EQ(session_error(s), "ORIGIN DISK REPLACED");
    EXPECT_EQ(tracking(), 0);
    close_virtual(fd);
    EXPECT_EQ(stop_failed(s), -1);
    ksim::close_bdev(other);
    ksim::destroy_disk(sdb);
}

// The start stands at a step of its own (a sync, the freeze, the thaw) when its disk is pulled and
// made again with the partition 128 sectors further on, as a drive made again with another table.
// Before the freeze's end the start fails; after it the session started on the old disk, and its
// first look fails it. Nothing of the new disk, nor of the old disk at the wrong offset, is read.
struct replaced_at_step_case {
    const char *what;
    ksim::fs_event_kind at;
    bool starts;
};

void PrintTo(const replaced_at_step_case &c, std::ostream *os)
{
    *os << c.what;
}

class replaced_at_step_test : public disks_test,
                              public ::testing::WithParamInterface<replaced_at_step_case>
{
};

TEST_P(replaced_at_step_test, StartImagesNoOtherPartition)
{
    const replaced_at_step_case &c = GetParam();
    make_filled_disk(0xa1);
    mount(1);
    bool replaced = false;
    ksim::set_fs_event_hook([&](const ksim::fs_event &e) {
        if (e.kind != c.at || replaced)
            return;
        replaced = true;
        pull_disk();
        make_filled_disk(0xb2, 63 + 128);
    });
    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", dir_ + "/img", "", 1);
    int result = ag->start(req).value;
    ksim::set_fs_event_hook({});
    ASSERT_TRUE(replaced);

    if (!c.starts) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(ksim::log_contains("<3>vzt: ERROR: the disk of device (8,1) was removed."))
            << ksim::log_text();
        int count = -1;
        EXPECT_EQ(ag->session_count(count).value, 0);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(vzt_test::kernel_threads_ended());
        EXPECT_EQ(ksim::files_live(), 0);
    } else {
        ASSERT_EQ(result, 0) << ksim::log_text();
        vzt::test::started_session started;
        started.id = req.id;
        started.request = req;
        sessions_.push_back(started);
        int fd = open_virtual(sessions_.size() - 1);
        std::vector<uint8_t> buf(4096, 0x33);
        EXPECT_EQ(ksim::sys_pread(fd, buf.data(), buf.size(), 0), -1);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0x33)) << "the image read a disk";
        close_virtual(fd);
        EXPECT_EQ(stop_failed(sessions_.size() - 1), -1);
    }
    EXPECT_EQ(ksim::disk_bios_received(disk_), 0u) << "the new disk was reached";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, replaced_at_step_test,
    ::testing::Values(replaced_at_step_case{"AtTheSync", ksim::fs_event_kind::fsync, false},
                      replaced_at_step_case{"AtTheFreeze", ksim::fs_event_kind::freeze, false},
                      replaced_at_step_case{"AtTheThaw", ksim::fs_event_kind::thaw, true}),
    [](const auto &info) { return std::string(info.param.what); });
