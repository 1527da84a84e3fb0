// Every way a start can fail, by fault injection or by the device: the messages, what the failed
// start leaves for its caller, and that the caller's stop and teardown take all of it down.
#include <gtest/gtest.h>

#include <cstring>

#include "session_fixture.h"

using namespace vzt::test;

namespace {

enum class device {
    sda1,          // partition 1 of a disk with a mounted filesystem
    unmounted,     // partition 1 of a disk that nobody holds open
    outside_table, // a disk whose major the hook table cannot hold
    odd_sectors,   // a disk whose sector size does not divide the chunk size
};

struct start_failure {
    const char *name;
    int mode;
    ksim::fault_kind kind;
    int nth;            // 0: no fault
    const char *target; // the fault's name; "{file}" is the backing file's name
    device dev;
    bool long_base;     // a backing-file base whose full name does not fit
    std::vector<std::string> messages; // "{file}" is the backing file's name
    bool built;         // construction succeeded: the start command's own message follows
    bool tracking_stays; // mode 1 that failed after its change tracking started
};

std::string substitute(std::string text, const std::string &file)
{
    if (size_t at = text.find("{file}"); at != std::string::npos)
        text.replace(at, 6, file);
    return text;
}

class StartFailure : public session_test, public ::testing::WithParamInterface<start_failure> {
  protected:
    ksim::disk *failing_disk(device dev)
    {
        ksim::disk_config cfg = two_partition_disk("sdf", 8);
        switch (dev) {
        case device::sda1:
            return sda;
        case device::unmounted:
            cfg.first_minor = 32;
            return make_disk(cfg);
        case device::outside_table:
            cfg.major = 300;
            break;
        case device::odd_sectors:
            cfg.hardsect = 3072;
            cfg.sectors = 19968;
            cfg.partitions = {{66, 8010}};
            break;
        }
        ksim::disk *d = make_disk(cfg);
        mount(d, 1);
        return d;
    }

    ksim::disk *sda = nullptr;
};

} // namespace

