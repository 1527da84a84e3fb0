/*
 * Runs one snapshot session from start to stop on a simulated disk. It builds a two-partition disk
 * and mounts the first partition as ext3, then starts a session through the agent fixture. It
 * checks the session id, the backing file named from the base path plus the id, and that the
 * queue's make_request function has been replaced. It then writes through the filesystem, stops
 * the session and checks that the disk's own function is back, printing the kernel threads and log
 * lines along the way.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include <ksim/disk.h>
#include <ksim/fs.h>

#include "driver_fixture.h"

#include <linux/fs.h>
#include <linux/blkdev.h>

using vzt::test::driver_test;

TEST_F(driver_test, SmokeStartListStop)
{
    ksim::disk_config cfg;
    cfg.name = "sda";
    cfg.major = 8;
    cfg.sectors = 20000;
    cfg.partitions = {{63, 8000}, {8063, 8000}};
    ksim::disk *d = ksim::create_disk(cfg);
    ASSERT_NE(d, nullptr);
    ksim::mount *m = ksim::mount_fs(ksim::disk_dev(d, 1), "ext3");
    ASSERT_NE(m, nullptr);

    snap_shot_request req = vzt::start_request(8, 1, "sda1", "/dev/sda1", "/tmp/smoke/img", "tmpfs");
    auto r = ag->start(req);
    EXPECT_EQ(r.value, 0) << ksim::log_text();
    EXPECT_EQ(req.id, 1);
    EXPECT_EQ(req.active_sessions, 1);
    struct stat st;
    EXPECT_EQ(stat("/tmp/smoke/img.cow_vzt1", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0u);
    for (auto &t : ksim::live_kernel_threads())
        printf("thread %s nice %d flags %lx\n", t.comm.c_str(), t.nice, t.flags);
    EXPECT_NE(ksim::disk_queue(d)->make_request_fn, &ksim::disk_make_request);

    // Only the first byte is 1; the other 4095 are zero.
    char buf[4096] = {1};
    EXPECT_EQ(ksim::fs_write(m, 0, buf, sizeof(buf)), 4096);

    snap_shot_request stop = req;
    r = ag->stop(stop);
    EXPECT_EQ(r.value, 0) << ksim::log_text();
    EXPECT_EQ(stop.active_sessions, 0);
    EXPECT_EQ(ksim::disk_queue(d)->make_request_fn, &ksim::disk_make_request);
    for (auto &l : ksim::log_lines())
        printf("%s\n", l.c_str());
    ksim::umount_fs(m);
    ksim::destroy_disk(d);
}
