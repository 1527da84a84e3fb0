// A disk stacked on a partition of another (a device-mapper or md volume on sda1), both under
// snapshot at once, as a backup of a whole machine takes them: every write to the upper disk
// passes the upper disk's hook, then sda's. The upper session's allocation test reads the ext
// filesystem's metadata through the upper disk, so those reads pass sda's hook too, while writers
// of both disks keep going. Every write must end, and both images must be the disks as they were.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/syscalls.h>

#include "support/cow_fixture.h"
#include "support/real_fs.h"

#include "session.h"

namespace rf = vzt::test::realfs;
using vzt::test::chunk_sectors;

namespace
{

constexpr sector_t lower_start = 63;
constexpr sector_t lower_len = 48 * 2048;   // 48 MiB
constexpr sector_t upper_offset = 8 * 2048; // where the upper disk lies on sda1
constexpr sector_t upper_part_start = 64;   // sdc1 on the upper disk
constexpr unsigned upper_fs_mb = 16;
constexpr sector_t upper_fs_sectors = upper_fs_mb * 2048;

class stacked_disk_stress : public vzt::test::cow_fixture
{
  protected:
    void TearDown() override
    {
        if (upper_id_ > 0) {
            snap_shot_request req = upper_request_;
            EXPECT_EQ(ag->stop(req).value, 0);
        }
        if (upper_mount_)
            ksim::umount_fs(upper_mount_);
        if (upper_)
            ksim::destroy_disk(upper_);
        vzt::test::cow_fixture::TearDown();
    }

    // sda: sda1 of random bytes with an ext4 filesystem made by mke2fs where sdc1 lies; sdc is
    // stacked on sda1.
    void make_disks()
    {
        make_disk(lower_start + lower_len + 64, {{lower_start, lower_len}});
        std::vector<rf::tree_file> files;
        for (unsigned i = 0; i < 40; i++)
            files.push_back({"d" + std::to_string(i % 5) + "/f" + std::to_string(i),
                             4096 + (i * 7919) % 200000});
        rf::write_tree(dir_ + "/tree", files, 3);
        fs_image_ = dir_ + "/upper.fs";
        vzt::test::command_result r =
            rf::run(rf::tool("mke2fs") + " -q -F -t ext4 -d " + dir_ + "/tree " + fs_image_ + " " +
                    std::to_string(upper_fs_mb) + "M");
        ASSERT_EQ(r.status, 0) << r.out;
        fs_ = rf::ext_describe(fs_image_);
        ASSERT_TRUE(fs_.error.empty()) << fs_.error;
        std::vector<uint8_t> fs_bytes = rf::read_file(fs_image_, 0, upper_fs_sectors * 512);
        ksim::disk_write(disk_, upper_medium_start(), fs_bytes.data(), fs_bytes.size());

        ksim::disk_config cfg;
        cfg.name = "sdc";
        cfg.major = 8;
        cfg.first_minor = 32;
        cfg.sectors = upper_part_start + upper_fs_sectors;
        cfg.partitions = {{upper_part_start, upper_fs_sectors}};
        upper_ = ksim::create_disk(cfg);
        ASSERT_NE(upper_, nullptr);
        ksim::disk_set_stacking(upper_, bdev(1), upper_offset);
        upper_mount_ = ksim::mount_fs(ksim::disk_dev(upper_, 1), "ext4");
        ASSERT_NE(upper_mount_, nullptr);
    }

    static sector_t upper_medium_start() { return lower_start + upper_offset + upper_part_start; }

    void start_upper()
    {
        upper_request_ = vzt::start_request(8, 33, "sdc1", "/dev/sdc1", dir_ + "/upper", "");
        ASSERT_EQ(ag->start(upper_request_).value, 0) << ksim::log_text();
        upper_id_ = upper_request_.id;
        auto *list = static_cast<list_head *>(
            ksim::module_symbol(vzt::test::module_name, "session_list_head"));
        upper_cs_ = vzt::check::find_session(list, upper_id_);
        ASSERT_NE(upper_cs_, nullptr);
        upper_frozen_.resize(upper_fs_sectors * 512);
        ksim::disk_read(disk_, upper_medium_start(), upper_frozen_.data(), upper_frozen_.size());
    }

    // 4 KiB of random bytes at a random place of the upper filesystem, allocated or free.
    void write_upper(std::mt19937_64 &rng)
    {
        std::vector<uint8_t> page(4096);
        for (auto &b : page)
            b = static_cast<uint8_t>(rng());
        loff_t pos = static_cast<loff_t>(rng() % (upper_fs_sectors / 8)) * 4096;
        ASSERT_EQ(ksim::fs_write(upper_mount_, pos, page.data(), page.size()), 4096);
    }

