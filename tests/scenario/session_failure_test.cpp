// Every way a start can fail, by fault injection or by the device: the messages, what the failed
// start leaves for its caller, and that the caller's stop and teardown take all of it down.
#include <gtest/gtest.h>

#include <cstring>

#include "session_fixture.h"
#include "platform/task_support.h"

using namespace vzt::test;

namespace
{

enum class device {
    sda1,          // partition 1 of a disk with a mounted filesystem
    removed,       // partition 1 of a disk removed while its filesystem was mounted
    replaced,      // the same, and a new disk made under the removed one's numbers
    outside_table, // a disk whose major the hook table cannot hold
    odd_sectors,   // a disk whose sector size does not divide the chunk size
};

struct start_failure {
    const char *name = "";
    int mode = 0;
    ksim::fault_kind kind = ksim::fault_kind::kmalloc;
    int nth = 0;             // 0: no fault
    const char *target = ""; // the fault's name; "{file}" is the backing file's name
    device dev = device::sda1;
    bool long_base = false;            // a backing-file base whose full name does not fit
    std::vector<std::string> messages; // "{file}" is the backing file's name
    bool built = false;          // construction succeeded: the start command's own message follows
    bool tracking_stays = false; // mode 1 that failed after its change tracking started
};

void PrintTo(const start_failure &c, std::ostream *os)
{
    *os << c.name;
}

std::string substitute(std::string text, const std::string &file)
{
    if (size_t at = text.find("{file}"); at != std::string::npos)
        text.replace(at, 6, file);
    return text;
}

// A disk whose first partition is mounted.
class FailedStart : public session_test
{
  protected:
    void SetUp() override
    {
        session_test::SetUp();
        sda = make_disk(two_partition_disk());
        ASSERT_NE(sda, nullptr);
        mount(sda, 1);
    }

