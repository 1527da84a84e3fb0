// The control device as the backup agent sees it: module life, the fifteen commands, their
// copies and results, on a driver with no session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <ksim/syscalls.h>
#include <ksim/user.h>

#include "driver_fixture.h"

#include <linux/fs.h>
#include <linux/sched.h>

using vzt::test::driver_test;
using vzt::test::memory_baseline;
using vzt::test::module_name;
using vzt::test::module_path;

namespace
{

// These four log lines are compared whole, including the "<6>" or "<3>" level prefix, so any
// change to the driver's wording or log level fails the tests that use them.
const std::string banner = "<6>vzt: INFO: vzt driver loaded: 4.0.1 build 9490";
const std::string shutdown_line = "<6>vzt: INFO: vzt driver has been shutdown.";
const std::string unloaded_line = "<6>vzt: INFO: driver unloaded.";
const std::string not_found_line = "<3>vzt: ERROR: ioctl command not found.";

} // namespace

TEST(ModuleLife, LoadThenUnloadLogsBannerShutdownAndUnload)
{
    // The baseline is taken before the load, so expect_unchanged at the end covers everything the
    // load and the unload did.
    memory_baseline baseline;
    ksim::clear_log();
    vzt::make_control_node();
    ASSERT_EQ(ksim::insmod(module_path), 0);
    // A good load leaves seven slab caches; the next test checks their names and the order they
    // were made in.
    EXPECT_EQ(ksim::slab_caches().size(), 7u);
    EXPECT_EQ(ksim::modinfo(module_name, "license"), "Proprietary");
    EXPECT_EQ(ksim::modinfo(module_name, "description"), "Linux Tarnwick Driver");
    EXPECT_EQ(ksim::modinfo(module_name, "version"), "4.0.1 build 9490");
    std::string name;
    // Passing a name pointer also returns the name that major 120 was registered under.
    EXPECT_TRUE(ksim::chrdev_registered(120, &name));
    EXPECT_EQ(name, "vztdriver");

    ASSERT_EQ(ksim::rmmod(module_name), 0);
    auto lines = ksim::log_lines();
    // Exactly three lines are logged, in this order: the banner from the load, then the shutdown
    // line, then the unload line. So rmmod logs a shutdown before it reports the unload.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], banner);
    EXPECT_EQ(lines[1], shutdown_line);
    EXPECT_EQ(lines[2], unloaded_line);
    // After rmmod, no cache is left and major 120 is free again.
    EXPECT_TRUE(ksim::slab_caches().empty());
    EXPECT_FALSE(ksim::chrdev_registered(120));
    baseline.expect_unchanged();
}

TEST(ModuleLife, SlabCachesAreCreatedInOrderWithTheirNames)
{
    ksim::clear_log();
    ASSERT_EQ(ksim::insmod(module_path), 0);
    std::vector<std::string> expected = {
        "qmr_record_cache",     "qmr_saved_cache", "qmr_rbwl_cache", "qmr_submit_cache",
        "qmr_chunk_list_cache", "qmr_fc_cache",    "qmr_rb_cache"};
    // The vectors are compared element by element, so the caches must be created in exactly this
    // order.
    EXPECT_EQ(ksim::slab_caches(), expected);
    // Besides the seven caches, the load makes one mempool. The failure table fails it as the step
    // after all seven caches.
    EXPECT_EQ(ksim::mempools_live(), 1);
    EXPECT_EQ(ksim::rmmod(module_name), 0);
}

struct load_failure {
    ksim::fault_kind kind;
    const char *name;
    const char *message;
    size_t caches_made; // caches that existed when the load failed
};

class LoadFailure : public ::testing::TestWithParam<load_failure>
{
};

TEST_P(LoadFailure, ReportsUndoesAndReturnsMinusOne)
{
    const load_failure &f = GetParam();
    memory_baseline baseline;
    ksim::clear_log();
    ksim::clear_leak_reports();
    // This arms one failure of the given kind for the named object only, so every step before the
    // matching one succeeds.
    ksim::fail_next(f.kind, 1, f.name);
    EXPECT_EQ(ksim::insmod(module_path), -1); // the loader's error number 1
    // Faults are cleared at once so that the checks below, and later tests, run without injected
    // failures.
    ksim::clear_faults();
    // The failing step's own error line is the whole log. No banner is logged when a load fails.
    EXPECT_EQ(ksim::log_lines(), std::vector<std::string>{f.message});
    EXPECT_FALSE(ksim::module_loaded(module_name));
    EXPECT_FALSE(ksim::chrdev_registered(120));
    // Whichever step failed, every cache made before it is gone again and memory is back at the
    // baseline.
    EXPECT_TRUE(ksim::slab_caches().empty());
    baseline.expect_unchanged();
}

