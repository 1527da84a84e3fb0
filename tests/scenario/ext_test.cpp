// Allocation awareness on real ext2 images made by mkfs.ext2: writes that touch only blocks the
// filesystem has not allocated are not copied, and the metadata is read once per session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>

#include "fs/image_fixture.h"
#include "support/host_tools.h"

#include "session.h"

namespace
{

using vzt::test::run;
using vzt::test::tool;

class ext_test : public vzt::test::image_fixture
{
  protected:
    void SetUp() override
    {
        image_fixture::SetUp();
        image_ = path("fs.img");
        record_bios_ = true;
    }

    // An ext2 filesystem of `mb` MiB and `block` bytes per block, holding one file of `kb` KiB;
    // the file's blocks.
    std::vector<unsigned long> make_fs(unsigned mb, unsigned block, unsigned kb)
    {
        std::string img = image_;
        EXPECT_EQ(std::system(("truncate -s " + std::to_string(mb) + "M " + img).c_str()), 0);
        EXPECT_EQ(std::system((tool("mkfs.ext2") + " -q -F -b " + std::to_string(block) + " " +
                               img + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        std::string data = (dir_ / "data").string();
        EXPECT_EQ(std::system(
                      ("head -c " + std::to_string(kb * 1024) + " /dev/urandom > " + data).c_str()),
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
        return run(tool("debugfs") + " -R 'testb " + std::to_string(b) + "' " + image_ +
                   " 2>/dev/null")
                   .find("not in use") != std::string::npos;
    }

    // The filesystem as the disk's only partition, from its first sector.
    void start_on_image(const std::string &type = "ext2")
    {
        start_session(image_, 0, vzt::test::realfs::file_size(image_) / 512, type);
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

    std::string image_;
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

namespace
{

// A filesystem made by mkfs.ext4 and then damaged, or given what the test does not know, with
// debugfs (or dd where debugfs keeps the value sane); the reason the session gives for copying
// every write.
struct not_understood {
    const char *name;
    const char *mkfs;
    const char *debugfs; // a debugfs request, or a dd command line before " of=<image>"
    const char *reason;
};

const not_understood not_understood_cases[] = {
    {"no_magic", "", "dd if=/dev/zero bs=1 seek=1080 count=2 conv=notrunc",
     "no ext2/3/4 super block magic"},
    {"huge_blocks", "", "ssv log_block_size 4", "blocks larger than 4096 bytes"},
    {"needs_recovery", "", "feature needs_recovery", "the journal needs recovery"},
    {"unknown_incompat", "", "ssv feature_incompat 0x80000282", "an unknown incompatible feature"},
    {"unknown_ro_compat", "", "ssv feature_ro_compat 0x80000000", "an unknown read-only feature"},
    {"bits_past_the_bitmap", "", "ssv blocks_per_group 100000", "blocks per group out of range"},
    {"larger_than_partition", "", "ssv blocks_count 99999999",
     "a filesystem larger than its partition"},
    {"bitmap_out_of_range", "", "set_bg 1 block_bitmap 4000000000",
     "group metadata outside the filesystem"},
    {"descriptor_size", "", "ssv desc_size 48", "a group descriptor size out of range"},
    {"inodes_per_group", "", "ssv inodes_per_group 0",
     "inodes per group or inode size out of range"},
    {"first_meta_bg", "-O meta_bg,^resize_inode", "ssv first_meta_bg 999",
     "a first meta group out of range"},
};

class ext_not_understood_test : public ext_test,
                                public ::testing::WithParamInterface<not_understood>
{
};

} // namespace

TEST_P(ext_not_understood_test, TheSessionCopiesEveryWriteAndSaysWhyOnce)
{
    const not_understood &c = GetParam();
    ASSERT_EQ(std::system(("truncate -s 16M " + image_).c_str()), 0);
    ASSERT_EQ(std::system((tool("mkfs.ext4") + " -q -F -b 1024 " + c.mkfs + " " + image_ +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    std::string damage = c.debugfs;
    if (damage.rfind("dd ", 0) == 0)
        ASSERT_EQ(std::system((damage + " of=" + image_ + " 2>/dev/null").c_str()), 0);
    else
        run(tool("debugfs") + " -w -R '" + damage + "' " + image_ + " 2>/dev/null");
    start_on_image("ext4");
    ksim::clear_log();
    write_at(12000 * 1024, 1024);
    write_at(14000 * 1024, 1024);
    std::string info =
        "<6>vzt: INFO: session " + std::to_string(id_) + " copies every write: " + c.reason + ".";
    EXPECT_EQ(ksim::log_count(info), 1u) << ksim::log_text();
    EXPECT_EQ(ksim::log_lines().size(), 1u) << ksim::log_text();
    EXPECT_EQ(atomic_read(&cs_->exclude_unallocated), 0);
    EXPECT_EQ(slots(), 2u) << "both writes are copied";
}

INSTANTIATE_TEST_SUITE_P(Cases, ext_not_understood_test, ::testing::ValuesIn(not_understood_cases),
                         [](const ::testing::TestParamInfo<not_understood> &info) {
                             return std::string(info.param.name);
                         });

// ext4 leaves the bitmaps of unused groups unwritten (BLOCK_UNINIT): their blocks are judged
// from the metadata that lies in them.
TEST_F(ext_test, UnusedGroupsAreJudgedByTheirMetadata)
{
    ASSERT_EQ(std::system(("truncate -s 64M " + image_).c_str()), 0);
    ASSERT_EQ(
        std::system((tool("mkfs.ext4") + " -q -F -b 1024 " + image_ + " >/dev/null 2>&1").c_str()),
        0);
    std::string listing = run(tool("dumpe2fs") + " " + image_ + " 2>/dev/null");
    for (const char *group :
         {"Group 5: (Blocks 40961-49152) csum", "Group 6: (Blocks 49153-57344)"})
        ASSERT_NE(listing.find(group), std::string::npos) << listing;
    ASSERT_NE(listing.find("Group 5: (Blocks 40961-49152) csum 0x"), std::string::npos);
    size_t at = listing.find("Group 5:");
    ASSERT_NE(listing.substr(at, listing.find('\n', at) - at).find("BLOCK_UNINIT"),
              std::string::npos)
        << "group 5 of a new filesystem is unused";
    at = listing.find("Group 6:");
    ASSERT_NE(listing.substr(at, listing.find('\n', at) - at).find("BLOCK_UNINIT"),
              std::string::npos);
    start_on_image("ext4");

    write_at(45000 * 1024, 1024);
    EXPECT_EQ(slots(), 0u) << "a free block of an unused group";
    write_at(49153 * 1024, 1024);
    EXPECT_EQ(slots(), 0u) << "group 6 holds no super block backup";
    write_at(40961 * 1024, 1024);
    EXPECT_EQ(slots(), 1u) << "group 5's super block backup";
    write_at(40962 * 1024 + 512, 512);
    EXPECT_EQ(slots(), 1u) << "its descriptors share the chunk";
    EXPECT_EQ(atomic_read(&cs_->exclude_unallocated), 1);
}

// mke2fs puts an ext4 journal in the middle of the filesystem: its group is in use while groups
// in front of it are not (BLOCK_UNINIT). The journal's group is judged by its own bitmap, not by
// the one at its place among the bitmaps of the groups in use.
TEST_F(ext_test, AGroupInUseAfterUnusedGroupsIsJudgedByItsOwnBitmap)
{
    ASSERT_EQ(std::system(("truncate -s 64M " + image_).c_str()), 0);
    ASSERT_EQ(
        std::system((tool("mkfs.ext4") + " -q -F -b 1024 " + image_ + " >/dev/null 2>&1").c_str()),
        0);
    std::vector<unsigned long> journal;
    {
        std::istringstream in(run(tool("debugfs") + " -R 'blocks <8>' " + image_ + " 2>/dev/null"));
        for (unsigned long b; in >> b;)
            journal.push_back(b);
    }
    ASSERT_FALSE(journal.empty());
    const unsigned long per_group = 8192;
    const unsigned long group = (journal.front() - 1) / per_group;
    const unsigned long group_start = 1 + group * per_group;
    std::string listing = run(tool("dumpe2fs") + " " + image_ + " 2>/dev/null");
    auto flags_of = [&](unsigned long g) {
        size_t at = listing.find("Group " + std::to_string(g) + ": ");
        EXPECT_NE(at, std::string::npos) << listing;
        return at == std::string::npos ? std::string()
                                       : listing.substr(at, listing.find('\n', at) - at);
    };
    ASSERT_GE(group, 2u) << "the journal lies in group " << group;
    EXPECT_EQ(flags_of(group).find("BLOCK_UNINIT"), std::string::npos) << flags_of(group);
    EXPECT_NE(flags_of(group - 1).find("BLOCK_UNINIT"), std::string::npos) << flags_of(group - 1);
    // A journal block well past the metadata a group may begin with, and a free block of the same
    // group in another chunk.
    const unsigned long journal_block = journal[journal.size() / 2];
    ASSERT_EQ((journal_block - 1) / per_group, group);
    ASSERT_GT(journal_block - group_start, 1024u);
    unsigned long free_block = journal.back() + 1 + 64;
    while (free_block - group_start < per_group && !block_free(free_block))
        free_block++;
    ASSERT_LT(free_block - group_start, per_group) << "no free block in group " << group;
    start_on_image("ext4");

    write_at(journal_block * 1024, 1024);
    EXPECT_EQ(slots(), 1u) << "journal block " << journal_block << " of group " << group
                           << " was in use";
    write_at(free_block * 1024, 1024);
    EXPECT_EQ(slots(), 1u) << "block " << free_block << " of group " << group << " was free";
    EXPECT_EQ(atomic_read(&cs_->exclude_unallocated), 1);
}

namespace
{

// With meta_bg, the last group of a meta group holds the backup of the meta group's descriptor
// block (behind a super block backup where the group has one), and mke2fs marks that group
// BLOCK_UNINIT when it holds nothing else: its blocks are judged from the metadata that lies in
// it. On 64 MiB of 1 KiB blocks, 1024 to a group, with 64-byte descriptors, group 15 is the last
// of the first meta group.
struct uninit_backup_case {
    const char *name;
    const char *features; // more mke2fs features
    const char *layout;   // what dumpe2fs says group 15 holds
    unsigned long block;  // the block written
};

const uninit_backup_case uninit_backup_cases[] = {
    {"descriptor_backup", "", "  Group descriptor at 15361\n", 15361},
    {"super_block_backup", ",^sparse_super",
     "  Backup superblock at 15361, Group descriptor at 15362\n", 15361},
    {"descriptor_backup_behind_a_super_block_backup", ",^sparse_super",
     "  Backup superblock at 15361, Group descriptor at 15362\n", 15362},
};

void PrintTo(const uninit_backup_case &c, std::ostream *os)
{
    *os << c.name;
}

class ext_uninit_backup_test : public ext_test,
                               public ::testing::WithParamInterface<uninit_backup_case>
{
};

} // namespace

TEST_P(ext_uninit_backup_test, AWriteOfTheBackupIsCopiedAndTheImageKeepsItsOldBytes)
{
    const uninit_backup_case &c = GetParam();
    ASSERT_EQ(std::system(("truncate -s 64M " + image_).c_str()), 0);
    ASSERT_EQ(std::system((tool("mkfs.ext4") + " -q -F -b 1024 -g 1024 -O meta_bg,^resize_inode" +
                           c.features + " " + image_ + " >/dev/null 2>&1")
                              .c_str()),
              0);
    std::string listing = run(tool("dumpe2fs") + " " + image_ + " 2>/dev/null");
    const std::string header = "Group 15: (Blocks 15361-16384) csum 0x";
    size_t at = listing.find(header);
    ASSERT_NE(at, std::string::npos) << listing;
    size_t next = listing.find('\n', at) + 1;
    ASSERT_NE(listing.substr(at, next - at).find("BLOCK_UNINIT"), std::string::npos)
        << listing.substr(at, next - at);
    ASSERT_EQ(listing.compare(next, std::strlen(c.layout), c.layout), 0) << listing.substr(at, 400);
    const unsigned long free_block = 16000; // in group 15, in another chunk
    ASSERT_NE(free_block * 1024 / vzt::test::image_chunk_bytes,
              c.block * 1024 / vzt::test::image_chunk_bytes);
    ASSERT_TRUE(block_free(free_block));
    start_on_image("ext4");

    write_at(c.block * 1024, 1024);
    EXPECT_EQ(slots(), 1u) << "block " << c.block << " was in use";
    const u64 copied = slots();
    write_at(free_block * 1024, 1024);
    EXPECT_EQ(slots(), copied) << "block " << free_block << " of the same group was free";
    EXPECT_EQ(atomic_read(&cs_->exclude_unallocated), 1);

    const uint64_t chunk_start =
        c.block * 1024 / vzt::test::image_chunk_bytes * vzt::test::image_chunk_bytes;
    std::vector<uint8_t> image = read_virtual(chunk_start, vzt::test::image_chunk_bytes);
    std::vector<uint8_t> old =
        vzt::test::realfs::read_file(original_, chunk_start, vzt::test::image_chunk_bytes);
    long long differs =
        vzt::check::first_difference(old.data(), image.data(), old.size(), chunk_start, nullptr);
    EXPECT_EQ(differs, -1) << "the image differs in block " << (chunk_start + differs) / 1024
                           << " (byte " << chunk_start + differs << ")";
}

INSTANTIATE_TEST_SUITE_P(Cases, ext_uninit_backup_test, ::testing::ValuesIn(uninit_backup_cases),
                         [](const ::testing::TestParamInfo<uninit_backup_case> &info) {
                             return std::string(info.param.name);
                         });
