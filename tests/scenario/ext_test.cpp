// Allocation awareness on real ext2 images made by mkfs.ext2: writes that touch only blocks the
// filesystem has not allocated are not copied, and the metadata is read once per session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>

#include "driver_fixture.h"
#include "image_check.h"
#include "support/host_tools.h"

#include "session.h"

namespace
{

using vzt::test::run;
using vzt::test::tool;

class ext_test : public vzt::test::driver_test
{
  protected:
    void SetUp() override
    {
        driver_test::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("vzt-ext-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        image_ = (dir_ / "fs.img").string();
    }

    void TearDown() override
    {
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

    // An ext2 filesystem of `mb` MiB and `block` bytes per block, holding one file of `kb` KiB;
    // the file's blocks.
    std::vector<unsigned long> make_fs(unsigned mb, unsigned block, unsigned kb)
    {
        std::string img = image_;
        EXPECT_EQ(std::system(("truncate -s " + std::to_string(mb) + "M " + img).c_str()), 0);
        EXPECT_EQ(std::system((tool("mkfs.ext2") + " -q -F -b " + std::to_string(block) + " " + img +
                               " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        std::string data = (dir_ / "data").string();
        EXPECT_EQ(std::system(("head -c " + std::to_string(kb * 1024) + " /dev/urandom > " + data)
                                  .c_str()),
                  0);
        run(tool("debugfs") + " -w -R 'write " + data + " data' " + img + " 2>/dev/null");
        std::vector<unsigned long> blocks;
        std::istringstream in(run(tool("debugfs") + " -R 'blocks data' " + img + " 2>/dev/null"));
        for (unsigned long b; in >> b;)
            blocks.push_back(b);
        return blocks;
    }

    bool block_free(unsigned long b)
    {
        return run(tool("debugfs") + " -R 'testb " + std::to_string(b) + "' " + image_ + " 2>/dev/null")
                   .find("not in use") != std::string::npos;
    }

    void start_on_image(const std::string &type = "ext2")
    {
        ksim::disk_config cfg;
        cfg.name = "sdb";
        cfg.major = 8;
        cfg.first_minor = 16;
        cfg.image = image_;
        cfg.sectors = 0;
        cfg.record_bios = true;
        disk_ = ksim::create_disk(cfg);
        ASSERT_NE(disk_, nullptr);
        mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 0), type);
        ASSERT_NE(mount_, nullptr);
        request_ = vzt::start_request(8, 16, "sdb", "/dev/sdb", (dir_ / "img").string());
        ASSERT_EQ(ag->start(request_).value, 0) << ksim::log_text();
        id_ = request_.id;
        auto *list = static_cast<list_head *>(ksim::module_symbol(vzt::test::module_name,
                                                                  "session_list_head"));
        cs_ = vzt::check::find_session(list, id_);
        ASSERT_NE(cs_, nullptr);
    }

    void write_at(unsigned long byte, size_t len, uint8_t fill = 0x77)
    {
        std::vector<uint8_t> buf(len, fill);
        ASSERT_EQ(ksim::fs_write(mount_, static_cast<loff_t>(byte), buf.data(), len),
                  static_cast<ssize_t>(len));
    }

    size_t disk_reads()
    {
        size_t n = 0;
        for (const auto &b : ksim::disk_received(disk_))
            n += (b.rw & 1) == 0;
        return n;
    }

    u64 slots() { return cs_->pos; }

    std::filesystem::path dir_;
    std::string image_;
    ksim::disk *disk_ = nullptr;
    ksim::mount *mount_ = nullptr;
    snap_shot_request request_{};
    int id_ = 0;
    cow_session *cs_ = nullptr;
};

} // namespace

TEST_F(ext_test, WritesToFreeBlocksAreNotCopiedAndWritesToAFilesBlocksAre)
{
    std::vector<unsigned long> file = make_fs(16, 1024, 40);
    ASSERT_FALSE(file.empty());
    const unsigned long free_block = 12000; // in group 1, far from anything mkfs wrote
    ASSERT_TRUE(block_free(free_block));
    start_on_image();

    write_at(free_block * 1024, 1024);
    EXPECT_EQ(slots(), 0u) << "a free block needs no copy";

    // One allocated block among free ones: the write is copied.
    unsigned long last = file.back();
    ASSERT_TRUE(block_free(last + 1));
    write_at((last + 1) * 1024 - 512, 1024);
    EXPECT_EQ(slots(), 1u);

    // Another block of the file, in a chunk not copied yet.
    unsigned long other = 0;
    for (unsigned long b : file)
        if (b * 1024 / 65536 != last * 1024 / 65536)
            other = b;
    if (other) {
        write_at(other * 1024, 1024);
        EXPECT_EQ(slots(), 2u) << "a block of the file is copied";
    }
    EXPECT_EQ(READ_ONCE(cs_->error), 0);
    EXPECT_EQ(atomic_read(&cs_->exclude_unallocated), 1);
    EXPECT_FALSE(ksim::log_contains("<3>vzt: ERROR: This ext code has not been test!"));
}

TEST_F(ext_test, MetadataIsReadOncePerSession)
{
    make_fs(16, 1024, 8);
    start_on_image();
    ksim::disk_clear_received(disk_);
    write_at(12000 * 1024, 1024);
    size_t first = disk_reads();
    EXPECT_EQ(first, 3u) << "super block, descriptor block and bitmap";

    ksim::disk_clear_received(disk_);
    write_at(12001 * 1024, 1024);
    write_at(12100 * 1024, 2048);
    EXPECT_EQ(disk_reads(), 0u) << "the group's blocks are cached";
    EXPECT_EQ(slots(), 0u);
}

TEST_F(ext_test, APartialWriteOfAFreeFourKilobyteBlockIsNotCopied)
{
    std::vector<unsigned long> file = make_fs(64, 4096, 16);
    ASSERT_FALSE(file.empty());
    const unsigned long free_block = 12000;
    ASSERT_TRUE(block_free(free_block));
    start_on_image();
    write_at(free_block * 4096 + 1024, 512);
    EXPECT_EQ(slots(), 0u);
    write_at(file[0] * 4096 + 512, 512);
    EXPECT_EQ(slots(), 1u);
}

TEST_F(ext_test, AnUnreadableSuperBlockTurnsTheTestOffForTheSession)
{
    make_fs(16, 1024, 8);
    start_on_image();
    ksim::disk_fail_range(disk_, 0, 8); // the super block's page
    write_at(12000 * 1024, 1024);
    ksim::disk_clear_faults(disk_);
    EXPECT_EQ(slots(), 1u) << "the write that could not be judged is copied";
    EXPECT_EQ(atomic_read(&cs_->exclude_unallocated), 0);
    EXPECT_NE(ksim::log_text().find(
                  "<3>vzt: ERROR: Could not get ext super block, disabling unallocated excludes."),
              std::string::npos);
    ksim::disk_clear_received(disk_);
    write_at(12001 * 1024, 1024);
    EXPECT_EQ(disk_reads(), 0u) << "no metadata is read any more, and the chunk is copied";
    EXPECT_EQ(slots(), 1u) << "block 12001 shares the first write's chunk";
}

TEST_F(ext_test, FilesystemsWithoutATestCopyEveryWrite)
{
    make_fs(16, 1024, 8);
    start_on_image("xfs");
    ksim::disk_clear_received(disk_);
    write_at(12000 * 1024, 1024);
    EXPECT_EQ(slots(), 1u);
    EXPECT_EQ(disk_reads(), 1u) << "the copy's read only";
}
