// The arithmetic of the ext2/3/4 allocation test: group and descriptor locations, super-block
// backups and the 64-bit division an i386 module does by hand.
#include <gtest/gtest.h>

#include <cstring>

#include <ksim/log.h>

#include "ext_alloc.h"
#include "fs_blocks.h"
#include "ext2.h"

namespace
{

// Builds a super block that is zero apart from the given fields, so every feature not passed is
// off; tests set s_desc_size, s_feature_compat and s_backup_bgs on the returned copy.
struct ext2_super_block super(u32 log_block_size, u32 first_data_block, u32 blocks_per_group,
                              u32 incompat = 0, u32 ro_compat = 0, u32 first_meta_bg = 0)
{
    struct ext2_super_block sb;
    memset(&sb, 0, sizeof(sb));
    sb.s_log_block_size = log_block_size;
    sb.s_first_data_block = first_data_block;
    sb.s_blocks_per_group = blocks_per_group;
    sb.s_feature_incompat = incompat;
    sb.s_feature_ro_compat = ro_compat;
    sb.s_first_meta_bg = first_meta_bg;
    return sb;
}

} // namespace

TEST(ExtMath, TestRootIsTrueForZeroOneAndPowers)
{
    struct {
        u32 a, b;
        int expected;
    } cases[] = {{0, 3, 1},  {1, 3, 1}, {3, 3, 1}, {9, 3, 1},  {27, 3, 1}, {25, 5, 1},
                 {49, 7, 1}, {2, 3, 0}, {6, 3, 0}, {15, 5, 0}, {48, 7, 0}, {81, 9, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(test_root(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(ExtMath, SuperBlockBackupsFollowSparseSuper)
{
    // A log_block_size of 2 gives 1024 << 2 = 4096-byte blocks.
    struct ext2_super_block sparse = super(2, 0, 32768, 0, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER);
    struct ext2_super_block every = super(2, 0, 32768);
    // With sparse_super only groups 0, 1 and powers of 3, 5 and 7 keep a backup: 125 is 5^3, while
    // 26 and 128 are powers of none.
    for (u32 g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 125u})
        EXPECT_EQ(ext_bg_has_super(&sparse, g), 1) << g;
    for (u32 g : {2u, 4u, 6u, 8u, 10u, 26u, 128u})
        EXPECT_EQ(ext_bg_has_super(&sparse, g), 0) << g;
    EXPECT_EQ(ext_bg_has_super(&every, 128), 1);
}

TEST(ExtMath, DescriptorBlocksWithAndWithoutMetaBg)
{
    struct ext2_super_block plain = super(0, 1, 8192);
    EXPECT_EQ(ext_descriptor_loc(&plain, 0), 2u);
    // In the plain layout descriptor block n sits right after the super block's block: 1 + 1 + 5 =
    // 7.
    EXPECT_EQ(ext_descriptor_loc(&plain, 5), 7u);

    // The log is cleared so the count below covers only the two meta_bg lookups, each expected to
    // log once.
    ksim::clear_log();
    struct ext2_super_block meta =
        super(2, 0, 32768, EXT2_FEATURE_INCOMPAT_META_BG, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER, 0);
    EXPECT_EQ(ext_descriptor_loc(&meta, 0), 1u) << "group 0 holds the super block";
    // 4096-byte blocks hold 128 descriptors of 32 bytes, so meta group 1 begins at group 128 and
    // its descriptor block is that group's first block.
    EXPECT_EQ(ext_descriptor_loc(&meta, 1), 128u * 32768) << "group 128 holds no backup";
    EXPECT_EQ(ksim::log_count("<3>vzt: ERROR: This ext code has not been test!"), 2u);

    struct ext2_super_block late = super(2, 0, 32768, EXT2_FEATURE_INCOMPAT_META_BG, 0, 4);
    // Descriptor block 3 lies below s_first_meta_bg 4, so it takes the plain place 0 + 1 + 3.
    EXPECT_EQ(ext_descriptor_loc(&late, 3), 4u) << "before s_first_meta_bg: the plain layout";
}

TEST(ExtMath, DescriptorBlocksOf64ByteDescriptorsAndOfBigalloc)
{
    // 64-byte descriptors: a 4 KiB block holds 64 groups, so meta group 1 begins at group 64.
    struct ext2_super_block wide =
        super(2, 0, 32768, EXT2_FEATURE_INCOMPAT_META_BG | EXT4_FEATURE_INCOMPAT_64BIT,
              EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER, 0);
    wide.s_desc_size = 64;
    EXPECT_EQ(ext_descriptor_loc(&wide, 1), 64ull * 32768) << "group 64 holds no backup";
    // 5000 * 64 * 32768 is 10485760000, above 2^32, so the result must keep all 64 bits.
    EXPECT_EQ(ext_descriptor_loc(&wide, 5000), 5000ull * 64 * 32768)
        << "past 2^32 blocks: " << 5000ull * 64 * 32768;

    // 1 KiB blocks with no block in front of group 0 (bigalloc): the descriptors follow the
    // super block's own block 1.
    struct ext2_super_block clusters = super(0, 0, 32768);
    EXPECT_EQ(ext_descriptor_loc(&clusters, 0), 2u);
    // With no block before group 0 the count starts from block 2: 2 + 3 = 5.
    EXPECT_EQ(ext_descriptor_loc(&clusters, 3), 5u);
    struct ext2_super_block clusters_meta = super(0, 0, 32768, EXT2_FEATURE_INCOMPAT_META_BG);
    EXPECT_EQ(ext_descriptor_loc(&clusters_meta, 0), 2u);
}

TEST(ExtMath, SparseSuper2KeepsBackupsInTheTwoNamedGroups)
{
    struct ext2_super_block sb = super(2, 0, 32768, 0, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER);
    // sparse_super2 overrides sparse_super, so groups such as 3, 5 and 25 lose their backups and
    // only group 0 and the two listed groups keep one.
    sb.s_feature_compat = EXT2_FEATURE_COMPAT_SPARSE_SUPER2;
    sb.s_backup_bgs[0] = 1;
    sb.s_backup_bgs[1] = 40;
    for (u32 g : {0u, 1u, 40u})
        EXPECT_EQ(ext_bg_has_super(&sb, g), 1) << g;
    for (u32 g : {3u, 5u, 7u, 9u, 25u, 39u})
        EXPECT_EQ(ext_bg_has_super(&sb, g), 0) << g;
}

TEST(ExtMath, DivisionKeepsAll64Bits)
{
    struct {
        u64 x, y, q;
    } cases[] = {{0, 1024, 0},
                 {1023, 1024, 0},
                 {1024, 1024, 1},
                 {5ULL << 32, 4096, (5ULL << 32) / 4096},
                 {0xffffffffffffffffULL, 3, 0xffffffffffffffffULL / 3},
                 {(1ULL << 40) + 12345, 1024, ((1ULL << 40) + 12345) / 1024},
                 {7, 0x100000002ULL, 3}}; // only the divisor's low 32 bits count
    // Each expected quotient is the compiler's own 64-bit division of the same operands.
    for (const auto &c : cases)
        EXPECT_EQ(div(c.x, c.y), c.q) << c.x << " / " << c.y;
}

TEST(ExtMath, BitsCountFromTheLowBitOfEachLittleEndianWord)
{
    // Bit 63 is the top bit of word 1, and bit 80 is 2 * 32 + 16, bit 16 of word 2.
    u32 words[3] = {0x00000001u, 0x80000000u, 0x00010000u};
    EXPECT_EQ(isSet(words, 0), 1);
    EXPECT_EQ(isSet(words, 1), 0);
    EXPECT_EQ(isSet(words, 63), 1);
    EXPECT_EQ(isSet(words, 62), 0);
    EXPECT_EQ(isSet(words, 80), 1);
}
