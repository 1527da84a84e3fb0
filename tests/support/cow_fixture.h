#pragma once

// The driver loaded as a module, a harness disk whose partitions carry a known pattern, sessions
// started through the agent on mounted partitions, and the session records found through the
// module's session list for the image checker.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/syscalls.h>

#include "driver_fixture.h"
#include "support/own_bio.h"
#include "support/scratch_dir.h"
#include "platform/task_support.h"
#include "image_check.h"

#include "fc.h"
#include "session.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/version.h>

namespace vzt::test
{

constexpr sector_t chunk_sectors = 128;
constexpr size_t chunk_bytes = 65536;
constexpr unsigned virtual_major = 121;

struct started_session {
    int id = 0;
    snap_shot_request request{};
    cow_session *cs = nullptr;
    std::vector<uint8_t> frozen;
    std::string backing_file;
};

class cow_fixture : public driver_test
{
  protected:
    void SetUp() override
    {
        driver_test::SetUp();
        dir_ = scratch_dir("vzt-cow").string();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        sessions_list_ =
            static_cast<list_head *>(ksim::module_symbol(module_name, "session_list_head"));
        ASSERT_NE(sessions_list_, nullptr);
    }

    void TearDown() override
    {
        ksim::clear_faults();
        ksim::clear_statfs_override();
        // A session whose virtual device is open cannot be stopped.
        for (int fd : virtual_fds_)
            ksim::sys_close(fd);
        for (const std::string &node : virtual_nodes_)
            ksim::unlink_node(node);
        for (started_session &s : sessions_)
            if (s.id > 0)
                stop(s);
        for (ksim::mount *m : mounts_)
            if (m)
                ksim::umount_fs(m);
        if (disk_)
            ksim::destroy_disk(disk_);
        driver_test::TearDown();
        std::filesystem::remove_all(dir_);
    }

    // A disk of `sectors` with these partitions, every byte of it random.
    void make_disk(sector_t sectors, std::vector<ksim::partition_spec> partitions,
                   ksim::completion_mode completion = ksim::completion_mode::inline_,
                   unsigned max_delay_us = 0, bool record_bios = false)
    {
        ksim::disk_config cfg;
        cfg.name = "sda";
        cfg.major = 8;
        cfg.sectors = sectors;
        cfg.partitions = std::move(partitions);
        cfg.completion = completion;
        cfg.max_delay_us = max_delay_us;
        cfg.record_bios = record_bios;
        disk_ = ksim::create_disk(cfg);
        ASSERT_NE(disk_, nullptr);
        std::mt19937_64 rng(1234);
        std::vector<uint64_t> words(sectors * 512 / sizeof(uint64_t));
        for (auto &w : words)
            w = rng();
        ksim::disk_write(disk_, 0, words.data(), sectors * 512);
        mounts_.assign(cfg.partitions.size() + 1, nullptr);
    }

    // Writer tasks may mount a partition for their first write at the same time.
    ksim::mount *mount(int partno)
    {
        std::lock_guard<std::mutex> lock(mounts_lock_);
        if (!mounts_[partno])
            mounts_[partno] = ksim::mount_fs(ksim::disk_dev(disk_, partno), fs_type_);
        return mounts_[partno];
    }
    block_device *bdev(int partno) { return ksim::mount_bdev(mount(partno)); }

    // Starts a session (mode 0 unless told) on the mounted partition and takes its frozen
    // contents; the session's index among those started here.
    size_t start(int partno, uint64_t bfree = 0, int mode = 0)
    {
        mount(partno);
        started_session s;
        std::string name = "sda" + std::to_string(partno);
        std::string base = (backing_dir_.empty() ? dir_ : backing_dir_) + "/img" +
                           std::to_string(sessions_.size());
        s.request = vzt::start_request(8, partno, name, "/dev/" + name, base, "", mode, bfree);
        auto r = ag->start(s.request);
        EXPECT_EQ(r.value, 0) << ksim::log_text();
        s.id = s.request.id;
        s.cs = vzt::check::find_session(sessions_list_, s.id);
        EXPECT_NE(s.cs, nullptr);
        s.backing_file = base + ".cow_vzt" + std::to_string(s.id);
        if (s.cs)
            s.frozen = vzt::check::partition_contents(disk_, s.cs);
        sessions_.push_back(std::move(s));
        return sessions_.size() - 1;
    }

    void stop(started_session &s)
    {
        snap_shot_request req = s.request;
        EXPECT_EQ(ag->stop(req).value, 0);
        s.id = 0;
        s.cs = nullptr;
    }

    started_session &session(size_t i) { return sessions_[i]; }

    // The session's virtual device /dev/vzt<id>, opened as a user task opens it; closed at
    // teardown unless the test closes it first.
    int open_virtual(size_t i)
    {
        std::string node = "/dev/vzt" + std::to_string(sessions_[i].id);
        EXPECT_EQ(ksim::mknod(node, ksim::node_type::blk, virtual_major,
                              static_cast<unsigned>(sessions_[i].id)),
                  0);
        virtual_nodes_.push_back(node);
        int fd = ksim::sys_open(node);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            virtual_fds_.push_back(fd);
        return fd;
    }

