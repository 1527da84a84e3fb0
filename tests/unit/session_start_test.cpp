// Session start and stop seen from inside: the filesystem type a start recognises, the stopping
// mark raised under the list lock, and a request whose session node cannot be had.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/task_support.h"

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/memory.h>
#include <ksim/tasks.h>

#include "commands.h"
#include "lifecycle.h"
#include "module_life.h"
#include "registry.h"
#include "session_new.h"
#include "session.h"
#include "vztdriver.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/fs.h>

namespace
{

using vzt_test::platform_test;

// A loaded driver with one two-partition disk; sessions are started and stopped through the
// command handlers, holding workLock as the control device does.
class session_start : public platform_test
{
  protected:
    void SetUp() override
    {
        platform_test::SetUp();
        // Each test gets its own temporary directory for the backing file; TearDown removes it.
        char templ[] = "/tmp/vzt-unit-session-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // Baselines are taken before vzt_init, so anything the driver leaves allocated after
        // vzt_exit shows as a leak.
        kmalloc_ = ksim::kmalloc_live();
        vmalloc_ = ksim::vmalloc_live();
        ASSERT_EQ(vzt_init(), 0);
        ksim::disk_config cfg;
        cfg.name = "sda";
        cfg.sectors = 20000;
        cfg.partitions = {{63, 8000}, {8063, 8000}};
        disk_ = ksim::create_disk(cfg);
        ASSERT_NE(disk_, nullptr);
        ksim::clear_log();
    }

    void TearDown() override
    {
        // Pending injected faults are dropped first so they cannot hit the driver's unload.
        ksim::clear_faults();
        // The driver is unloaded while the mount and the disk it may still reference exist; they
        // go afterwards.
        vzt_exit();
        if (mount_)
            ksim::umount_fs(mount_);
        if (opened_)
            ksim::close_bdev(opened_);
        ksim::destroy_disk(disk_);
        // After vzt_exit no kernel thread may still be running.
        EXPECT_TRUE(ksim::live_kernel_threads().empty());
        ksim::forget_exited_tasks();
        EXPECT_EQ(ksim::kmalloc_live(), kmalloc_) << "kmalloc objects leaked";
        EXPECT_EQ(ksim::vmalloc_live(), vmalloc_) << "vmalloc areas leaked";
        EXPECT_EQ(ksim::files_live(), 0);
        std::filesystem::remove_all(dir_);
        platform_test::TearDown();
    }

    struct cow_session *start_on_partition_1()
    {
        ssr_ = std::make_unique<snap_shot_request>();
        memset(ssr_.get(), 0, sizeof(*ssr_));
        // Major 8, minor 1 names sda's first partition.
        ssr_->major = 8;
        ssr_->minor = 1;
        strcpy(ssr_->device_name, "sda1");
        strcpy(ssr_->backing_file, (dir_ + "/img").c_str());
        // workLock is held around the start as the control device holds it.
        down(&workLock);
        struct cow_session *cs = ioctl_start_vzt_session(ssr_.get());
        up(&workLock);
        EXPECT_NE(cs, nullptr) << ksim::log_text();
        return cs;
    }

    void stop(struct cow_session *cs)
    {
        // The stop names the session by the clone id its start assigned.
        ssr_->id = cs->clone_id;
        EXPECT_EQ(ioctl_stop_vzt_session(ssr_.get()), 0);
    }

    ksim::disk *disk_ = nullptr;
    ksim::mount *mount_ = nullptr;
    struct block_device *opened_ = nullptr;

  private:
    std::string dir_;
    std::unique_ptr<snap_shot_request> ssr_;
    long kmalloc_ = 0;
    long vmalloc_ = 0;
};

struct fs_case {
    const char *type; // nullptr: the device is open but nothing is mounted on it
    int fs_type;
};

class FilesystemType : public session_start, public ::testing::WithParamInterface<fs_case>
{
};

// Only the names ext2, ext3, ext4 and reiserfs are recognised; ext4dev and ext give 0, so a name
// that merely begins or ends like one does not match.
TEST_P(FilesystemType, IsRecognisedByItsWholeName)
{
    const fs_case &c = GetParam();
    if (c.type) {
        mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 1), c.type);
        ASSERT_NE(mount_, nullptr);
    } else {
        opened_ = ksim::open_bdev(ksim::disk_dev(disk_, 1));
        ASSERT_NE(opened_, nullptr);
    }
    struct cow_session *cs = start_on_partition_1();
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->fs_type, c.fs_type);
    stop(cs);
}