TEST_P(StartFailure, ReportsAndLeavesNothingBehind)
{
    const start_failure &c = GetParam();
    sda = make_disk(two_partition_disk());
    mount(sda, 1);
    // A session started and stopped first makes the disk's hook-table entry, which stays while
    // the module is loaded; everything else must be back after the failed start.
    ASSERT_EQ(start(request(sda, 1)), 1);
    ASSERT_EQ(stop(1).value, 0);

    ksim::disk *d = failing_disk(c.dev);
    ASSERT_NE(d, nullptr);
    snap_shot_request req = request(d, 1, c.mode);
    if (c.long_base) {
        memset(req.backing_file, 'x', 4090);
        req.backing_file[0] = '/';
        req.backing_file[4090] = 0;
    }
    dev_t dev = ksim::disk_dev(d, 1);
    std::string pair = "(" + std::to_string(MAJOR(dev)) + "," + std::to_string(MINOR(dev)) + ")";
    std::string file = base() + ".cow_vzt1";

    memory_baseline before;
    block_baseline blocks_before;
    ksim::clear_log();
    ksim::clear_fs_events();
    if (c.nth)
        ksim::fail_nth(c.kind, c.nth, substitute(c.target, file));
    vzt::call_result r = ag->start(req);
    EXPECT_EQ(ksim::faults_hit(c.kind), c.nth ? 1 : 0) << "the fault was not reached";
    ksim::clear_faults();

    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(req.active_sessions, 0);
    for (const std::string &m : c.messages)
        EXPECT_TRUE(ksim::log_contains(substitute(m, file))) << substitute(m, file) << "\n"
                                                             << ksim::log_text();
    std::string command_message = c.built ? "<3>vzt: ERROR: could not start new session for device:"
                                          : "<3>vzt: ERROR: could not create new session for device:";
    EXPECT_TRUE(ksim::log_contains(command_message + pair + ".")) << ksim::log_text();
    EXPECT_EQ(ksim::log_count("<6>vzt: INFO: starting new session on device:" + pair + "."),
              c.built ? 1u : 0u);

    EXPECT_EQ(session_count(), 0);
    std::vector<struct session_list> list;
    ASSERT_EQ(ag->session_list(1, list).value, 0);
    EXPECT_EQ(list[0].id, 0) << "the failed session is not listed";
    EXPECT_TRUE(ksim::live_kernel_threads().empty()) << "the caller's stop ends started threads";
    EXPECT_EQ(ksim::files_live(), 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    EXPECT_EQ(hooked(d), c.tracking_stays);
    size_t freezes = 0, thaws = 0;
    for (const ksim::fs_event &e : ksim::fs_events()) {
        freezes += e.kind == ksim::fs_event_kind::freeze;
        thaws += e.kind == ksim::fs_event_kind::thaw;
    }
    EXPECT_EQ(freezes, thaws) << "the filesystem is left frozen";
    blocks_before.expect_unchanged();
    if (!c.tracking_stays) {
        before.expect_unchanged();
    } else {
        // The change-tracking session stays registered until the shutdown.
        EXPECT_EQ(ksim::kmalloc_live(), before.kmalloc + 1);
        ASSERT_EQ(ag->unload().value, 0);
        EXPECT_FALSE(hooked(d));
        before.expect_unchanged();
        return;
    }

    // Nothing the failed start took is still taken: the next session gets id 1 and major 121.
    if (c.dev == device::sda1 && !c.long_base) {
        ASSERT_EQ(start(request(sda, 1, c.mode)), 1);
        EXPECT_TRUE(ksim::blkdev_registered(clone_major));
        ASSERT_EQ(stop(1).value, 0);
    }
}

namespace {

using ksim::fault_kind;

const std::string E = "<3>vzt: ERROR: ";

std::vector<start_failure> start_failures()
{
    // kmalloc calls of a start: the command's request buffer (1), then the session record (2),
    // its three side records (3-5), the three thread blocks (6-8) and, in mode 1, the change
    // tracking (9); the virtual device's record comes after the hook-table entry exists.
    return {
        {"SessionRecord", 0, fault_kind::kmalloc, 2, "", device::sda1, false,
         {E + "could not allocate new cow session for (8,1)."}, false, false},
        {"SnapInfo", 0, fault_kind::kmalloc, 3, "", device::sda1, false,
         {E + "could not allocate snap info storage for (8,1)."}, false, false},
        {"OtherInfo", 0, fault_kind::kmalloc, 4, "", device::sda1, false,
         {E + "could not allocate other info storage for (8,1)."}, false, false},
        {"DebugInfo", 0, fault_kind::kmalloc, 5, "", device::sda1, false,
         {E + "could not allocate debug info storage for (8,1)."}, false, false},
        {"BlockDeviceInfo", 0, fault_kind::bdget, 1, "", device::sda1, false,
         {E + "could not get block device info for (8,1)."}, false, false},
        {"DeviceNobodyHoldsOpen", 0, fault_kind::kmalloc, 0, "", device::unmounted, false,
         {E + "could not get block device info for (8,33)."}, false, false},
        {"BackingFileNameTooLong", 0, fault_kind::kmalloc, 0, "", device::sda1, true,
         {E + "backing file name too long for (8,1)."}, false, false},
        {"SectorSizeDoesNotDivideChunk", 0, fault_kind::kmalloc, 0, "", device::odd_sectors, false,
         {E + "chunk size is not a multiple of device block size."}, false, false},
        {"ChunkTable", 0, fault_kind::vmalloc, 1, "", device::sda1, false,
         {E + "could not create chunk table for (8,1)."}, false, false},
        {"InFlightTable", 0, fault_kind::vmalloc, 2, "", device::sda1, false,
         {E + "could not create in flight table for (8,1)."}, false, false},
        {"CopyThreadBlock", 0, fault_kind::kmalloc, 6, "", device::sda1, false,
         {E + "could not allocate real thread info for (8,1)."}, false, false},
        {"VirtualThreadBlock", 0, fault_kind::kmalloc, 7, "", device::sda1, false,
         {E + "could not allocate virtual thread info for (8,1)."}, false, false},
        {"SubmitThreadBlock", 0, fault_kind::kmalloc, 8, "", device::sda1, false,
         {E + "could not allocate mrf thread info for (8,1)."}, false, false},
        {"ChangeTracking", 1, fault_kind::kmalloc, 9, "", device::sda1, false,
         {E + "could not create new change tracking session for device:(8,1)."}, false, false},
        {"StartBlockDevice", 0, fault_kind::bdget, 2, "", device::sda1, false,
         {E + "could not get block device for device (8,1)."}, true, false},
        {"SubmitThread", 0, fault_kind::kernel_thread, 1, "", device::sda1, false,
         {E + "could not start submit thread for device (8,1)."}, true, false},
        {"CopyThread", 0, fault_kind::kernel_thread, 2, "", device::sda1, false,
         {E + "could not start cow write threat for device (8,1)."}, true, false},
        {"VirtualThread", 0, fault_kind::kernel_thread, 3, "", device::sda1, false,
         {E + "could not start virt file io thread for device (8,1)."}, true, false},
        {"VirtualThreadModeOne", 1, fault_kind::kernel_thread, 3, "", device::sda1, false,
         {E + "could not start virt file io thread for device (8,1)."}, true, false},
        {"Hook", 0, fault_kind::kmalloc, 0, "", device::outside_table, false,
         {E + "could not set MRF for new session on device (300,1)"}, true, false},
        {"BackingFile", 0, fault_kind::filp_open, 1, "{file}", device::sda1, false,
         {E + "could not open backing file: '{file}'."}, true, false},
        {"BackingFileModeOne", 1, fault_kind::filp_open, 1, "{file}", device::sda1, false,
         {E + "could not open backing file: '{file}'."}, true, true},
        {"BlockMajor", 0, fault_kind::register_blkdev, 1, "121", device::sda1, false,
         {E + "could not init clone devices driver.",
          E + "could not set up clone device for device (8,1)"},
         true, false},
        {"VirtualDeviceRecord", 0, fault_kind::kmalloc, 9, "", device::sda1, false,
         {E + "could not create new replica for device (8,1).",
          E + "could not set up clone device for device (8,1)"},
         true, false},
        {"VirtualDisk", 0, fault_kind::alloc_disk, 1, "", device::sda1, false,
         {E + "could not create new replica for device (8,1).",
          E + "could not set up clone device for device (8,1)"},
         true, false},
        {"VirtualQueue", 0, fault_kind::blk_alloc_queue, 1, "", device::sda1, false,
         {E + "could not create new replica for device (8,1).",
          E + "could not set up clone device for device (8,1)"},
         true, false},
        {"VirtualDeviceModeOne", 1, fault_kind::alloc_disk, 1, "", device::sda1, false,
         {E + "could not create new replica for device (8,1).",
          E + "could not set up clone device for device (8,1)"},
         true, true},
    };
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Session, StartFailure, ::testing::ValuesIn(start_failures()),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed virtual-device creation while another device exists leaves the major registered for
// that device, and the major goes with the last device.
TEST_F(session_test, FailedVirtualDeviceKeepsTheMajorOfALiveDevice)
{
    ksim::disk *sda = make_disk(two_partition_disk());
    mount(sda, 1);
    ASSERT_EQ(start(request(sda, 1)), 1);
    ksim::fail_next(ksim::fault_kind::alloc_disk);
    snap_shot_request req = request(sda, 1);
    EXPECT_EQ(ag->start(req).value, -1);
    EXPECT_EQ(req.active_sessions, 1);
    EXPECT_TRUE(ksim::blkdev_registered(clone_major));
    EXPECT_EQ(session_count(), 1);
    EXPECT_TRUE(hooked(sda)) << "the failed session gave back only its own hold";
    EXPECT_EQ(ksim::live_kernel_threads().size(), 3u);
    EXPECT_EQ(ksim::files_live(), 1);
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    EXPECT_FALSE(hooked(sda));
}

// A reply that cannot be copied back ends the session it started.
TEST_F(session_test, UndeliverableReplyEndsTheStartedSession)
{
    ksim::disk *sda = make_disk(two_partition_disk());
    mount(sda, 1);
    ksim::fail_next(ksim::fault_kind::copy_to_user);
    snap_shot_request req = request(sda, 1);
    EXPECT_EQ(ag->start(req).value, -1);
    EXPECT_EQ(session_count(), 0);
    EXPECT_TRUE(ksim::live_kernel_threads().empty());
    EXPECT_FALSE(hooked(sda));
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    EXPECT_EQ(ksim::files_live(), 0);
}
