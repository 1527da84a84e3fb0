#pragma once

// A real filesystem image laid into a harness disk at a partition's place, a snapshot session on
// that partition started through the agent, the filesystem's writes replayed on the origin, and
// the whole virtual device read back into a host file for the real tools to check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include "driver_fixture.h"
#include "image_check.h"
#include "support/real_fs.h"
#include "support/scratch_dir.h"

#include "session.h"

namespace vzt::test
{

constexpr uint64_t image_chunk_bytes = 65536;

// One write of the filesystem's: partition byte offset and the bytes.
struct fs_write_op {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

class image_fixture : public driver_test
{
  protected:
    void SetUp() override
    {
        driver_test::SetUp();
        dir_ = vzt::test::scratch_dir("vzt-fs");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override
    {
        if (virtual_fd_ >= 0)
            ksim::sys_close(virtual_fd_);
        if (!virtual_node_.empty())
            ksim::unlink_node(virtual_node_);
        if (id_ > 0) {
            snap_shot_request req = request_;
            EXPECT_EQ(ag->stop(req).value, 0);
        }
        if (mount_)
            ksim::umount_fs(mount_);
        if (disk_)
            ksim::destroy_disk(disk_);
        driver_test::TearDown();
        std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    // The disk: random bytes, the filesystem image at sector `start`, a partition of
    // `part_sectors` there (at least the image's size); the filesystem mounted as `type` and a
    // session started on the partition.
    void start_session(const std::string &fs_image, uint64_t start, uint64_t part_sectors,
                       const std::string &type)
    {
        uint64_t fs_sectors = realfs::file_size(fs_image) / 512;
        ASSERT_GE(part_sectors, fs_sectors);
        part_start_ = start;
        part_bytes_ = part_sectors * 512;
        std::string disk = path("disk.img");
        realfs::make_disk_image(disk, start + part_sectors + 64, fs_image, start, 99);
        // The partition's original bytes, the filesystem and what lies past it.
        original_ = path("partition.orig");
        {
            std::vector<uint8_t> bytes = realfs::read_file(disk, start * 512, part_bytes_);
            FILE *f = fopen(original_.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        ksim::disk_config cfg;
        cfg.name = "sdb";
        cfg.major = 8;
        cfg.first_minor = 16;
        cfg.image = disk;
        cfg.sectors = 0;
        cfg.partitions = {{start, part_sectors}};
        // Requests of up to 1 MiB reach the driver whole.
        cfg.max_sectors = 2048;
        cfg.max_hw_sectors = 2048;
        cfg.max_phys_segments = 256;
        cfg.max_hw_segments = 256;
        cfg.record_bios = record_bios_;
        disk_ = ksim::create_disk(cfg);
        ASSERT_NE(disk_, nullptr);
        mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 1), type);
        ASSERT_NE(mount_, nullptr);
        request_ = vzt::start_request(8, 17, "sdb1", "/dev/sdb1", path("cow"));
        ASSERT_EQ(ag->start(request_).value, 0) << ksim::log_text();
        id_ = request_.id;
        auto *list = static_cast<list_head *>(
            ksim::module_symbol(vzt::test::module_name, "session_list_head"));
        cs_ = vzt::check::find_session(list, id_);
        ASSERT_NE(cs_, nullptr);
    }

    void replay(const std::vector<fs_write_op> &ops)
    {
        for (const fs_write_op &op : ops) {
            ASSERT_EQ(ksim::fs_write(mount_, static_cast<loff_t>(op.offset), op.bytes.data(),
                                     op.bytes.size()),
                      static_cast<ssize_t>(op.bytes.size()))
                << "write at " << op.offset;
            for (uint64_t c = op.offset / image_chunk_bytes;
                 c <= (op.offset + op.bytes.size() - 1) / image_chunk_bytes; ++c)
                written_chunks_.push_back(c);
        }
        std::sort(written_chunks_.begin(), written_chunks_.end());
        written_chunks_.erase(std::unique(written_chunks_.begin(), written_chunks_.end()),
                              written_chunks_.end());
    }

    // /dev/vzt<id>, its node made the first time, opened for reading.
    void open_virtual_device()
    {
        if (virtual_node_.empty()) {
            virtual_node_ = "/dev/vzt" + std::to_string(id_);
            ASSERT_EQ(
                ksim::mknod(virtual_node_, ksim::node_type::blk, 121, static_cast<unsigned>(id_)),
                0);
        }
        if (virtual_fd_ < 0)
            virtual_fd_ = ksim::sys_open(virtual_node_, O_RDONLY);
        ASSERT_GE(virtual_fd_, 0);
    }

    // Bytes of /dev/vzt<id> from a partition byte offset, as a backup reads them.
    std::vector<uint8_t> read_virtual(uint64_t pos, size_t len)
    {
        std::vector<uint8_t> buf(len);
        open_virtual_device();
        if (virtual_fd_ >= 0) {
            EXPECT_EQ(ksim::sys_pread(virtual_fd_, buf.data(), len, static_cast<int64_t>(pos)),
                      static_cast<ssize_t>(len))
                << "virtual device read at " << pos;
        }
        return buf;
    }

    // The whole of /dev/vzt<id> into a host file, as a backup reads it.
    void read_virtual_device(const std::string &out)
    {
        ASSERT_NO_FATAL_FAILURE(open_virtual_device());
        FILE *f = fopen(out.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t pos = 0; pos < part_bytes_; pos += buf.size()) {
            size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), part_bytes_ - pos));
            ASSERT_EQ(ksim::sys_pread(virtual_fd_, buf.data(), len, static_cast<int64_t>(pos)),
                      static_cast<ssize_t>(len))
                << "virtual device read at " << pos;
            ASSERT_EQ(fwrite(buf.data(), 1, len, f), len);
        }
        fclose(f);
        ksim::sys_close(virtual_fd_);
        virtual_fd_ = -1;
    }