    ksim::disk *sda = nullptr;
};

class StartFailure : public FailedStart, public ::testing::WithParamInterface<start_failure>
{
  protected:
    ksim::disk *failing_disk(device dev)
    {
        ksim::disk_config cfg = two_partition_disk("sdc", 8);
        cfg.first_minor = 32;
        switch (dev) {
        case device::sda1:
            return sda;
        case device::removed:
        case device::replaced: {
            ksim::disk *d = make_disk(cfg);
            mount(d, 1);
            // The mount keeps the removed disk until it is unmounted, and what is opened by its
            // numbers is the removed disk until then, even when a new disk has them.
            remove_disk(d);
            if (dev == device::replaced)
                make_disk(cfg);
            return d;
        }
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
};

} // namespace

TEST_P(StartFailure, ReportsAndLeavesNothingBehind)
{
    const start_failure &c = GetParam();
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
    std::string command_message = c.built
                                      ? "<3>vzt: ERROR: could not start new session for device:"
                                      : "<3>vzt: ERROR: could not create new session for device:";
    EXPECT_TRUE(ksim::log_contains(command_message + pair + ".")) << ksim::log_text();
    EXPECT_EQ(ksim::log_count("<6>vzt: INFO: starting new session on device:" + pair + "."),
              c.built ? 1u : 0u);

    EXPECT_EQ(session_count(), 0);
    std::vector<struct session_list> list;
    ASSERT_EQ(ag->session_list(1, list).value, 0);
    EXPECT_EQ(list[0].id, 0) << "the failed session is not listed";
    EXPECT_TRUE(vzt_test::kernel_threads_ended()) << "the caller's stop ends started threads";
    EXPECT_EQ(ksim::files_live(), 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    EXPECT_EQ(hooked(d), c.tracking_stays);
    size_t freezes = 0, thaws = 0;
    for (const ksim::fs_event &e : ksim::fs_events()) {
        freezes += e.kind == ksim::fs_event_kind::freeze;
        thaws += e.kind == ksim::fs_event_kind::thaw;
    }
    EXPECT_EQ(freezes, thaws) << "the filesystem is left frozen";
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

namespace
{

using ksim::fault_kind;

const std::string E = "<3>vzt: ERROR: ";

// A construction that fails: the command reports that it could not create the session.
start_failure build_fails(const char *name, fault_kind kind, int nth, const std::string &message)
{
    start_failure c{};
    c.name = name;
    c.kind = kind;
    c.nth = nth;
    c.dev = device::sda1;
    c.messages = {E + message};
    return c;
}

// A start that fails after the session was built: the command reports that it could not start it.
start_failure start_fails(const char *name, fault_kind kind, int nth, const char *target,
                          std::vector<std::string> messages)
{
    start_failure c = build_fails(name, kind, nth, "");
    c.target = target;
    c.messages.clear();
    for (const std::string &m : messages)
        c.messages.push_back(E + m);
    c.built = true;
    return c;
}

start_failure on(device dev, start_failure c)
{
    c.dev = dev;
    return c;
}

start_failure in_mode_one(start_failure c, bool tracking_stays = false)
{
    c.mode = 1;
    c.tracking_stays = tracking_stays;
    return c;
}

start_failure with_long_base(start_failure c)
{
    c.long_base = true;
    return c;
}

const char *const replica = "could not create new replica for device (8,1).";
const char *const clone_setup = "could not set up clone device for device (8,1)";

std::vector<start_failure> start_failures()
{
    // kmalloc calls of a start: the command's request buffer (1), then the session record (2),
    // its three side records (3-5), the three thread blocks (6-8) and, in mode 1, the change
    // tracking (9); the virtual device's record comes after the hook-table entry exists (9).
    using k = fault_kind;
    return {
        build_fails("SessionRecord", k::kmalloc, 2,
                    "could not allocate new cow session for (8,1)."),
        build_fails("SnapInfo", k::kmalloc, 3, "could not allocate snap info storage for (8,1)."),
        build_fails("OtherInfo", k::kmalloc, 4, "could not allocate other info storage for (8,1)."),
        build_fails("DebugInfo", k::kmalloc, 5, "could not allocate debug info storage for (8,1)."),
        build_fails("BlockDeviceInfo", k::bdget, 1, "could not get block device info for (8,1)."),
        on(device::removed, build_fails("DiskRemoved", k::kmalloc, 0,
                                        "could not get block device info for (8,33).")),
        on(device::replaced, build_fails("DiskReplacedWhileOpen", k::kmalloc, 0,
                                         "the disk of device (8,33) was removed.")),
        with_long_base(build_fails("BackingFileNameTooLong", k::kmalloc, 0,
                                   "backing file name too long for (8,1).")),
        on(device::odd_sectors, build_fails("SectorSizeDoesNotDivideChunk", k::kmalloc, 0,
                                            "chunk size is not a multiple of device block size.")),
        build_fails("ChunkTable", k::vmalloc, 1, "could not create chunk table for (8,1)."),
        build_fails("InFlightTable", k::vmalloc, 2, "could not create in flight table for (8,1)."),
        build_fails("CopyThreadBlock", k::kmalloc, 6,
                    "could not allocate real thread info for (8,1)."),
        build_fails("VirtualThreadBlock", k::kmalloc, 7,
                    "could not allocate virtual thread info for (8,1)."),
        build_fails("SubmitThreadBlock", k::kmalloc, 8,
                    "could not allocate mrf thread info for (8,1)."),
        in_mode_one(build_fails("ChangeTracking", k::kmalloc, 9,
                                "could not create new change tracking session for device:(8,1).")),
        start_fails("SubmitThread", k::kernel_thread, 1, "",
                    {"could not start submit thread for device (8,1)."}),
        start_fails("CopyThread", k::kernel_thread, 2, "",
                    {"could not start cow write threat for device (8,1)."}),
        start_fails("VirtualThread", k::kernel_thread, 3, "",
                    {"could not start virt file io thread for device (8,1)."}),
        in_mode_one(start_fails("VirtualThreadModeOne", k::kernel_thread, 3, "",
                                {"could not start virt file io thread for device (8,1)."})),
        on(device::outside_table,
           start_fails("Hook", k::kmalloc, 0, "",
                       {"could not set MRF for new session on device (300,33)"})),
        start_fails("BackingFile", k::filp_open, 1, "{file}",
                    {"could not open backing file: '{file}'."}),
        in_mode_one(start_fails("BackingFileModeOne", k::filp_open, 1, "{file}",
                                {"could not open backing file: '{file}'."}),
                    true),
        start_fails("BlockMajor", k::register_blkdev, 1, "121",
                    {"could not init clone devices driver.", clone_setup}),
        start_fails("VirtualDeviceRecord", k::kmalloc, 9, "", {replica, clone_setup}),
        start_fails("VirtualDisk", k::alloc_disk, 1, "", {replica, clone_setup}),
        start_fails("VirtualQueue", k::blk_alloc_queue, 1, "", {replica, clone_setup}),
        in_mode_one(
            start_fails("VirtualDeviceModeOne", k::alloc_disk, 1, "", {replica, clone_setup}),
            true),
    };
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Session, StartFailure, ::testing::ValuesIn(start_failures()),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed virtual-device creation while another device exists leaves the major registered for
// that device, and the major goes with the last device.
TEST_F(FailedStart, FailedVirtualDeviceKeepsTheMajorOfALiveDevice)
{
    ASSERT_EQ(start(request(sda, 1)), 1);
    ksim::fail_next(ksim::fault_kind::alloc_disk);
    snap_shot_request req = request(sda, 1);
    EXPECT_EQ(ag->start(req).value, -1);
    EXPECT_EQ(req.active_sessions, 1);
    EXPECT_TRUE(ksim::blkdev_registered(clone_major));
    EXPECT_EQ(session_count(), 1);
    EXPECT_TRUE(hooked(sda)) << "the failed session gave back only its own hold";
    // The failed session's threads have signalled their end; they may still be returning.
    EXPECT_TRUE(vzt_test::eventually([] { return ksim::live_kernel_threads().size() == 3u; }))
        << ksim::live_kernel_threads().size() << " kernel threads";
    EXPECT_EQ(ksim::files_live(), 1);
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    EXPECT_FALSE(hooked(sda));
}

// A reply that cannot be copied back ends the session it started.
TEST_F(FailedStart, UndeliverableReplyEndsTheStartedSession)
{
    ksim::fail_next(ksim::fault_kind::copy_to_user);
    snap_shot_request req = request(sda, 1);
    EXPECT_EQ(ag->start(req).value, -1);
    EXPECT_EQ(session_count(), 0);
    EXPECT_TRUE(vzt_test::kernel_threads_ended());
    EXPECT_FALSE(hooked(sda));
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    EXPECT_EQ(ksim::files_live(), 0);
}