// The rows follow the load order: the seven caches by name, then the mempool with an empty name,
// then the character device, matched by its major given as text. Each row's message is the
// driver's text exactly as logged.
INSTANTIATE_TEST_SUITE_P(
    EachStep, LoadFailure,
    ::testing::Values(load_failure{ksim::fault_kind::slab_create, "qmr_record_cache",
                                   "<3>vzt: ERROR: Could not create qmr record cache.", 0},
                      load_failure{ksim::fault_kind::slab_create, "qmr_saved_cache",
                                   "<3>vzt: ERROR: Could not create qmr saved cache.", 1},
                      load_failure{ksim::fault_kind::slab_create, "qmr_rbwl_cache",
                                   "<3>vzt: ERROR: Could not create qmr rbwl cache.", 2},
                      load_failure{ksim::fault_kind::slab_create, "qmr_submit_cache",
                                   "<3>vzt: ERROR: Could not create qmr submit cache.", 3},
                      load_failure{ksim::fault_kind::slab_create, "qmr_chunk_list_cache",
                                   "<3>vzt: ERROR: Could not create qmr cunk list cache.", 4},
                      load_failure{ksim::fault_kind::slab_create, "qmr_fc_cache",
                                   "<3>vzt: ERROR: Could not create mqr fc cache.", 5},
                      load_failure{ksim::fault_kind::slab_create, "qmr_rb_cache",
                                   "<3>vzt: ERROR: Could not create qmr rb cache.", 6},
                      load_failure{ksim::fault_kind::mempool, "",
                                   "<3>vzt: ERROR: Could not create qmr bp cache.", 7},
                      load_failure{ksim::fault_kind::register_chrdev, "120",
                                   "<3>vzt: ERROR: Could not register char device.", 7}));

TEST(ModuleLife, TakenMajorFailsTheLoadWithoutBanner)
{
    // Another driver takes major 120 first, so the driver's own registration fails with no
    // injected fault.
    static const struct file_operations other = {};
    ASSERT_EQ(register_chrdev(120, "other", &other), 0);
    ksim::clear_log();
    EXPECT_EQ(ksim::insmod(module_path), -1);
    EXPECT_EQ(ksim::log_lines(),
              std::vector<std::string>{"<3>vzt: ERROR: Could not register char device."});
    EXPECT_TRUE(ksim::slab_caches().empty());
    // No mempool is left behind either, so the load undoes its earlier steps here too.
    EXPECT_EQ(ksim::mempools_live(), 0);
    // Releasing the major lets later tests load the driver.
    unregister_chrdev(120, "other");
}

TEST(ModuleLife, UnloadIsRefusedWhileTheControlDeviceIsOpen)
{
    vzt::make_control_node();
    ASSERT_EQ(ksim::insmod(module_path), 0);
    {
        vzt::agent ag;
        ASSERT_TRUE(ag.is_open());
        // While an agent holds the control device open, rmmod returns -EWOULDBLOCK. The module
        // stays loaded, as the session count that still answers 0 shows.
        EXPECT_EQ(ksim::rmmod(module_name), -EWOULDBLOCK);
        int count = -1;
        EXPECT_EQ(ag.session_count(count).value, 0);
    }
    // Once the agent has gone out of scope, the same rmmod succeeds.
    EXPECT_EQ(ksim::rmmod(module_name), 0);
}

TEST(ModuleLife, LoadsAgainAfterUnload)
{
    vzt::make_control_node();
    // Each of the three rounds loads, issues the unload command, then runs rmmod. The next round's
    // load must still succeed, so nothing from an earlier load may block it.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ksim::insmod(module_path), 0);
        {
            vzt::agent ag;
            version_info vi{};
            EXPECT_EQ(ag.version(vi).value, 0);
            EXPECT_EQ(ag.unload().value, 0);
        }
        ASSERT_EQ(ksim::rmmod(module_name), 0);
    }
}

