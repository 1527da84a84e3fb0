// Sessions through the agent on harness disks: ids and backing files, the queries, the threads,
// the disk's make_request hook, the freeze timings, the virtual devices and the stop command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include <ksim/syscalls.h>

#include "platform/block_support.h"
#include "platform/task_support.h"
#include "support/own_bio.h"
#include "session.h"
#include "session_fixture.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/highmem.h>
#include <linux/version.h>

using namespace vzt::test;

namespace
{

// The session id follows this prefix directly, so a test appends the number: started_line + "3"
// matches the line logged for session 3.
const std::string started_line =
    "<6>vzt: INFO: session started for device:(8,1) with session id: vzt";

// True when stat succeeds; any stat failure, not only a missing path, reads as absent.
bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every test here starts on one harness disk with two partitions, both mounted; if the ASSERT in
// SetUp fails, SetUp stops before the mounts and gtest skips the test body.
class SessionTest : public session_test
{
  protected:
    void SetUp() override
    {
        session_test::SetUp();
        sda = make_disk(two_partition_disk());
        ASSERT_NE(sda, nullptr);
        p1 = mount(sda, 1);
        p2 = mount(sda, 2);
    }

    ksim::disk *sda = nullptr;
    ksim::mount *p1 = nullptr;
    ksim::mount *p2 = nullptr;
};

} // namespace

