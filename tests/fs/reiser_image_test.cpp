// The frozen image is exact on reiserfs filesystems as mkreiserfs makes them: writes all over
// the partition (journal, bitmaps, tree, free space, the partition past the filesystem) leave
// every block allocated at the start unchanged and reiserfsck accepts the image; every write is
// copied, as the reiserfs test counts every block it judges.
#include <gtest/gtest.h>

#include <random>

#include "fs/image_fixture.h"

namespace
{

using vzt::test::fs_write_op;
namespace rf = vzt::test::realfs;

struct reiser_variant {
    const char *name;
    const char *mkfs;   // mkreiserfs options
    unsigned fs_blocks; // 0: the whole image
    unsigned image_mb;  // the image, and the partition
    uint64_t start;     // partition's first sector on the disk
};

const reiser_variant reiser_variants[] = {
    {"defaults", "", 0, 64, 63},
    {"blocks_1k", "-b 1024", 0, 40, 2048},
    {"format_3_5", "--format 3.5", 0, 64, 2048},
    {"smaller_than_partition", "-b 1024", 30000, 40, 2048},
};

class reiser_image_test : public vzt::test::image_fixture,
                          public ::testing::WithParamInterface<reiser_variant>
{
};

} // namespace

TEST_P(reiser_image_test, FrozenImageKeepsEveryAllocatedBlock)
{
    const reiser_variant &v = GetParam();
    std::string image = path("before.img");
    ASSERT_EQ(rf::run("truncate -s " + std::to_string(v.image_mb) + "M " + image).status, 0);
    vzt::test::command_result made =
        rf::run(rf::tool("mkreiserfs") + " -q -f " + v.mkfs + " " + image +
                (v.fs_blocks ? " " + std::to_string(v.fs_blocks) : ""));
    ASSERT_EQ(made.status, 0) << made.out;
    rf::reiser_info before = rf::reiser_describe(image);
    ASSERT_TRUE(before.error.empty()) << before.error;

    // Writes of 1 to 64 KiB all over the partition, the super block and bitmaps included.
    uint64_t part_bytes = static_cast<uint64_t>(v.image_mb) << 20;
    std::mt19937_64 rng(17);
    std::vector<fs_write_op> ops;
    for (uint64_t b : before.bitmaps)
        ops.push_back({b * before.block_size, std::vector<uint8_t>(before.block_size, 0xff)});
    ops.push_back({65536, std::vector<uint8_t>(4096, 0)});
    for (int i = 0; i < 120; i++) {
        size_t len = (1 + rng() % 64) * 1024;
        uint64_t offset = (rng() % ((part_bytes - len) / 1024)) * 1024;
        std::vector<uint8_t> bytes(len);
        for (auto &byte : bytes)
            byte = static_cast<uint8_t>(rng());
        ops.push_back({offset, std::move(bytes)});
    }
    ASSERT_NO_FATAL_FAILURE(start_session(image, v.start, part_bytes / 512, "reiserfs"));
    ASSERT_NO_FATAL_FAILURE(replay(ops));
    ASSERT_NO_FATAL_FAILURE(read_virtual_device(path("frozen.img")));

    EXPECT_EQ(first_kept_difference(original_, path("frozen.img"), before.map), "");
    vzt::test::command_result fsck =
        rf::run(rf::tool("reiserfsck") + " --check -q -y " + path("frozen.img"));
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(cs_->pos, written_chunks_.size()) << "every written chunk is copied";
    EXPECT_EQ(atomic_read(&cs_->exclude_unallocated), 1) << ksim::log_text();
}

INSTANTIATE_TEST_SUITE_P(Variants, reiser_image_test, ::testing::ValuesIn(reiser_variants),
                         [](const ::testing::TestParamInfo<reiser_variant> &info) {
                             return std::string(info.param.name);
                         });