TEST_F(driver_test, VersionIsFourZeroOneBuild9490)
{
    version_info vi;
    // Every byte is filled with 0xff first, so each field checked below must have been written by
    // the driver.
    memset(&vi, 0xff, sizeof(vi));
    auto r = ag->version(vi);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(vi.major, 4u);
    EXPECT_EQ(vi.minor, 0u);
    EXPECT_EQ(vi.maint, 1u);
    EXPECT_EQ(vi.build, 9490u);
}

TEST_F(driver_test, QueriesOnAnEmptySessionList)
{
    int count = -1;
    EXPECT_EQ(ag->session_count(count).value, 0);
    EXPECT_EQ(count, 0);

    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", "/backup/img");
    req.id = 77;
    // 255 means the lookup by id found no session, and req.id keeps its 77.
    EXPECT_EQ(ag->vzt_device(req).value, 255);
    EXPECT_EQ(req.id, 77) << "a lookup that finds nothing writes nothing back";

    vzt::call_result r;
    get_string gs;
    memset(&gs, 0, sizeof(gs));
    gs.id = 1;
    strcpy(gs.string, "as sent");
    // The path and backing-file lookups behave the same way: they return 255 and leave the string
    // exactly as sent.
    EXPECT_EQ(ag->real_device_path(gs).value, 255);
    EXPECT_STREQ(gs.string, "as sent");
    EXPECT_EQ(ag->backing_file(gs).value, 255);
    EXPECT_STREQ(gs.string, "as sent");

    // The buffer is filled with 'x' so the loop below proves the driver zeroes the whole buffer
    // after "NO ERROR", not just the terminator.
    memset(gs.string, 'x', sizeof(gs.string));
    // Unlike the lookups, the error query for an id with no session returns 0 and the text "NO
    // ERROR".
    EXPECT_EQ(ag->session_error(gs).value, 0);
    EXPECT_STREQ(gs.string, "NO ERROR");
    for (size_t i = strlen("NO ERROR"); i < sizeof(gs.string); ++i)
        ASSERT_EQ(gs.string[i], 0) << "at " << i;
}

TEST_F(driver_test, UnknownCommandsFailWithTheirMessage)
{
    // Number, direction and size all take part in the match. A known number sent with another size
    // or direction is therefore as unknown as number 24 or an arbitrary value.
    const unsigned commands[] = {
        _IOW('*', 24, struct snap_shot_request), // there is no command 24
        _IOW('*', 21, struct get_string),        // a known number with another size
        _IOR('*', 32, uint64_t),                 // a known number read instead of written
        0x12345678u,
    };
    for (unsigned cmd : commands) {
        ksim::clear_log();
        // An argument of 0 is enough here, since the test expects only the not-found result and
        // its single log line.
        auto r = ag->raw(cmd, 0);
        EXPECT_EQ(r.value, -1) << std::hex << cmd;
        EXPECT_EQ(r.error, 1) << std::hex << cmd;
        EXPECT_EQ(ksim::log_lines(), std::vector<std::string>{not_found_line}) << std::hex << cmd;
    }
}

TEST_F(driver_test, ShutdownRefusesLaterStartsButQueriesGoOn)
{
    EXPECT_EQ(ag->unload().value, 0);
    EXPECT_TRUE(ksim::log_contains(shutdown_line));
    ksim::clear_log();

    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", "/backup/img");
    // The 99 is sent so the check below can show that the driver copied the reply back even though
    // it refused the start.
    req.active_sessions = 99;
    auto r = ag->start(req);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.error, 1);
    EXPECT_EQ(req.active_sessions, 0) << "the reply still comes back";
    EXPECT_EQ(ksim::log_lines(),
              std::vector<std::string>{"<3>vzt: ERROR: Driver is currently not accepting new "
                                       "Tarnwick sessions request."});
    int count = -1;
    EXPECT_EQ(ag->session_count(count).value, 0);
    EXPECT_EQ(count, 0);

    // A second shutdown finds everything empty and says so again.
    ksim::clear_log();
    EXPECT_EQ(ag->unload().value, 0);
    EXPECT_EQ(ksim::log_lines(), std::vector<std::string>{shutdown_line});
}