    void close_virtual(int fd)
    {
        std::erase(virtual_fds_, fd);
        EXPECT_EQ(ksim::sys_close(fd), 0);
    }

    ::testing::AssertionResult image_matches(size_t i)
    {
        started_session &s = sessions_[i];
        auto report = vzt::check::check_image(s.cs, disk_, s.frozen);
        if (report.ok)
            return ::testing::AssertionSuccess() << vzt::check::describe(report);
        return ::testing::AssertionFailure() << vzt::check::describe(report);
    }

    // The whole image as a backup reads it through /dev/vzt<id>, byte for byte against the
    // frozen contents; the first byte that differs, and its chunk, otherwise.
    ::testing::AssertionResult virtual_image_matches(size_t i)
    {
        const std::vector<uint8_t> &want = sessions_[i].frozen;
        int fd = open_virtual(i);
        std::vector<uint8_t> got(want.size());
        ssize_t read = ksim::sys_pread(fd, got.data(), got.size(), 0);
        int error = errno;
        close_virtual(fd);
        if (read != static_cast<ssize_t>(got.size()))
            return ::testing::AssertionFailure()
                   << "read " << read << " of " << got.size() << " bytes, errno " << error;
        long long at =
            vzt::check::first_difference(want.data(), got.data(), got.size(), 0, nullptr);
        if (at < 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "byte " << at << " (chunk " << at / static_cast<long long>(chunk_bytes)
               << ", offset " << at % static_cast<long long>(chunk_bytes) << ") reads "
               << int(got[at]) << ", frozen " << int(want[at]);
    }

    // Waits until the copy thread's pass over chunks [first, last) has ended, whether it wrote
    // them or let them go unwritten with a failed session: nothing is queued for it and none of
    // them is in flight any more. What it saw when the wait gave up otherwise.
    ::testing::AssertionResult copy_pass_ended(size_t i, uint64_t first, uint64_t last)
    {
        cow_session *cs = sessions_[i].cs;
        // The pass lets its chunks go in the order they were queued.
        auto first_in_flight = [&] {
            uint64_t c = first;
            while (c < last && !vzt::check::chunk_in_flight(cs, c))
                ++c;
            return c;
        };
        auto queued = [&] { return atomic_read(&cs->real_thread->writes); };
        if (vzt_test::eventually([&] { return queued() == 0 && first_in_flight() == last; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the copy thread's pass did not end: " << queued() << " copies queued, chunk "
               << first_in_flight() << " in flight, backing file " << backing_file_size(i)
               << " bytes, session error \"" << session_error(i) << "\"";
    }

    std::string session_error(size_t i)
    {
        return ag->text(IOCTL_GET_SESSION_ERROR, sessions_[i].id);
    }

    // Bytes of the backing file on the host; -1 when it does not exist.
    long long backing_file_size(size_t i)
    {
        struct stat st;
        if (::stat(sessions_[i].backing_file.c_str(), &st) != 0)
            return -1;
        return st.st_size;
    }

    // Writes len bytes of `fill` at partition byte pos through the mounted filesystem.
    void write_fill(int partno, uint64_t pos, size_t len, uint8_t fill)
    {
        std::vector<uint8_t> buf(len, fill);
        ASSERT_EQ(ksim::fs_write(mount(partno), static_cast<loff_t>(pos), buf.data(), len),
                  static_cast<ssize_t>(len));
    }

    // Writes `pages` pages of `fill` through the whole disk's block device at a disk sector, as
    // a tool that writes the whole disk does; the write's error.
    int write_whole_disk(sector_t sector, size_t pages, uint8_t fill)
    {
        block_device *whole = ksim::open_bdev(ksim::disk_dev(disk_, 0));
        EXPECT_NE(whole, nullptr);
        if (!whole)
            return -ENODEV;
        int error;
        {
            own_bio write(whole, sector, pages, WRITE, fill);
            write.submit();
            EXPECT_TRUE(write.finished());
            error = write.error();
        }
        ksim::close_bdev(whole);
        return error;
    }

    // Partition bytes as the medium holds them now.
    std::vector<uint8_t> on_disk(int partno, uint64_t pos, size_t len)
    {
        std::vector<uint8_t> buf(len);
        ksim::disk_read(disk_, partition_start(partno) + pos / 512, buf.data(), len);
        return buf;
    }

    sector_t partition_start(int partno)
    {
        block_device *b = bdev(partno);
        return b->bd_part ? b->bd_part->start_sect : 0;
    }

    ksim::disk *disk_ = nullptr;
    // A filesystem whose allocation the driver does not test, so that every write is copied
    // whatever the random bytes of the disk would say as bitmaps.
    std::string fs_type_ = "xfs";
    std::vector<ksim::mount *> mounts_;
    std::mutex mounts_lock_;
    std::vector<started_session> sessions_;
    list_head *sessions_list_ = nullptr;
    std::string dir_;
    // Where the sessions' backing files go, when not in dir_.
    std::string backing_dir_;
    std::vector<int> virtual_fds_;
    std::vector<std::string> virtual_nodes_;
};

} // namespace vzt::test