TEST_F(SessionTest, FirstStartGetsIdOneAndATruncatedBackingFile)
{
    {
        // A file left at session 1's backing path with some contents shows that the start
        // truncates it: its size must be 0 afterwards.
        std::ofstream old(backing_file(1));
        old << "contents of an earlier session";
    }
    snap_shot_request req = request(sda, 1);
    ASSERT_EQ(ag->start(req).value, 0) << ksim::log_text();
    EXPECT_EQ(req.id, 1);
    EXPECT_EQ(req.active_sessions, 1);

    struct stat st;
    ASSERT_EQ(stat(backing_file(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // files_live counts the files the module holds open: 1 while the session runs and 0 once it
    // stops.
    EXPECT_EQ(ksim::files_live(), 1);
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: starting new session on device:(8,1)."));
    EXPECT_TRUE(ksim::log_contains(started_line + "1"));

    // A stop needs only the id; the reply brings back the remaining session count and the stopped
    // session's backing file name.
    snap_shot_request reply{};
    reply.id = 1;
    ASSERT_EQ(ag->stop(reply).value, 0);
    EXPECT_EQ(reply.active_sessions, 0);
    EXPECT_STREQ(reply.backing_file, backing_file(1).c_str());
    EXPECT_EQ(ksim::files_live(), 0);
    EXPECT_TRUE(file_exists(backing_file(1))) << "the stop keeps the backing file";
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: stopping vzt session vzt1."));
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: vzt session vzt1 stopped."));
}

TEST_F(SessionTest, IdsNameBackingFilesAndAreReusedLowestFirst)
{
    EXPECT_EQ(start(request(sda, 1)), 1);
    EXPECT_EQ(start(request(sda, 1)), 2) << "a second session on the same partition is allowed";
    for (int id : {1, 2}) {
        struct stat st;
        ASSERT_EQ(stat(backing_file(id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0u) << "a new backing file has no permission bits";
    }
    EXPECT_EQ(ksim::files_live(), 2);

    // Only the exact stored name is in use: the base path itself is free to use again.
    snap_shot_request taken = request(sda, 2);
    // The new request names session 1's stored backing file exactly, so it collides even though it
    // is for partition 2.
    strcpy(taken.backing_file, backing_file(1).c_str());
    // The 77 is overwritten: a refused start answers -1, writes -2 into id and reports the 2
    // sessions still active.
    taken.id = 77;
    vzt::call_result r = ag->start(taken);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(taken.id, -2);
    EXPECT_EQ(taken.active_sessions, 2);
    EXPECT_TRUE(ksim::log_contains("<3>vzt: ERROR: Backing file `" + backing_file(1) +
                                   "' is already in use by another active session."));
    // The refused start left no half-made session behind.
    EXPECT_EQ(session_count(), 2);

    // After session 1 stops, only id 1 is free, so the next start takes 1 and the one after takes
    // 3, because 2 is still held.
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_EQ(start(request(sda, 2)), 1) << "the lowest free id comes first";
    EXPECT_EQ(start(request(sda, 1)), 3);
    EXPECT_EQ(session_count(), 3);
    EXPECT_TRUE(ksim::log_contains(started_line + "3"));

    for (int id : {1, 2, 3})
        EXPECT_EQ(stop(id).value, 0);
    EXPECT_EQ(session_count(), 0);
}

TEST_F(SessionTest, QueriesDescribeTheListedSessions)
{
    // The third request argument is the mode that the listing reports: session 1 gets mode 1 and
    // session 2 gets mode 0.
    ASSERT_EQ(start(request(sda, 1, 1)), 1);
    ASSERT_EQ(start(request(sda, 2, 0)), 2);

    std::vector<struct session_list> list;
    // Asking for 3 entries while 2 sessions exist sizes the agent's vector to 3.
    ASSERT_EQ(ag->session_list(3, list).value, 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].mode, 1);
    EXPECT_EQ(list[1].id, 2);
    EXPECT_EQ(list[1].mode, 0);
    for (int i : {0, 1}) {
        EXPECT_EQ(list[i].block_size, 65536u);
        uint64_t changed_blocks = list[i].changed_blocks; // a 64-bit member aligned to 4
        EXPECT_EQ(changed_blocks, 0u);
        EXPECT_EQ(list[i].error, 0);
    }
    struct session_list zero {
    };
    EXPECT_EQ(memcmp(&list[2], &zero, sizeof(zero)), 0) << "entries past the sessions are zero";

    // Filling with 0x5a shows that, unlike the sized listing, the fixed listing writes only the
    // live sessions' entries.
    struct session_list fixed[SESSION_LIST_FIXED_ENTRIES];
    memset(fixed, 0x5a, sizeof(fixed));
    ASSERT_EQ(ag->session_list_fixed(fixed).value, 0);
    EXPECT_EQ(fixed[0].id, 1);
    EXPECT_EQ(fixed[1].id, 2);
    EXPECT_EQ(fixed[2].id, 0x5a5a5a5a) << "entries past the sessions keep what the agent sent";

    // vzt_device finds a session by its device and writes the found id into the request;
    // request(sda, 2) matches session 2.
    snap_shot_request lookup = request(sda, 2);
    ASSERT_EQ(ag->vzt_device(lookup).value, 0);
    EXPECT_EQ(lookup.id, 2);
    // No session runs on partition 3: the call answers 255 and leaves the given id of 9 as it was.
    snap_shot_request missing = request(sda, 3);
    missing.id = 9;
    EXPECT_EQ(ag->vzt_device(missing).value, 255);
    EXPECT_EQ(missing.id, 9);

    vzt::call_result r;
    // text() returns the string that a query command fills in for a session id, and sets r to the
    // call's result.
    EXPECT_EQ(ag->text(IOCTL_GET_REAL_DEVICE_PATH, 2, &r), "/dev/sda2");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(ag->text(IOCTL_GET_BACKING_FILE, 1, &r), "backing-sda1");
    EXPECT_EQ(r.value, 0);
    // A live session without an error gives an empty string, while id 5 (no session) gives "NO
    // ERROR", both with value 0. A path query for id 5 fails with 255 instead.
    EXPECT_EQ(ag->text(IOCTL_GET_SESSION_ERROR, 1, &r), "");
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(ag->text(IOCTL_GET_SESSION_ERROR, 5, &r), "NO ERROR");
    EXPECT_EQ(r.value, 0);
    ag->text(IOCTL_GET_REAL_DEVICE_PATH, 5, &r);
    EXPECT_EQ(r.value, 255);
    EXPECT_EQ(session_count(), 2);

    // After session 1 stops, session 2 moves to the front and the second slot comes back zeroed;
    // the lookup by device still finds id 2.
    ASSERT_EQ(stop(1).value, 0);
    ASSERT_EQ(ag->session_list(2, list).value, 0);
    EXPECT_EQ(list[0].id, 2);
    EXPECT_EQ(list[1].id, 0);
    EXPECT_EQ(ag->vzt_device(lookup).value, 0);
    EXPECT_EQ(lookup.id, 2);
    EXPECT_EQ(stop(2).value, 0);
    EXPECT_EQ(session_count(), 0);
}

// Sizes whose array of 44-byte entries wraps in 32 bits to 40, 36 and 8 bytes: refused before
// anything is allocated, whatever the host's word size, and the agent's array is left alone.
TEST_F(SessionTest, ListingSizesWhoseArrayWouldWrapAreRefused)
{
    ASSERT_EQ(start(request(sda, 1, 1)), 1);
    ASSERT_EQ(start(request(sda, 2, 0)), 2);
    // Four entries' worth of room is refilled with 0xab before each call; every byte must still be
    // 0xab afterwards.
    const size_t room = 4 * sizeof(struct session_list);
    ksim::uaddr array = ksim::user_alloc(room);
    ksim::uaddr rec = ksim::user_alloc(sizeof(session_list_request));
    // Traced: 97612894 × 44 = 4294967336 = 2^32 + 40; 195225787 × 44 = 2·2^32 + 36; 1952257862 ×
    // 44 = 20·2^32 + 8.
    for (int size : {97612894, 195225787, 1952257862}) {
        SCOPED_TRACE(size);
        memset(ksim::user_ptr(array, room), 0xab, room);
        // The record holds the asked size and the user address of the array, and is placed in user
        // memory where the ioctl reads it.
        session_list_request slr{size, array};
        memcpy(ksim::user_ptr(rec, sizeof(slr)), &slr, sizeof(slr));
        // For each refused size the raw call answers 1.
        EXPECT_EQ(ag->raw(IOCTL_GET_SESSION_LIST, rec).value, 1);
        auto *bytes = static_cast<unsigned char *>(ksim::user_ptr(array, room));
        EXPECT_EQ(std::count(bytes, bytes + room, 0xab), static_cast<long>(room));
    }
    ksim::user_free(rec);
    ksim::user_free(array);
    // Both sessions survive the refused calls and still list in id order.
    std::vector<struct session_list> list;
    ASSERT_EQ(ag->session_list(2, list).value, 0);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[1].id, 2);
    EXPECT_EQ(stop(1).value, 0);
    EXPECT_EQ(stop(2).value, 0);
}

// More sessions than a listing asks for: the listing gives the first sessions as many as asked,
// and leaves the agent's bytes past its array, and the kernel's past its own, alone.
namespace
{

// One case: the command to run, how many sessions to start and how many entries the listing asks
// for; what names the case in gtest output.
struct short_listing_case {
    const char *what;
    unsigned cmd;
    int sessions, asked;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const short_listing_case &c, std::ostream *os)
{
    *os << c.what;
}

class ShortListing : public SessionTest, public ::testing::WithParamInterface<short_listing_case>
{
};

} // namespace

TEST_P(ShortListing, GivesTheFirstSessionsAndWritesNothingPastTheArray)
{
    const short_listing_case &c = GetParam();
    // The sessions' chunk tables fill i386's vmalloc area at 16 sessions: twice the room for more.
    struct vmalloc_room {
        // The budget is 256 MiB when more than 16 sessions start and 128 MiB otherwise; the
        // destructor sets 128 MiB back whichever was chosen.
        explicit vmalloc_room(bool twice) { ksim::set_vmalloc_budget((twice ? 256u : 128u) << 20); }
        ~vmalloc_room() { ksim::set_vmalloc_budget(128u << 20); }
    } vmalloc(c.sessions > 16);
    // Sessions alternate partitions: 1 + id % 2 puts odd ids on partition 2 and even ids on
    // partition 1, and each start must get the next id.
    for (int id = 1; id <= c.sessions; id++)
        ASSERT_EQ(start(request(sda, 1 + id % 2)), id);
    const auto asked = static_cast<size_t>(c.asked);
    // One entry past those asked for acts as a guard filled with 0x5a.
    const size_t room = (asked + 1) * sizeof(struct session_list);
    ksim::uaddr array = ksim::user_alloc(room);
    auto *bytes = static_cast<unsigned char *>(ksim::user_ptr(array, room));
    memset(bytes, 0x5a, room);
    ksim::uaddr arg = array;
    // The sized command takes a request record that points at the array; the fixed command takes
    // the array address itself.
    if (c.cmd == IOCTL_GET_SESSION_LIST) {
        arg = ksim::user_alloc(sizeof(session_list_request));
        session_list_request slr{c.asked, array};
        memcpy(ksim::user_ptr(arg, sizeof(slr)), &slr, sizeof(slr));
    }
    // Clearing leak reports before the call ties any report to this listing; the second clear
    // keeps reports from carrying into the stops.
    ksim::clear_leak_reports();
    EXPECT_EQ(ag->raw(c.cmd, arg).value, 0);
    for (const std::string &report : ksim::leak_reports())
        ADD_FAILURE() << "the listing wrote past its own array: " << report;
    ksim::clear_leak_reports();
    std::vector<struct session_list> got(asked + 1);
    memcpy(got.data(), bytes, room);
    // Entry i holds session i + 1: the listing gives sessions in id order, up to the count asked
    // for.
    for (size_t i = 0; i < asked; i++)
        EXPECT_EQ(got[i].id, static_cast<int>(i + 1)) << "entry " << i;
    unsigned char *guard = bytes + asked * sizeof(struct session_list);
    // The guard is exactly one entry long, so all of its sizeof(session_list) bytes must still be
    // 0x5a.
    EXPECT_EQ(std::count(guard, bytes + room, 0x5a), static_cast<long>(sizeof(struct session_list)))
        << "bytes past the " << c.asked << " entries asked for were written";
    if (arg != array)
        ksim::user_free(arg);
    ksim::user_free(array);
    for (int id = 1; id <= c.sessions; id++)
        EXPECT_EQ(stop(id).value, 0);
}

// The fixed case starts SESSION_LIST_FIXED_ENTRIES + 1 sessions, which raises the vmalloc budget
// above, and expects exactly the table's worth of entries.
INSTANTIATE_TEST_SUITE_P(
    Counts, ShortListing,
    ::testing::Values(short_listing_case{"OneOfThree", IOCTL_GET_SESSION_LIST, 3, 1},
                      short_listing_case{"TwoOfThree", IOCTL_GET_SESSION_LIST, 3, 2},
                      short_listing_case{"FixedSixteenOfSeventeen", IOCTL_GET_SESSION_LIST_FIXED,
                                         SESSION_LIST_FIXED_ENTRIES + 1,
                                         SESSION_LIST_FIXED_ENTRIES}),
    [](const auto &info) { return std::string(info.param.what); });

// A device name, and the three thread names a session on it must run, as the kernel stores them.
struct thread_name_case {
    const char *device_name;
    std::vector<std::string> names;
};

class ThreadNames : public SessionTest, public ::testing::WithParamInterface<thread_name_case>
{
};

TEST_P(ThreadNames, AreCutToFifteenCharactersRunAtNiceMinusTwentyAndIgnoreTheFreezer)
{
    const thread_name_case &c = GetParam();
    // The fourth request argument is the device name used in the thread names.
    ASSERT_EQ(start(request(sda, 1, 0, c.device_name)), 1);
    // Every live kernel thread is counted, so the expected three names must be all of them.
    std::vector<ksim::task_info> threads = ksim::live_kernel_threads();
    std::vector<std::string> names;
    for (const ksim::task_info &t : threads) {
        names.push_back(t.comm);
        EXPECT_EQ(t.nice, -20) << t.comm;
        EXPECT_NE(t.flags & 0x8000ul, 0ul) << t.comm << " is not exempt from the freezer";
    }
    // Sorting both lists makes the check independent of the order in which the threads were
    // created.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    ASSERT_EQ(stop(1).value, 0);
    // After the stop, every kernel thread that the session started has ended.
    EXPECT_TRUE(vzt_test::kernel_threads_ended());
}

// Names are cut to 15 characters: "sda1_virtual/8.1" is 16 long and loses its last character,
// while "longdevname_submit/8.1" keeps only "longdevname_sub".
INSTANTIATE_TEST_SUITE_P(
    Session, ThreadNames,
    ::testing::Values(
        thread_name_case{"sda1", {"sda1_submit/8.1", "sda1_copy/8.1", "sda1_virtual/8."}},
        thread_name_case{"data", {"data_submit/8.1", "data_copy/8.1", "data_virtual/8."}},
        thread_name_case{"longdevname",
                         {"longdevname_sub", "longdevname_cop", "longdevname_vir"}}));

TEST_F(SessionTest, TwoPartitionsShareTheDiskHookUntilTheLastLetsGo)
{
    // A second disk, sdb, shows that the hook belongs to each disk separately.
    ksim::disk *sdb = make_disk(two_partition_disk("sdb", 9));
    mount(sdb, 1);
    EXPECT_FALSE(hooked(sda));

    ASSERT_EQ(start(request(sda, 1)), 1);
    EXPECT_TRUE(hooked(sda));
    // The module's function is recorded so the test can show that the second start reuses it
    // rather than stacking a second hook.
    make_request_fn *module_fn = ksim::disk_queue(sda)->make_request_fn;
    ASSERT_EQ(start(request(sda, 2)), 2);
    EXPECT_EQ(ksim::disk_queue(sda)->make_request_fn, module_fn);
    EXPECT_FALSE(hooked(sdb)) << "another disk keeps its own function";

    // The hook stays until the last session holding this disk stops, whichever partition it is on.
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_TRUE(hooked(sda)) << "the second partition's session still holds the hook";
    ASSERT_EQ(stop(2).value, 0);
    EXPECT_FALSE(hooked(sda));

    // A later hold on the same disk installs the hook again.
    ASSERT_EQ(start(request(sda, 2)), 1);
    EXPECT_TRUE(hooked(sda));
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_FALSE(hooked(sda));
}

// Writes pass through the hooked queue to the medium.
TEST_F(SessionTest, WritesReachTheDiskWhileHooked)
{
    ASSERT_EQ(start(request(sda, 1)), 1);
    std::vector<char> data(8192, 'w'), back(8192);
    ASSERT_EQ(ksim::fs_write(p1, 4096, data.data(), data.size()), 8192);
    // The write at file offset 4096 lands at partition sector 8, and the partition starts at
    // sector 63, so the bytes are read back from disk sector 71.
    ksim::disk_read(sda, 63 + 8, back.data(), back.size());
    EXPECT_EQ(back, data);
    ASSERT_EQ(stop(1).value, 0);
}

// A mode-1 session's change tracking takes the hook over and keeps it until the shutdown; a
// later mode-1 session of the partition shares it and takes no hold of its own.
TEST_F(SessionTest, ChangeTrackingHoldsTheHookAfterItsSessionsStop)
{
    // Sessions 1 and 3 are mode 1 and both track partition 1; session 2 is mode 0.
    ASSERT_EQ(start(request(sda, 1, 1)), 1);
    ASSERT_EQ(start(request(sda, 1, 0)), 2);
    ASSERT_EQ(start(request(sda, 1, 1)), 3);
    EXPECT_TRUE(hooked(sda));
    for (int id : {1, 2, 3}) {
        ASSERT_EQ(stop(id).value, 0);
        EXPECT_TRUE(hooked(sda)) << "after stopping " << id;
    }
    // A mode-0 session on partition 2 takes and returns only its own hold; the tracking's hold
    // stays.
    ASSERT_EQ(start(request(sda, 2, 0)), 1);
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_TRUE(hooked(sda)) << "the other partition's session gave back only its own hold";

    // The agent's unload is the shutdown command, which leaves the module loaded.
    ASSERT_EQ(ag->unload().value, 0);
    EXPECT_FALSE(hooked(sda)) << "the shutdown releases the change tracking's hold";
}

TEST_F(SessionTest, FreezeTimingsComeFromTheClock)
{
    // Before the freeze, after it, after the thaw: a second is borrowed in both differences.
    ksim::clock_script({{1000, 999999000}, {1001, 500}, {1001, 1000}});
    snap_shot_request req = request(sda, 1);
    ASSERT_EQ(ag->start(req).value, 0) << ksim::log_text();
    EXPECT_EQ(req.sec_get_freez, 0u);
    EXPECT_EQ(req.nsec_get_freez, 1500u);
    EXPECT_EQ(req.sec_froze, 0u);
    EXPECT_EQ(req.nsec_froze, 2000u);
    EXPECT_EQ(req.time, 1001u) << "the snapshot time is taken right after the freeze";

    // The listing reports the same time and timings that the start returned.
    std::vector<struct session_list> list;
    ASSERT_EQ(ag->session_list(1, list).value, 0);
    EXPECT_EQ(list[0].time, 1001u);
    EXPECT_EQ(list[0].sec_get_freez, 0u);
    EXPECT_EQ(list[0].nsec_get_freez, 1500u);
    EXPECT_EQ(list[0].sec_froze, 0u);
    EXPECT_EQ(list[0].nsec_froze, 2000u);

    // Without a borrow: 52.300 − 50.100 gives 2 s 200 ns, 55.200 − 50.100 gives 5 s 100 ns, and
    // time is 52, the second stamp's seconds.
    ksim::clock_script({{50, 100}, {52, 300}, {55, 200}});
    // req is reassigned inside the call, so every field checked below comes from this second
    // start.
    ASSERT_EQ(ag->start(req = request(sda, 2)).value, 0);
    EXPECT_EQ(req.sec_get_freez, 2u);
    EXPECT_EQ(req.nsec_get_freez, 200u);
    EXPECT_EQ(req.sec_froze, 5u);
    EXPECT_EQ(req.nsec_froze, 100u);
    EXPECT_EQ(req.time, 52u);
}

TEST_F(SessionTest, StopIsRefusedWhileTheVirtualDeviceIsOpen)
{
    ASSERT_EQ(start(request(sda, 1)), 1);
    // The node names session 1's virtual device: clone_major with minor 1, the session id.
    std::string node = dir + "-vzt1";
    ASSERT_EQ(ksim::mknod(node, ksim::node_type::blk, clone_major, 1), 0);
    int fd = ksim::sys_open(node);
    ASSERT_GE(fd, 0);

    snap_shot_request reply{};
    reply.id = 1;
    // A refused stop answers -1, logs only the error, and leaves the session, its three threads,
    // the disk hook and the block major in place.
    EXPECT_EQ(ag->stop(reply).value, -1);
    EXPECT_EQ(reply.active_sessions, 1);
    EXPECT_TRUE(ksim::log_contains("<3>vzt: ERROR: Can not stop mounted vzt session vzt1, please "
                                   "unmount and try again."));
    EXPECT_FALSE(ksim::log_contains("<6>vzt: INFO: stopping vzt session vzt1."));
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(session_threads().size(), 3u) << "the session keeps running";
    EXPECT_TRUE(hooked(sda));
    EXPECT_TRUE(ksim::blkdev_registered(clone_major));

    // Once the opener closes, the same stop succeeds.
    ASSERT_EQ(ksim::sys_close(fd), 0);
    EXPECT_EQ(stop(1).value, 0);
    EXPECT_EQ(session_count(), 0);
    ksim::unlink_node(node);
}

// A session carries its id from the moment the request paths can find it: when the start lists
// it (the filesystem is still frozen then) and when its virtual device appears.
TEST_F(SessionTest, SessionCarriesItsIdOnceListedAndWhenItsDeviceAppears)
{
    // The module's own session list is reached by symbol; the lambda reads the first entry's
    // clone_id, or -1 while the list is empty.
    auto *sessions =
        static_cast<list_head *>(ksim::module_symbol(module_name, "session_list_head"));
    ASSERT_NE(sessions, nullptr);
    auto listed_id = [&] {
        return list_empty(sessions) ? -1 : list_first_entry(sessions, cow_session, list)->clone_id;
    };
    std::vector<int> ids_at_thaw, ids_at_add;
    // Both hooks run inside the start call, and each records the listed id at that moment.
    ksim::set_fs_event_hook([&](const ksim::fs_event &ev) {
        if (ev.kind == ksim::fs_event_kind::thaw)
            ids_at_thaw.push_back(listed_id());
    });
    ksim::set_add_disk_hook([&](gendisk *disk) {
        if (disk->major == static_cast<int>(clone_major))
            ids_at_add.push_back(listed_id());
    });
    int id = start(request(sda, 1));
    // The hooks are cleared right after the start, so no later event calls lambdas that refer to
    // this test's locals.
    ksim::set_add_disk_hook({});
    ksim::set_fs_event_hook({});
    EXPECT_EQ(id, 1);
    EXPECT_EQ(ids_at_thaw, std::vector<int>{1});
    EXPECT_EQ(ids_at_add, std::vector<int>{1});
}

// An open of the virtual device that comes while a stop is under way, after the stop found the
// device closed, fails: the stop never takes a device away from an opener it let in.
TEST_F(SessionTest, OpenOfTheVirtualDeviceDuringItsStopFails)
{
    ASSERT_EQ(start(request(sda, 1)), 1);
    std::string node = dir + "-vzt1";
    ASSERT_EQ(ksim::mknod(node, ksim::node_type::blk, clone_major, 1), 0);
    // fd starts at -2 so that a log hook which never fired can be told apart from an open that
    // failed with -1.
    int fd = -2, open_errno = 0;
    // The open runs from inside the stop, at the moment the stop logs its first line.
    ksim::set_log_hook([&](const std::string &line) {
        if (line == "<6>vzt: INFO: stopping vzt session vzt1.") {
            errno = 0;
            fd = ksim::sys_open(node);
            open_errno = errno;
        }
    });
    vzt::call_result stopped = stop(1);
    ksim::set_log_hook({});

    EXPECT_EQ(stopped.value, 0);
    EXPECT_EQ(fd, -1) << "the device was opened while its session stopped";
    EXPECT_EQ(open_errno, ENXIO);
    if (fd >= 0)
        ksim::sys_close(fd);
    EXPECT_EQ(session_count(), 0);
    // After the stop the node still carries the device numbers, but an open finds no device and
    // fails with ENXIO.
    errno = 0;
    EXPECT_EQ(ksim::sys_open(node), -1);
    EXPECT_EQ(errno, ENXIO);
    ksim::unlink_node(node);
}

TEST_F(SessionTest, StopOfAnUnknownIdChangesNothing)
{
    ASSERT_EQ(start(request(sda, 1)), 1);
    ksim::clear_log();
    // Id 4 matches no session: the stop answers 0, reports the one live session, leaves
    // backing_file at the request's base, and logs nothing.
    snap_shot_request reply = request(sda, 1);
    reply.id = 4;
    EXPECT_EQ(ag->stop(reply).value, 0);
    EXPECT_EQ(reply.active_sessions, 1);
    EXPECT_EQ(std::string(reply.backing_file), base());
    EXPECT_TRUE(ksim::log_lines().empty());
    EXPECT_EQ(stop(1).value, 0);
}

namespace
{

// The disk's sector size, the partition to snapshot, and the capacity in sectors that the virtual
// disk must report.
struct virtual_geometry {
    const char *what;
    unsigned hardsect;
    int partno; // 0: the whole disk
    sector_t capacity;
};

class VirtualDevice : public session_test, public ::testing::WithParamInterface<virtual_geometry>
{
};

} // namespace

TEST_P(VirtualDevice, CarriesTheIdThePartitionsSizeAndTheQueueLimits)
{
    const virtual_geometry &g = GetParam();
    ksim::disk_config cfg = two_partition_disk();
    cfg.hardsect = g.hardsect;
    // Partitions of 8000 and 4096 sectors give the first two cases their capacities; the
    // whole-disk case, partno 0, expects 20000.
    cfg.partitions = {{64, 8000}, {8064, 4096}};
    ksim::disk *d = make_disk(cfg);
    mount(d, g.partno);
    // The block major is registered only once a virtual device exists.
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    ASSERT_EQ(start(request(d, g.partno)), 1);

    std::string name;
    EXPECT_TRUE(ksim::blkdev_registered(clone_major, &name));
    EXPECT_EQ(name, "clone");
    struct block_device *vbd = ksim::open_bdev(MKDEV(clone_major, 1));
    ASSERT_NE(vbd, nullptr);
    struct gendisk *disk = vbd->bd_disk;
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->major, 121);
    // Each virtual disk has a single minor equal to its session id and is named vzt followed by
    // the id.
    EXPECT_EQ(disk->first_minor, 1);
    EXPECT_EQ(disk->minors, 1);
    EXPECT_STREQ(disk->disk_name, "vzt1");
    EXPECT_EQ(get_capacity(disk), g.capacity);

    struct request_queue *q = disk->queue;
    ASSERT_NE(q, nullptr);
    // Requests are capped at 8 sectors, while the sector size follows the underlying disk's own.
    EXPECT_EQ(q->max_sectors, 8u);
    EXPECT_EQ(q->max_hw_sectors, 8u);
    EXPECT_EQ(q->max_phys_segments, 128);
    EXPECT_EQ(q->max_hw_segments, 128);
    EXPECT_EQ(q->hardsect_size, g.hardsect);
    EXPECT_EQ(q->max_segment_size, 65536u);
    // The boundary mask and the alignment stay as the block layer sets them.
    struct request_queue *plain = blk_alloc_queue(GFP_KERNEL);
    ASSERT_NE(plain, nullptr);
    blk_queue_make_request(plain, q->make_request_fn);
    EXPECT_EQ(q->seg_boundary_mask, plain->seg_boundary_mask);
    EXPECT_EQ(q->dma_alignment, plain->dma_alignment);
    blk_cleanup_queue(plain);
    ksim::close_bdev(vbd);

    ASSERT_EQ(stop(1).value, 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
}

INSTANTIATE_TEST_SUITE_P(Session, VirtualDevice,
                         ::testing::Values(virtual_geometry{"first", 512, 1, 8000},
                                           virtual_geometry{"second", 4096, 2, 4096},
                                           virtual_geometry{"whole", 512, 0, 20000}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(SessionTest, BlockMajorIsRegisteredExactlyWhileAVirtualDeviceExists)
{
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    ASSERT_EQ(start(request(sda, 1)), 1);
    ASSERT_EQ(start(request(sda, 2)), 2);
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_TRUE(ksim::blkdev_registered(clone_major)) << "vzt2 still exists";
    ASSERT_EQ(stop(2).value, 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    // The major is registered again when a virtual device appears after the major was dropped.
    ASSERT_EQ(start(request(sda, 2)), 1);
    EXPECT_TRUE(ksim::blkdev_registered(clone_major));
    ASSERT_EQ(stop(1).value, 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
}

// A write asleep inside the module as a kernel task sleeps: the disk's own make_request function,
// which the hook calls, waits on a completion, as a stacked driver's function may. The task has
// passed schedule(), so no grace period waits for it: only the module's count of the requests
// inside it can hold the unload.
namespace
{

// The gate the held write waits on; the test opens it, and so does the guard on any exit.
struct completion disk_gate;
// hold_writes arms exactly one write: exchange(false) lets only the first write that sees true
// wait, and write_held tells the test it happened.
std::atomic<bool> hold_writes{false}, write_held{false};

int sleeping_disk_request(struct request_queue *q, struct bio *bio)
{
    // Only writes are held; bi_rw & 1 is set for WRITE.
    if ((bio->bi_rw & 1) && hold_writes.exchange(false)) {
        write_held = true;
        wait_for_completion(&disk_gate);
    }
    // After the wait, or at once for reads, the bio goes to the disk's own function.
    return ksim::disk_make_request(q, bio);
}

} // namespace

// The unload takes the hooks off the queues, then waits until no request is inside the module
// before it frees what requests use.
TEST_F(SessionTest, UnloadWaitsForAWriteAsleepInsideTheModule)
{
    // These are namespace-scope objects, so each run resets them before use.
    init_completion(&disk_gate);
    write_held = false;
    request_queue *q = ksim::disk_queue(sda);
    // The sleeping function is installed before the start, so the hook takes it as the disk's own
    // function, and the unload later restores it.
    q->make_request_fn = sleeping_disk_request;
    ASSERT_EQ(start(request(sda, 1, 1)), 1);
    ASSERT_EQ(stop(1).value, 0); // its change tracking keeps the disk hooked
    // Stopping the mode-1 session leaves the module's function on the queue.
    ASSERT_NE(q->make_request_fn, sleeping_disk_request);

    // A write of 0x6b bytes at partition sector 8, read back at the end from disk sector 71.
    own_bio write(ksim::mount_bdev(p1), 8, 1, WRITE, 0x6b);
    hold_writes = true;
    vzt_test::task_thread writer([&] { write.submit(); });
    // Opens the gate on any exit, including a failed ASSERT, so the writer is not left asleep.
    struct open_gate_at_exit {
        ~open_gate_at_exit() { complete(&disk_gate); }
    } open_gate;
    ASSERT_TRUE(vzt_test::eventually([] { return write_held.load(); }));
    ASSERT_TRUE(writer.sleeping());
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::host_sleeps(writer.task()) > 0; }))
        << "the write never slept as a kernel task";

    std::atomic<int> unloaded{-5};
    // The unload runs as a kernel task so the test can see it sleeping while the write is inside.
    vzt_test::task_thread unloader([&] { unloaded = vzt::agent().unload().value; });
    const bool waited = unloader.sleeping();
    EXPECT_TRUE(waited) << "the unload ended (" << unloaded.load()
                        << ") while a write was inside the module";
    EXPECT_EQ(ksim::grace_period_waiters(), 0) << "a grace period holds the unload";
    EXPECT_EQ(q->make_request_fn, sleeping_disk_request) << "the hooks come off before the wait";
    // Letting the write go must let the unload return 0 and the data reach the disk.
    complete(&disk_gate);
    ASSERT_TRUE(unloader.finished());
    ASSERT_TRUE(writer.finished());
    ASSERT_TRUE(write.finished());
    EXPECT_EQ(unloaded.load(), 0);
    EXPECT_EQ(write.error(), 0);
    std::vector<unsigned char> got(PAGE_SIZE);
    ksim::disk_read(sda, 63 + 8, got.data(), got.size());
    EXPECT_EQ(got, std::vector<unsigned char>(PAGE_SIZE, 0x6b));
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: vzt driver has been shutdown."));
    // The test installed its own function, so it puts the disk's original back.
    q->make_request_fn = ksim::disk_make_request;
}

// A request that read the hooked queue's function just before the unload restored the queue, and
// enters the function only afterwards, is let in before the unload goes on: it finds the disk's
// own function in the hook table and reaches the disk.
namespace
{

// write picks the request's direction; session_running picks between a live mode-0 session and a
// stopped mode-1 one whose tracking keeps the hook.
struct held_at_entry_case {
    const char *what;
    bool write;
    bool session_running; // the disk is hooked by a running session, else by change tracking
};

void PrintTo(const held_at_entry_case &c, std::ostream *os)
{
    *os << c.what;
}

class HeldAtHookEntry : public SessionTest, public ::testing::WithParamInterface<held_at_entry_case>
{
};

} // namespace

TEST_P(HeldAtHookEntry, ReachesTheDiskAcrossAnUnload)
{
    const held_at_entry_case &c = GetParam();
    // Mode 0 when a session should stay running; otherwise mode 1, so its tracking keeps the hook
    // after the stop.
    ASSERT_EQ(start(request(sda, 1, c.session_running ? 0 : 1)), 1);
    if (!c.session_running) {
        ASSERT_EQ(stop(1).value, 0); // its change tracking keeps the disk hooked
    }
    ASSERT_TRUE(hooked(sda));
    const sector_t partition_start = 63, sector = 8;
    struct page *page = alloc_page(GFP_KERNEL);
    struct page *expected = alloc_page(GFP_KERNEL);
    vzt_test::fill_page(expected, 0x3c);
    std::vector<unsigned char> want = vzt_test::page_bytes(expected);
    // For a write the page carries the pattern to the disk; for a read the disk holds the pattern
    // and the page must receive it.
    if (c.write)
        vzt_test::fill_page(page, 0x3c);
    else
        ksim::disk_write(sda, partition_start + sector, want.data(), PAGE_SIZE);
    vzt_test::end_record rec;
    struct bio *bio = vzt_test::page_bio(ksim::mount_bdev(p1), sector, page, &rec);

    // The next call of sda's queue function is paused, so the submitter stops at the hook's entry.
    ksim::pause_next(ksim::fault_kind::make_request_call, "sda");
    vzt_test::task_thread submitter([&] { submit_bio(c.write ? WRITE : READ, bio); });
    ASSERT_TRUE(vzt_test::eventually([] { return ksim::paused_calls() == 1; }));
    // The agent handle is released before the module is removed.
    ag.reset();
    // 1 means rmmod has not returned yet; its result replaces it.
    std::atomic<int> unloaded{1};
    vzt_test::task_thread unloader([&] { unloaded = ksim::rmmod(module_name); });
    // Releases any paused call at scope exit, so a failed ASSERT cannot leave the submitter stuck.
    vzt_test::release_paused_at_exit release;
    // Waits until the unload has either returned or is waiting on a grace period; the next check
    // requires that it has not returned.
    EXPECT_TRUE(vzt_test::eventually(
        [&] { return unloaded.load() != 1 || ksim::grace_period_waiters() > 0; }));
    ASSERT_EQ(unloaded.load(), 1) << "the unload did not wait for the request at the hook's entry";
    EXPECT_TRUE(unloader.sleeping());
    EXPECT_FALSE(hooked(sda)) << "the hooks come off before the wait";
    // The bio's end callback has not run while the unload waits.
    EXPECT_EQ(rec.calls, 0);
    ksim::release_paused();
    ASSERT_TRUE(unloader.finished());
    ASSERT_TRUE(submitter.finished());
    EXPECT_EQ(unloaded.load(), 0);
    EXPECT_EQ(rec.calls, 1) << "the unload ended before the request did";
    EXPECT_EQ(rec.error, 0);
    std::vector<unsigned char> got(PAGE_SIZE);
    if (c.write)
        ksim::disk_read(sda, partition_start + sector, got.data(), PAGE_SIZE);
    else
        got = vzt_test::page_bytes(page);
    EXPECT_TRUE(got == want) << "the request's data did not reach its place";
    // The request finds the disk's own function in the hook table, so the lookup failure is never
    // logged.
    EXPECT_FALSE(ksim::log_contains("<3>vzt: ERROR: could not find MRF."));
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: driver unloaded."));
    bio_put(bio);
    __free_page(page);
    __free_page(expected);
}

INSTANTIATE_TEST_SUITE_P(Session, HeldAtHookEntry,
                         ::testing::Values(held_at_entry_case{"WriteOnATrackedDisk", true, false},
                                           held_at_entry_case{"ReadOnATrackedDisk", false, false},
                                           held_at_entry_case{"WriteUnderASnapshot", true, true}),
                         [](const auto &info) { return std::string(info.param.what); });

// The shutdown, by command 35 or by unloading, stops and frees every session, restores every
// hook and removes every virtual device.
namespace
{

// The two ways to shut down: the agent's command, or removing the module.
enum class shutdown_by { command, unload };

class Shutdown : public SessionTest, public ::testing::WithParamInterface<shutdown_by>
{
};

} // namespace

TEST_P(Shutdown, StopsAndFreesEverySession)
{
    ksim::disk *sdb = make_disk(two_partition_disk("sdb", 9));
    mount(sdb, 2);
    // The hook table keeps an entry per disk ever hooked; make them before the baseline.
    for (ksim::disk *d : {sda, sdb}) {
        ASSERT_EQ(start(request(d, 2)), 1);
        ASSERT_EQ(stop(1).value, 0);
    }
    // The baseline is taken after the hook-table entries exist, so the command case can require
    // the three sessions' memory to come back in full.
    memory_baseline before;
    // Three sessions: one tracking and one plain session on sda, and one tracking session on sdb,
    // so both disks are hooked.
    ASSERT_EQ(start(request(sda, 1, 1)), 1);
    ASSERT_EQ(start(request(sda, 2, 0)), 2);
    ASSERT_EQ(start(request(sdb, 2, 1)), 3);
    ASSERT_TRUE(hooked(sda) && hooked(sdb));
    // The stopped sessions' threads may still be returning after their last signal.
    EXPECT_TRUE(vzt_test::eventually([&] { return session_threads().size() == 9u; }))
        << session_threads().size() << " session threads";
    // Each of the three sessions holds its backing file open.
    EXPECT_EQ(ksim::files_live(), 3);
    // The log is cleared so the shutdown line checked below comes from this shutdown.
    ksim::clear_log();

    // The command shuts the driver down but keeps the module loaded, so a new start afterwards is
    // refused with -1.
    if (GetParam() == shutdown_by::command) {
        ASSERT_EQ(ag->unload().value, 0);
        EXPECT_EQ(session_count(), 0);
        snap_shot_request refused = request(sda, 1);
        EXPECT_EQ(ag->start(refused).value, -1);
        EXPECT_TRUE(ksim::log_contains("<3>vzt: ERROR: Driver is currently not accepting new "
                                       "Tarnwick sessions request."));
        // Everything the sessions and their change tracking had is back, while loaded.
        before.expect_unchanged();
    } else {
        // The agent is released and the module removed; the checks after the branch expect the
        // same shutdown to have run.
        ag.reset();
        ASSERT_EQ(ksim::rmmod(module_name), 0);
        EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: driver unloaded."));
        // The nine session threads ended without returning into the module's code.
        EXPECT_EQ(ksim::unload_reports(), std::vector<std::string>{});
    }
    EXPECT_TRUE(ksim::log_contains("<6>vzt: INFO: vzt driver has been shutdown."));
    EXPECT_TRUE(vzt_test::kernel_threads_ended());
    EXPECT_FALSE(hooked(sda));
    EXPECT_FALSE(hooked(sdb));
    EXPECT_EQ(ksim::files_live(), 0);
    EXPECT_FALSE(ksim::blkdev_registered(clone_major));
    // Opening minor 1 of the virtual major finds nothing once every virtual device is removed.
    struct block_device *vbd = ksim::open_bdev(MKDEV(clone_major, 1));
    EXPECT_EQ(vbd, nullptr) << "vzt1 is gone";
    if (vbd)
        ksim::close_bdev(vbd);
}

// The lambda gives each parameter a readable test name.
INSTANTIATE_TEST_SUITE_P(Session, Shutdown,
                         ::testing::Values(shutdown_by::command, shutdown_by::unload),
                         [](const auto &info) {
                             return info.param == shutdown_by::command ? "Command35" : "Unload";
                         });
