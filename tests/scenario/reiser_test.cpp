// reiserfs: the super block is found at 64 KiB or 8 KiB and the bitmaps of written blocks are
// read into the session's cache, but every write is copied.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/log.h>

#include "support/cow_fixture.h"

#include "reiserfs.h"
#include "session.h"

using vzt::test::chunk_sectors;

namespace
{

// Partition size is 20480 sectors of 512 bytes, so 1024-byte blocks give 10240 blocks, the block
// count put_super writes by default.
constexpr sector_t part_sectors = 20480; // 10 MiB
constexpr sector_t part_start = 63;

class reiser_test : public vzt::test::cow_fixture
{
  protected:
    void SetUp() override
    {
        cow_fixture::SetUp();
        fs_type_ = "reiserfs";
        // The disk holds the 63-sector offset plus one partition that fills the rest.
        make_disk(part_start + part_sectors, {{part_start, part_sectors}},
                  ksim::completion_mode::inline_, 0, true);
    }

    // A super block with this magic and block size at the partition's byte `at`, of a filesystem
    // that fills the partition unless `blocks` says otherwise.
    void put_super(uint64_t at, const char *magic, uint16_t blocksize, uint32_t blocks = 0)
    {
        reiserfs_super_block rs;
        // Zeroing first leaves every unset field zero and ends the magic, which is copied below
        // without its terminator.
        memset(&rs, 0, sizeof(rs));
        rs.s_v1.s_blocksize = blocksize;
        rs.s_v1.s_block_count =
            blocks ? blocks : static_cast<uint32_t>(part_sectors * 512 / blocksize);
        memcpy(rs.s_v1.s_magic, magic, strlen(magic));
        std::vector<uint8_t> sector(512, 0);
        memcpy(sector.data(), &rs, sizeof(rs));
        // at / 512 turns the byte offset into a partition-relative sector: 65536 gives 128 and
        // 8192 gives 16.
        ksim::disk_write(disk_, part_start + at / 512, sector.data(), 512);
    }

    // Zeroes the sector at `at`, so a probe there finds no magic.
    void clear_super(uint64_t at)
    {
        std::vector<uint8_t> zero(512, 0);
        ksim::disk_write(disk_, part_start + at / 512, zero.data(), 512);
    }

    // Partition-relative sectors the disk was asked to read since the last clear.
    std::vector<sector_t> reads()
    {
        std::vector<sector_t> out;
        // Keeps only requests whose low rw bit is clear, the reads, shifted back by the
        // partition's start.
        for (const auto &b : ksim::disk_received(disk_))
            if ((b.rw & 1) == 0)
                out.push_back(b.sector - part_start);
        return out;
    }

    // The tests expect this to rise by one for each chunk a write has copied.
    u64 slots(size_t s) { return session(s).cs->pos; }
};

} // namespace

TEST_F(reiser_test, SuperBlockAt64KiBSelectsTheBitmapsAfterItAndEveryWriteIsCopied)
{
    put_super(65536, "ReIsEr2Fs", 1024);
    clear_super(8192);
    size_t s = start(1);
    // Clearing here means reads() shows only what the writes below cause.
    ksim::disk_clear_received(disk_);

    write_fill(1, 100 * 1024, 1024, 1); // block 100: the bitmap right after the super block, 65
    // Sector 130 is block 65 at two sectors per block; block 100 is sector 200, so its 128-sector
    // chunk starts at 128.
    EXPECT_EQ(reads(), (std::vector<sector_t>{128, 130, 128}))
        << "super, bitmap 65, the copy of chunk 1";
    EXPECT_EQ(slots(s), 1u);

    ksim::disk_clear_received(disk_);
    write_fill(1, 9000 * 1024, 1024, 2); // group 1: bitmap block 8192
    // Sector 16384 is block 8192; 9000 * 2 = 18000 rounds down to the chunk at 17920.
    EXPECT_EQ(reads(), (std::vector<sector_t>{8192 * 2, 9000 * 2 / 128 * 128}));
    EXPECT_EQ(slots(s), 2u);
    // The expected values equal each super block's byte offset over 4096: 65536 / 4096 = 16 here,
    // and 8192 / 4096 = 2 below.
    EXPECT_EQ(session(s).cs->reiser_sb_block, 16u);
    EXPECT_EQ(atomic_read(&session(s).cs->exclude_unallocated), 1);
}