    // Where the image differs from the partition's original bytes inside a block `allocated`
    // marks (blocks past its end count as allocated); "" when nowhere.
    static std::string first_kept_difference(const std::string &want, const std::string &got,
                                             const vzt::check::block_map &allocated)
    {
        uint64_t size = realfs::file_size(want);
        const uint64_t piece = 1 << 20;
        for (uint64_t pos = 0; pos < size; pos += piece) {
            std::vector<uint8_t> a = realfs::read_file(want, pos, piece);
            std::vector<uint8_t> b = realfs::read_file(got, pos, piece);
            if (b.size() != a.size())
                return "the image is short at byte " + std::to_string(pos);
            long long at =
                vzt::check::first_difference(a.data(), b.data(), a.size(), pos, &allocated);
            if (at >= 0)
                return "block " + std::to_string((pos + at) / allocated.block_size) + " (byte " +
                       std::to_string(pos + at) + ") changed";
        }
        return "";
    }

    // Chunks the replay wrote whose every block was free at the start, and how many of them the
    // session copied.
    std::pair<size_t, size_t> free_chunks_written_and_copied(const vzt::check::block_map &allocated)
    {
        size_t free_chunks = 0, copied = 0;
        for (uint64_t c : written_chunks_) {
            if (allocated.any_allocated(c * image_chunk_bytes, image_chunk_bytes))
                continue;
            ++free_chunks;
            std::vector<uint8_t> bytes;
            vzt::check::chunk_source source;
            std::string why;
            EXPECT_TRUE(vzt::check::read_frozen_chunk(cs_, disk_, c, bytes, source, why)) << why;
            copied += source != vzt::check::chunk_source::origin;
        }
        return {free_chunks, copied};
    }

    std::filesystem::path dir_;
    bool record_bios_ = false; // keep every bio the disk receives
    std::string original_;
    uint64_t part_start_ = 0;
    uint64_t part_bytes_ = 0;
    ksim::disk *disk_ = nullptr;
    ksim::mount *mount_ = nullptr;
    snap_shot_request request_{};
    int id_ = 0;
    cow_session *cs_ = nullptr;
    std::string virtual_node_;
    int virtual_fd_ = -1;
    std::vector<uint64_t> written_chunks_;
};

} // namespace vzt::test