INSTANTIATE_TEST_SUITE_P(
    Session, FilesystemType,
    ::testing::Values(fs_case{"ext2", FS_TYPE_EXT}, fs_case{"ext3", FS_TYPE_EXT},
                      fs_case{"ext4", FS_TYPE_EXT}, fs_case{"reiserfs", FS_TYPE_REISERFS},
                      fs_case{"xfs", 0}, fs_case{"ext4dev", 0}, fs_case{"ext", 0},
                      fs_case{nullptr, 0}),
    [](const auto &info) { return std::string(info.param.type ? info.param.type : "none"); });

// A request that has not taken its node when the stop raises the mark never takes one: the mark
// goes up only while no request holds the list lock.
TEST_F(session_start, StopRaisesTheStoppingMarkUnderTheListLock)
{
    mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 1), "ext3");
    struct cow_session *cs = start_on_partition_1();
    ASSERT_NE(cs, nullptr);

    // The test holds the list lock so the stopper has to wait for it before raising the mark.
    down(&session_list_lock);
    vzt_test::task_thread stopper([&] { stop(cs); });
    ASSERT_TRUE(stopper.sleeping());
    // The stopper is asleep and the mark is still 0, so the mark is raised only after the lock is
    // taken.
    EXPECT_EQ(atomic_read(&cs->sd), 0) << "the mark went up while the list lock was held";
    up(&session_list_lock);
    EXPECT_TRUE(stopper.finished());
}

class SessionNode : public session_start
{
  protected:
    void SetUp() override
    {
        session_start::SetUp();
        mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 1), "ext3");
        cs_ = start_on_partition_1();
        ASSERT_NE(cs_, nullptr);
        // Users counted right after the start, the baseline each node test compares with.
        users_ = get_users(cs_);
    }

    // Matches a one-page write at the partition's first sector against the session list.
    u64 match_write(struct list_head *nodes)
    {
        struct bio *bio = bio_alloc(GFP_NOIO, 1);
        EXPECT_NE(bio, nullptr);
        bio->bi_bdev = ksim::mount_bdev(mount_);
        // Sector 63 with bi_rw 1 is a write at the first sector of partition 1, the device the
        // session is on.
        bio->bi_sector = 63;
        bio->bi_rw = 1;
        // get_cow_sessions is called under the list lock, as a request does.
        down(&session_list_lock);
        u64 n = get_cow_sessions(bio, nodes);
        up(&session_list_lock);
        bio_put(bio);
        return n;
    }

    struct cow_session *cs_ = nullptr;
    u64 users_ = 0;
};

TEST_F(SessionNode, OneFailedAllocationIsRetried)
{
    struct cow_session *cs = cs_;
    u64 users = users_;

    LIST_HEAD(nodes);
    // One failing kmalloc: the retry gets the node, the session gains one user and stays without
    // error.
    ksim::fail_next(ksim::fault_kind::kmalloc, 1);
    EXPECT_EQ(match_write(&nodes), 1u);
    EXPECT_EQ(get_users(cs), users + 1);
    EXPECT_EQ(cs->error, 0);
    // Putting the nodes back brings the user count back to the baseline.
    put_cow_sessions(&nodes);
    EXPECT_EQ(get_users(cs), users);
    stop(cs);
}

TEST_F(SessionNode, TwoFailedAllocationsMarkTheSessionFailed)
{
    struct cow_session *cs = cs_;
    u64 users = users_;

    LIST_HEAD(nodes);
    // Two failing kmallocs: no node, no added user, and the session is marked failed and logs the
    // error.
    ksim::fail_next(ksim::fault_kind::kmalloc, 2);
    EXPECT_EQ(match_write(&nodes), 0u);
    EXPECT_TRUE(list_empty(&nodes));
    EXPECT_EQ(get_users(cs), users);
    EXPECT_EQ(cs->error, 1);
    EXPECT_STREQ(cs->errorMsg, "OUT OF MEMEORY");
    EXPECT_NE(ksim::log_text().find("<3>vzt: ERROR: Could not allocate session node!"),
              std::string::npos);
    // Once failed, the session is never matched again, even with allocation working.
    EXPECT_EQ(match_write(&nodes), 0u) << "a failed session gets no node";
    stop(cs);
}

} // namespace