// Stopping an unknown id returns 0 and writes back only the session count, which is 0. Other
// fields such as backing_file come back as sent, and nothing is logged.
TEST_F(driver_test, StopOfAnUnknownIdChangesNothingButTheCount)
{
    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", "/backup/img");
    req.id = 5;
    req.active_sessions = 42;
    ksim::clear_log();
    auto r = ag->stop(req);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(req.active_sessions, 0);
    EXPECT_STREQ(req.backing_file, "/backup/img");
    EXPECT_TRUE(ksim::log_lines().empty());
}

TEST_F(driver_test, FixedListingKeepsEntriesPastTheLastSession)
{
    struct session_list entries[SESSION_LIST_FIXED_ENTRIES];
    // Every byte is set to 0x5a. With no sessions, the fixed listing must write none of the
    // SESSION_LIST_FIXED_ENTRIES entries, so every byte must stay 0x5a.
    memset(entries, 0x5a, sizeof(entries));
    EXPECT_EQ(ag->session_list_fixed(entries).value, 0);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(entries);
    for (size_t i = 0; i < sizeof(entries); ++i)
        ASSERT_EQ(bytes[i], 0x5a) << "at " << i;
}

TEST_F(driver_test, ListingWritesSizeEntriesOfZeroesPastTheSessions)
{
    // Each case: the size asked for, and the bytes the agent's array holds.
    for (int size : {0, 3}) {
        // There is room for four entries, more than the largest size asked for (3). Any byte past
        // the written entries therefore shows whether the driver wrote too far.
        const size_t room = 4 * sizeof(struct session_list);
        ksim::uaddr array = ksim::user_alloc(room);
        memset(ksim::user_ptr(array, room), 0xab, room);
        // The request record itself lives in simulated user memory at rec. It holds the size and
        // the array's address, so the driver must copy it in before it writes to the array.
        session_list_request slr{size, array};
        ksim::uaddr rec = ksim::user_alloc(sizeof(slr));
        memcpy(ksim::user_ptr(rec, sizeof(slr)), &slr, sizeof(slr));
        EXPECT_EQ(ag->raw(IOCTL_GET_SESSION_LIST, rec).value, 0);
        auto *bytes = static_cast<unsigned char *>(ksim::user_ptr(array, room));
        // Size 3 must give three entries of zeroes followed by 0xab bytes; size 0 must leave all
        // of room at 0xab.
        size_t written = size * sizeof(struct session_list);
        for (size_t i = 0; i < room; ++i)
            ASSERT_EQ(bytes[i], i < written ? 0 : 0xab) << "size " << size << " byte " << i;
        ksim::user_free(rec);
        ksim::user_free(array);
    }
}

// Copy failures: the result each command gives when its copy-in or copy-back cannot be made.
struct copy_failure {
    unsigned cmd;
    size_t record;
    ksim::fault_kind fault;
    // value and error are the call's return value and the error the agent reports with it.
    int value;
    int error;
    const char *message; // nullptr: nothing is logged
};

class CopyFailure : public vzt::test::driver_test,
                    public ::testing::WithParamInterface<copy_failure>
{
};

TEST_P(CopyFailure, GivesTheCommandsResult)
{
    const copy_failure &f = GetParam();
    // A zero record size falls back to 4 bytes, so user_alloc is always given a nonzero length.
    ksim::uaddr rec = ksim::user_alloc(f.record ? f.record : 4);
    ksim::clear_log();
    // This arms the named copy direction once, so the command's copy-in or copy-back of its record
    // fails.
    ksim::fail_next(f.fault);
    auto r = ag->raw(f.cmd, rec);
    ksim::clear_faults();
    EXPECT_EQ(r.value, f.value);
    EXPECT_EQ(r.error, f.error);
    if (f.message)
        EXPECT_EQ(ksim::log_lines(), std::vector<std::string>{f.message});
    else
        EXPECT_TRUE(ksim::log_lines().empty());
    ksim::user_free(rec);
}