    // Random extents on sda1 outside the upper disk (what lies under the upper disk is its own).
    void write_lower(std::mt19937_64 &rng)
    {
        const sector_t upper_end = upper_offset + upper_part_start + upper_fs_sectors;
        sector_t span = lower_len - upper_end - 3 * chunk_sectors;
        sector_t sector = upper_end + rng() % span;
        std::vector<uint8_t> buf((1 + rng() % (3 * chunk_sectors)) * 512);
        for (auto &b : buf)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(
            ksim::fs_write(mount(1), static_cast<loff_t>(sector * 512), buf.data(), buf.size()),
            static_cast<ssize_t>(buf.size()));
    }

    void run_writers(int upper_writers, int lower_writers, int writes)
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
        for (int w = 0; w < upper_writers + lower_writers; w++)
            tasks.push_back(
                std::make_unique<vzt_test::task_thread>([this, w, writes, upper_writers] {
                    std::mt19937_64 rng(500 + w);
                    for (int i = 0; i < writes; i++) {
                        if (w < upper_writers)
                            write_upper(rng);
                        else
                            write_lower(rng);
                    }
                }));
        for (auto &t : tasks)
            ASSERT_TRUE(t->finished()) << "a writer hung";
    }

    // The whole virtual device of a session, read as a backup reads it.
    std::vector<uint8_t> read_image(int id, size_t bytes)
    {
        std::string node = dir_ + "/vzt" + std::to_string(id);
        EXPECT_EQ(ksim::mknod(node, ksim::node_type::blk, vzt::test::virtual_major,
                              static_cast<unsigned>(id)),
                  0);
        int fd = ksim::sys_open(node, O_RDONLY);
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> image(bytes);
        for (size_t pos = 0; fd >= 0 && pos < bytes; pos += 1 << 20) {
            size_t len = std::min<size_t>(1 << 20, bytes - pos);
            EXPECT_EQ(ksim::sys_pread(fd, image.data() + pos, len, static_cast<int64_t>(pos)),
                      static_cast<ssize_t>(len));
        }
        if (fd >= 0)
            ksim::sys_close(fd);
        ksim::unlink_node(node);
        return image;
    }

    ksim::disk *upper_ = nullptr;
    ksim::mount *upper_mount_ = nullptr;
    snap_shot_request upper_request_{};
    int upper_id_ = 0;
    cow_session *upper_cs_ = nullptr;
    std::vector<uint8_t> upper_frozen_;
    std::string fs_image_;
    rf::ext_info fs_;
};

} // namespace

TEST_F(stacked_disk_stress, WritesThroughBothHooksEndAndKeepBothImages)
{
    ASSERT_NO_FATAL_FAILURE(make_disks());
    size_t lower = start(1);
    ASSERT_NO_FATAL_FAILURE(start_upper());

    // The upper disk alone first: its writes and its metadata reads reach sda through sda's hook.
    ASSERT_NO_FATAL_FAILURE(run_writers(3, 0, 100));
    EXPECT_NE(upper_cs_->ext_fs, nullptr) << "the upper session read its filesystem's layout";
    EXPECT_EQ(atomic_read(&upper_cs_->exclude_unallocated), 1) << ksim::log_text();
    EXPECT_GT(session(lower).cs->pos, 0u) << "upper writes were copied by sda1's session";
    ASSERT_NO_FATAL_FAILURE(run_writers(3, 3, 150));

    EXPECT_EQ(READ_ONCE(upper_cs_->error), 0) << upper_cs_->errorMsg;
    EXPECT_EQ(READ_ONCE(session(lower).cs->error), 0) << session_error(lower);
    std::vector<uint8_t> lower_image = read_image(session(lower).id, lower_len * 512);
    EXPECT_EQ(vzt::check::first_difference(session(lower).frozen.data(), lower_image.data(),
                                           lower_image.size(), 0, nullptr),
              -1);
    std::vector<uint8_t> upper_image = read_image(upper_id_, upper_frozen_.size());
    EXPECT_EQ(vzt::check::first_difference(upper_frozen_.data(), upper_image.data(),
                                           upper_image.size(), 0, &fs_.map),
              -1)
        << "a block allocated at the start changed";
    std::ofstream(dir_ + "/upper.frozen", std::ios::binary)
        .write(reinterpret_cast<const char *>(upper_image.data()),
               static_cast<std::streamsize>(upper_image.size()));
    vzt::test::command_result fsck = rf::run(rf::tool("e2fsck") + " -fn " + dir_ + "/upper.frozen");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}