TEST_F(reiser_test, SuperBlockOnlyAt8KiBIsFoundSecondAndUsesTheBitmapsAfterIt)
{
    clear_super(65536);
    put_super(8192, "ReIsEr3Fs", 1024);
    size_t s = start(1);
    ksim::disk_clear_received(disk_);

    write_fill(1, 9000 * 1024, 1024, 1); // group 1: bitmap block 2 + 1 + 1
    // The probe at 64 KiB (sector 128) comes first and finds nothing, then 8 KiB (sector 16) is
    // read before the bitmap at sector 8.
    EXPECT_EQ(reads(), (std::vector<sector_t>{128, 16, 8, 9000 * 2 / 128 * 128}));
    EXPECT_EQ(session(s).cs->reiser_sb_block, 2u);
    EXPECT_EQ(slots(s), 1u);
}

TEST_F(reiser_test, WithoutAMagicTheTestIsOffForTheSession)
{
    put_super(65536, "ReIsErXX", 1024);
    clear_super(8192);
    size_t s = start(1);
    ksim::disk_clear_received(disk_);

    write_fill(1, 0, 1024, 1);
    // Both probes are read, then only the copy of chunk 0.
    EXPECT_EQ(reads(), (std::vector<sector_t>{128, 16, 0}));
    EXPECT_TRUE(ksim::log_contains(
        "<3>vzt: ERROR: Could not get reiser super block, disabling unallocated excludes."));
    EXPECT_EQ(atomic_read(&session(s).cs->exclude_unallocated), 0);

    ksim::disk_clear_received(disk_);
    write_fill(1, 5 * chunk_sectors * 512, 1024, 2);
    // With excludes off, the only read is the copy of the written chunk.
    EXPECT_EQ(reads(), (std::vector<sector_t>{5 * chunk_sectors})) << "no more metadata reads";
    EXPECT_EQ(slots(s), 2u);
}

TEST_F(reiser_test, AWriteOverABitmapHasItReadFirstAndBlocksPastTheFilesystemAreNotRead)
{
    put_super(65536, "ReIsEr2Fs", 1024, 9000);
    clear_super(8192);
    size_t s = start(1);
    ksim::disk_clear_received(disk_);

    // Group 1's bitmap (block 8192) is read before the write over it goes on.
    write_fill(1, 8192 * 1024, 1024, 1);
    // 8192 * 2 = 16384 is a multiple of 128, so the bitmap's sector and its chunk's start are the
    // same sector.
    EXPECT_EQ(reads(), (std::vector<sector_t>{128, 8192 * 2, 8192 * 2}))
        << "super, bitmap 8192 (before the write), the copy of its chunk";
    ksim::disk_clear_received(disk_);
    write_fill(1, 9500 * 1024, 1024, 2);
    // 9500 * 2 = 19000 rounds down to the chunk at 18944.
    EXPECT_EQ(reads(), (std::vector<sector_t>{9500 * 2 / 128 * 128}))
        << "block 9500 lies past the filesystem: no bitmap read, and it is copied";
    EXPECT_EQ(slots(s), 2u);
    EXPECT_EQ(atomic_read(&session(s).cs->exclude_unallocated), 1);
}

TEST_F(reiser_test, AFilesystemLargerThanItsPartitionIsNotJudged)
{
    // 10241 blocks of 1024 bytes is one block more than the partition's 10240.
    put_super(65536, "ReIsEr2Fs", 1024, static_cast<uint32_t>(part_sectors / 2 + 1));
    clear_super(8192);
    size_t s = start(1);
    ksim::disk_clear_received(disk_);
    write_fill(1, 100 * 1024, 1024, 1);
    // No bitmap is read: after the super block the only read is the copy of chunk 1.
    EXPECT_EQ(reads(), (std::vector<sector_t>{128, 128})) << "the super block, then the copy";
    EXPECT_EQ(ksim::log_count("<6>vzt: INFO: session " + std::to_string(session(s).id) +
                              " copies every write: a filesystem larger than its partition."),
              1u);
    EXPECT_EQ(atomic_read(&session(s).cs->exclude_unallocated), 0);
    EXPECT_EQ(slots(s), 1u);
}