// The table shows two outcomes. The session commands and changed records give -1 with error 1;
// fixed listing, version, listing and count give 1 with error 0. Of all the rows, only the version
// copy logs a message.
INSTANTIATE_TEST_SUITE_P(
    EachCommand, CopyFailure,
    ::testing::Values(
        copy_failure{IOCTL_START_VZT_SESSION, 12592, ksim::fault_kind::copy_from_user, -1, 1,
                     nullptr},
        copy_failure{IOCTL_STOP_VZT_SESSION, 12592, ksim::fault_kind::copy_from_user, -1, 1,
                     nullptr},
        copy_failure{IOCTL_STOP_VZT_SESSION, 12592, ksim::fault_kind::copy_to_user, -1, 1, nullptr},
        copy_failure{IOCTL_GET_SESSION_LIST_FIXED, 704, ksim::fault_kind::copy_from_user, 1, 0,
                     nullptr},
        copy_failure{IOCTL_GET_SESSION_LIST_FIXED, 704, ksim::fault_kind::copy_to_user, 1, 0,
                     nullptr},
        copy_failure{IOCTL_GET_VZT_DEVICE, 12592, ksim::fault_kind::copy_from_user, -1, 1, nullptr},
        copy_failure{IOCTL_GET_REAL_DEVICE_PATH, 4100, ksim::fault_kind::copy_from_user, -1, 1,
                     nullptr},
        copy_failure{IOCTL_GET_BACKING_FILE, 4100, ksim::fault_kind::copy_to_user, -1, 1, nullptr},
        copy_failure{IOCTL_GET_SESSION_ERROR, 4100, ksim::fault_kind::copy_to_user, -1, 1, nullptr},
        copy_failure{IOCTL_GET_VERSION, 32, ksim::fault_kind::copy_to_user, 1, 0,
                     "<3>vzt: ERROR: failed to copy version info to user space."},
        copy_failure{IOCTL_GET_SESSION_LIST, 8, ksim::fault_kind::copy_from_user, 1, 0, nullptr},
        copy_failure{IOCTL_GET_SESSION_LIST_COUNT, 4, ksim::fault_kind::copy_to_user, 1, 0,
                     nullptr},
        copy_failure{IOCTL_GET_CHANGED_RECORDS, 16, ksim::fault_kind::copy_from_user, -1, 1,
                     nullptr}));

TEST_F(driver_test, RecordBuffersThatFailToAllocateFailTheCommand)
{
    // A record buffer from kmalloc that cannot be had: -1 before anything is read.
    for (unsigned cmd :
         {IOCTL_START_VZT_SESSION, IOCTL_STOP_VZT_SESSION, IOCTL_GET_VZT_DEVICE,
          IOCTL_GET_REAL_DEVICE_PATH, IOCTL_GET_BACKING_FILE, IOCTL_GET_SESSION_ERROR}) {
        // 12592 bytes is the largest record size in the copy table, so it is enough for each of
        // these commands' records.
        ksim::uaddr rec = ksim::user_alloc(12592);
        // The fault hits the driver's own kmalloc for its copy of the record, so the command fails
        // before reading anything.
        ksim::fail_next(ksim::fault_kind::kmalloc);
        auto r = ag->raw(cmd, rec);
        ksim::clear_faults();
        EXPECT_EQ(r.value, -1) << std::hex << cmd;
        EXPECT_EQ(r.error, 1) << std::hex << cmd;
        ksim::user_free(rec);
    }
}

TEST_F(driver_test, ListingWithANegativeSizeFails)
{
    std::vector<struct session_list> entries;
    // A negative size gives 1 for the listing, but -1 with error 1 for the changed-records
    // request.
    EXPECT_EQ(ag->session_list(-1, entries).value, 1);
    std::vector<change_record_usr> records;
    change_recrod_request crr{-1, 0, 0, 0};
    auto r = ag->changed_records(crr, records);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.error, 1);
}

TEST_F(driver_test, LockListingWithoutSessionsPrintsItsHeaderOnly)
{
    ksim::clear_log();
    // With no sessions, only the header line is logged, and it is logged at error level.
    EXPECT_EQ(ag->list_locks().value, 0);
    EXPECT_EQ(ksim::log_lines(), std::vector<std::string>{"<3>vzt: ERROR: -- LISTING LOCKS --"});
}

