#pragma once

// Sessions on harness disks, driven through the agent: disks and mounts that the test makes are
// taken down at teardown after the driver is unloaded, backing files live in a directory of the
// test's own, and teardown checks that no file, bio, disk, queue or block major is left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <ksim/clock.h>
#include <ksim/disk.h>
#include <ksim/fs.h>

#include "driver_fixture.h"

#include <linux/blkdev.h>
#include <linux/fs.h>

namespace vzt::test
{

inline constexpr unsigned clone_major = 121;

// A disk of two partitions, the shape most tests use.
inline ksim::disk_config two_partition_disk(const std::string &name = "sda", unsigned major = 8)
{
    ksim::disk_config cfg;
    cfg.name = name;
    cfg.major = major;
    cfg.sectors = 20000;
    cfg.partitions = {{63, 8000}, {8063, 8000}};
    return cfg;
}

inline bool hooked(ksim::disk *d)
{
    return ksim::disk_queue(d)->make_request_fn != &ksim::disk_make_request;
}

class session_test : public driver_test
{
  protected:
    void SetUp() override
    {
        char templ[] = "/tmp/vzt-session-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        driver_test::SetUp();
    }

    void TearDown() override
    {
        ag.reset();
        if (ksim::module_loaded(module_name)) {
            EXPECT_EQ(ksim::rmmod(module_name), 0);
        }
        EXPECT_FALSE(ksim::blkdev_registered(clone_major)) << "block major 121 left registered";
        EXPECT_EQ(ksim::files_live(), 0) << "backing files left open";
        for (ksim::mount *m : mounts)
            ksim::umount_fs(m);
        for (ksim::disk *d : disks)
            ksim::destroy_disk(d);
        ksim::clock_real();
        std::filesystem::remove_all(dir);
        driver_test::TearDown();
    }

    ksim::disk *make_disk(const ksim::disk_config &cfg)
    {
        ksim::disk *d = ksim::create_disk(cfg);
        EXPECT_NE(d, nullptr);
        if (d)
            disks.push_back(d);
        return d;
    }

    // Removes the disk as a pulled disk goes; block devices of it still open keep it (and d)
    // until they close.
    void remove_disk(ksim::disk *d)
    {
        std::erase(disks, d);
        ksim::destroy_disk(d);
    }

    ksim::mount *mount(ksim::disk *d, int partno, const std::string &type = "ext3")
    {
        ksim::mount *m = ksim::mount_fs(ksim::disk_dev(d, partno), type);
        EXPECT_NE(m, nullptr) << type;
        if (m)
            mounts.push_back(m);
        return m;
    }

    void umount(ksim::mount *m)
    {
        std::erase(mounts, m);
        ksim::umount_fs(m);
    }

    // The backing-file base every session of the test uses unless it names another.
    std::string base() const { return dir + "/img"; }
    std::string backing_file(int id) const { return base() + ".cow_vzt" + std::to_string(id); }

    snap_shot_request request(ksim::disk *d, int partno, int mode = 0,
                              const std::string &device_name = "")
    {
        dev_t dev = ksim::disk_dev(d, partno);
        std::string name = device_name.empty()
                               ? ksim::disk_gendisk(d)->disk_name +
                                     (partno ? std::to_string(partno) : std::string())
                               : device_name;
        return vzt::start_request(MAJOR(dev), MINOR(dev), name, "/dev/" + name, base(),
                                  "backing-" + name, mode);
    }

    // Starts a session and returns its id, or -1 with a test failure.
    int start(snap_shot_request req)
    {
        call_result r = ag->start(req);
        EXPECT_EQ(r.value, 0) << ksim::log_text();
        return r.value == 0 ? req.id : -1;
    }

    call_result stop(int id)
    {
        snap_shot_request req{};
        req.id = id;
        return ag->stop(req);
    }

    int session_count()
    {
        int count = -1;
        EXPECT_EQ(ag->session_count(count).value, 0);
        return count;
    }

    std::vector<std::string> session_threads() const
    {
        std::vector<std::string> names;
        for (const ksim::task_info &t : ksim::live_kernel_threads())
            names.push_back(t.comm);
        return names;
    }

    std::string dir;
    std::vector<ksim::disk *> disks;
    std::vector<ksim::mount *> mounts;
};

} // namespace vzt::test