TEST_F(driver_test, DisableAllOnAnEmptyRegistryLogsNothing)
{
    ksim::clear_log();
    // With nothing registered, disabling all tracking logs nothing. A following records request
    // with size 0 still reports tracking as 1.
    EXPECT_EQ(ag->error_all_cts().value, 0);
    EXPECT_TRUE(ksim::log_lines().empty());
    change_recrod_request crr{0, -1, -1, 0};
    std::vector<change_record_usr> records;
    EXPECT_EQ(ag->changed_records(crr, records).value, 0);
    EXPECT_EQ(crr.tracking, 1);
}

TEST_F(driver_test, RecordsWithSizeZeroDoNotWaitAndConsumeAnUnblock)
{
    // Both unblocks are sent before any reader exists. The size-0 request below returns at once
    // and uses them up.
    EXPECT_EQ(ag->unblock_changed_records().value, 0);
    EXPECT_EQ(ag->unblock_changed_records().value, 0);
    change_recrod_request crr{0, -1, -1, 0};
    std::vector<change_record_usr> records;
    EXPECT_EQ(ag->changed_records(crr, records).value, 0);
    EXPECT_EQ(crr.tracking, 1);
    EXPECT_EQ(crr.inqueue, 0);

    // The two unblocks were consumed: a records command that wants some now waits, until a
    // signal ends the wait without an error.
    std::atomic<task_struct *> waiter{nullptr};
    std::atomic<bool> returned{false}, signalling_over{false};
    // The -5 start value lets the test see that the reader thread actually stored its result.
    vzt::call_result r{-5, 0};
    change_recrod_request crr2{4, -1, -1, 0};
    std::thread reader([&] {
        // The reader's task is published so that the main thread can send it signals.
        waiter = current;
        std::vector<change_record_usr> got;
        r = ag->changed_records(crr2, got);
        returned = true;
        while (!signalling_over) // the task must outlive the last signal sent to it
            std::this_thread::yield();
    });
    while (!waiter)
        std::this_thread::yield();
    // Signal until the reader has returned: its system call takes a pending signal as
    // delivered when it ends, so a signal sent before it sleeps may be used up early.
    while (!returned) {
        // A signal is sent every millisecond until the reader returns, so the timing of any single
        // signal does not matter.
        ksim::send_signal(waiter);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    signalling_over = true;
    reader.join();
    // A signal ends the wait with 0 and no error, and tracking is still reported as 1.
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(crr2.tracking, 1);
}

TEST_F(driver_test, UnblockReleasesAWaitingReaderWhileItHoldsTheIoctlLock)
{
    vzt::call_result r{-5, 0};
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        // The reader opens its own agent, so it sleeps inside its own ioctl call while the main
        // agent sends unblocks.
        vzt::agent other;
        change_recrod_request crr{10, -1, -1, 0};
        std::vector<change_record_usr> got;
        r = other.changed_records(crr, got);
        returned = true;
    });
    // The reader sleeps inside the locked ioctl entry; an unblock must still get through.
    while (!returned) {
        // Unblocks are repeated until the reader returns, so an unblock sent before it sleeps
        // cannot leave the test hanging.
        EXPECT_EQ(ag->unblock_changed_records().value, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_EQ(r.value, 0);
}

// Waits until every task sleeps interruptibly: the records command's only sleep.
static void wait_until_sleeping(const std::vector<std::atomic<task_struct *>> &tasks)
{
    for (;;) {
        bool all = true;
        for (const auto &t : tasks) {
            // A slot stays null until its thread has stored current. Until then, all stays false
            // and polling goes on.
            task_struct *task = t.load();
            // The state is read with __atomic_load_n because the task's own thread changes it
            // concurrently.
            all = all && task &&
                  __atomic_load_n(&task->state, __ATOMIC_SEQ_CST) == TASK_INTERRUPTIBLE;
        }
        if (all)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(driver_test, ShutdownReleasesAWaitingReader)
{
    constexpr int n = 1;
    std::vector<std::atomic<task_struct *>> tasks(n);
    std::vector<std::thread> readers;
    std::atomic<int> returned{0};
    for (int i = 0; i < n; ++i)
        readers.emplace_back([&, i] {
            vzt::agent other;
            tasks[i] = current;
            change_recrod_request crr{100, -1, -1, 0};
            std::vector<change_record_usr> got;
            if (other.changed_records(crr, got).value == 0)
                ++returned;
        });
    // Waiting until the reader sleeps makes the unload arrive during the wait rather than before
    // it.
    wait_until_sleeping(tasks);
    EXPECT_EQ(ag->unload().value, 0);
    for (auto &t : readers)
        t.join();
    // Every reader released by the shutdown must come back with 0.
    EXPECT_EQ(returned, n);
}

TEST_F(driver_test, AfterAShutdownTheNextReaderDoesNotWait)
{
    EXPECT_EQ(ag->unload().value, 0);
    change_recrod_request crr{100, -1, -1, 0};
    std::vector<change_record_usr> got;
    // After a shutdown, a request for 100 records returns 0 at once, with nothing in the queue.
    EXPECT_EQ(ag->changed_records(crr, got).value, 0);
    EXPECT_EQ(crr.inqueue, 0);
}

TEST_F(driver_test, ChangedRecordsCopyBackFailureDisablesTracking)
{
    // The request record cannot be written back: its message, -1.
    ksim::uaddr rec = ksim::user_alloc(sizeof(change_recrod_request));
    ksim::uaddr array = ksim::user_alloc(2 * sizeof(change_record_usr));
    change_recrod_request crr{0, 0, 0, array};
    memcpy(ksim::user_ptr(rec, sizeof(crr)), &crr, sizeof(crr));
    // A read-only record lets the copy-in succeed and makes only the copy-back fail. The result is
    // -1 with error 1 and the crr message.
    ksim::user_protect(rec, sizeof(crr), ksim::user_read);
    ksim::clear_log();
    auto r = ag->raw(IOCTL_GET_CHANGED_RECORDS, rec);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.error, 1);
    EXPECT_EQ(ksim::log_lines(),
              std::vector<std::string>{"<3>vzt: ERROR: failed to copy crr to user space, change "
                                       "tracking is now being disabled."});

    // The array cannot be written: its own message.
    ksim::user_protect(rec, sizeof(crr), ksim::user_read | ksim::user_write);
    crr.size = 2;
    // cru now points 16 pages past the array, where nothing is mapped, so copying the records out
    // fails.
    crr.cru = array + 4096 * 16; // nothing mapped there
    memcpy(ksim::user_ptr(rec, sizeof(crr)), &crr, sizeof(crr));
    // This unblock keeps the size-2 request from sleeping, so it reaches the copy to cru.
    ag->unblock_changed_records();
    ksim::clear_log();
    r = ag->raw(IOCTL_GET_CHANGED_RECORDS, rec);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(ksim::log_lines(),
              std::vector<std::string>{"<3>vzt: ERROR: failed to copy cru to user space, change "
                                       "tracking is now being disabled."});
    ksim::user_free(rec);
    ksim::user_free(array);
}

TEST_F(driver_test, ConcurrentAgentsNeverDeadlockTheControlDevice)
{
    // Readers sleep in the records command while other agents query, unblock and list; every
    // call must come back and give its documented result.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> readers_done{0};
    std::vector<std::thread> readers, others;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            vzt::agent a;
            while (!stop) {
                change_recrod_request crr{3, -1, -1, 0};
                std::vector<change_record_usr> got;
                if (a.changed_records(crr, got).value != 0 || crr.tracking != 1)
                    ++failures;
            }
            ++readers_done;
        });
    for (int i = 0; i < 3; ++i)
        others.emplace_back([&] {
            vzt::agent a;
            for (int n = 0; n < 300; ++n) {
                version_info vi{};
                int count = -1;
                std::vector<struct session_list> entries;
                if (a.version(vi).value != 0 || vi.build != 9490)
                    ++failures;
                if (a.session_count(count).value != 0 || count != 0)
                    ++failures;
                if (a.session_list(2, entries).value != 0)
                    ++failures;
                if (a.unblock_changed_records().value != 0)
                    ++failures;
            }
        });
    for (auto &t : others)
        t.join();
    // stop is set only after the other agents have finished, so the readers run alongside them the
    // whole time.
    stop = true;
    // A reader may be asleep when stop is set, so unblocks are sent every millisecond until both
    // readers have left their loops.
    while (readers_done < 2) {
        ag->unblock_changed_records();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto &t : readers)
        t.join();
    // Every thread counts its failures in the one shared atomic, so a single check covers all five
    // threads.
    EXPECT_EQ(failures, 0);
}
