// The allocation map read from debugreiserfs's listing of a reiserfs mkreiserfs made: the
// bitmaps' own bits, block by block, and the listings it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reiser_image.h"
#include "support/host_tools.h"
#include "support/scratch_dir.h"

namespace
{

namespace fs = std::filesystem;
using vzt::check::block_map;
using vzt::test::run_command;
using vzt::test::tool;

// One mkreiserfs setup and what its listing must show: the block size and how many bitmap blocks
// there are.
struct reiser_layout {
    const char *name;
    const char *mkfs; // mkreiserfs options
    unsigned image_mb;
    uint32_t block_size;
    size_t bitmaps;
};

// 40 MiB of 4096-byte blocks is 10240 blocks. That is fewer than the 32768 bits of one bitmap
// block, so one bitmap is enough.
const reiser_layout layouts[] = {
    {"defaults", "", 40, 4096, 1},
    // 8192 blocks to a bitmap: five of them, the last covering the end and past it.
    {"blocks_1k", "-b 1024", 37, 1024, 5},
};

class reiser_listing_test : public ::testing::TestWithParam<reiser_layout>
{
  protected:
    // Removing the directory first clears whatever an earlier run left, so every test starts
    // empty.
    void SetUp() override
    {
        dir_ = vzt::test::scratch_dir("vzt-reiser-listing");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// The bits of the bitmap block at `block`, as the filesystem stores them.
std::vector<uint8_t> bitmap_bytes(const std::string &image, uint64_t block, uint32_t block_size)
{
    // The vector starts zero-filled, so bytes past a short read stay 0. The EXPECT then reports
    // the short read.
    std::vector<uint8_t> bytes(block_size);
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(block * block_size));
    in.read(reinterpret_cast<char *>(bytes.data()), block_size);
    EXPECT_EQ(static_cast<size_t>(in.gcount()), bytes.size()) << "bitmap block " << block;
    return bytes;
}

} // namespace

TEST_P(reiser_listing_test, TheMapIsWhatTheBitmapsSayOfEveryBlock)
{
    const reiser_layout &l = GetParam();
    const std::string image = (dir_ / "fs.img").string();
    // The empty file is extended to image_mb MiB (37 << 20 is 38797312 bytes) before mkreiserfs
    // sees it.
    std::ofstream(image).close();
    fs::resize_file(image, static_cast<uintmax_t>(l.image_mb) << 20);
    vzt::test::command_result made =
        run_command(tool("mkreiserfs") + " -q -f " + l.mkfs + " " + image + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    vzt::test::command_result listed =
        run_command("LC_ALL=C " + tool("debugreiserfs") + " -m " + image + " 2>/dev/null");
    ASSERT_EQ(listed.status, 0);

    block_map map;
    std::vector<uint64_t> bitmaps;
    std::string why;
    ASSERT_TRUE(vzt::check::parse_debugreiserfs(listed.out, map, bitmaps, why)) << why;
    // For example, 40 MiB / 4096 is 10240 blocks, and 37 MiB / 1024 is 37888.
    const uint64_t blocks = (static_cast<uint64_t>(l.image_mb) << 20) / l.block_size;
    EXPECT_EQ(map.block_size, l.block_size);
    ASSERT_EQ(map.allocated.size(), blocks);
    ASSERT_EQ(bitmaps.size(), l.bitmaps);
    // The first bitmap follows the super block at 64 KiB; bitmap g > 0 begins its own group.
    const uint64_t bits = l.block_size * 8ull;
    for (size_t g = 0; g < bitmaps.size(); g++)
        EXPECT_EQ(bitmaps[g], g == 0 ? 65536 / l.block_size + 1 : g * bits) << "bitmap " << g;

    size_t in_use = 0, free_blocks = 0;
    for (size_t g = 0; g < bitmaps.size(); g++) {
        const std::vector<uint8_t> bytes = bitmap_bytes(image, bitmaps[g], l.block_size);
        // The bound stops at the device's end. The fifth 1 KiB bitmap covers blocks 32768 to
        // 40959, but only blocks up to 37887 are compared.
        for (uint64_t b = g * bits; b < std::min(blocks, (g + 1) * bits); b++) {
            const uint64_t bit = b - g * bits;
            // Bits go least significant first: block 10 of a group is bit 2 of byte 1.
            const bool set = (bytes[bit / 8] >> (bit % 8)) & 1;
            ASSERT_EQ(map.is_allocated(b), set) << "block " << b;
            in_use += set;
            free_blocks += !set;
        }
    }
    EXPECT_EQ(in_use + free_blocks, blocks);
    EXPECT_GT(in_use, 8193u) << "its journal, at least";
    EXPECT_GT(free_blocks, 0u);
    EXPECT_TRUE(map.is_allocated(blocks)) << "past the end counts as allocated";
}

// Each instance is named after its layout, as defaults or blocks_1k.
INSTANTIATE_TEST_SUITE_P(Layouts, reiser_listing_test, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<reiser_layout> &info) {
                             return std::string(info.param.name);
                         });

TEST(reiser_listing, ListingsItCannotReadAreRefused)
{
    // The header declares 100 blocks of 1024 bytes, so blocks 0 to 99 exist.
    const std::string header = "Count of blocks on the device: 100\nBlocksize: 1024\n";
    // The refused listings lack the count, lack the block size, have no bitmap line, have a
    // non-numeric or empty bitmap block, have an open, reversed or unparenthesised range, or place
    // a bitmap at block 100, past the device.
    const std::vector<std::string> refused = {
        "Blocksize: 1024\n#0: block 65: Busy (0-70) Free(71-99)\n",
        "Count of blocks on the device: 100\n#0: block 65: Busy (0-70) Free(71-99)\n",
        header,
        header + "#0: block x: Busy (0-70)\n",
        header + "#0: block : Busy (0-70)\n",
        header + "#0: block 65: Busy (0-)\n",
        header + "#0: block 65: Busy (70-60)\n",
        header + "#0: block 65: Busy 0-70\n",
        header + "#0: block 100: Busy (0-70)\n",
    };
    for (const std::string &listing : refused) {
        SCOPED_TRACE(listing);
        block_map map;
        std::vector<uint64_t> bitmaps;
        std::string why;
        EXPECT_FALSE(vzt::check::parse_debugreiserfs(listing, map, bitmaps, why));
        EXPECT_FALSE(why.empty());
    }
    // Busy and free ranges as debugreiserfs prints them, with and without a blank before the
    // parenthesis, and the last bitmap's bits past the end.
    block_map map;
    std::vector<uint64_t> bitmaps;
    std::string why;
    // Busy(99-8191) runs past block 99 and is accepted. The map still holds only 100 entries.
    ASSERT_TRUE(vzt::check::parse_debugreiserfs(
        header + "#0: block 65: Busy (0-9) Free(10-19) Busy(20-20) Free(21-98) Busy(99-8191)\n",
        map, bitmaps, why))
        << why;
    EXPECT_EQ(bitmaps, std::vector<uint64_t>{65});
    ASSERT_EQ(map.allocated.size(), 100u);
    EXPECT_TRUE(map.is_allocated(9));
    EXPECT_FALSE(map.is_allocated(10));
    EXPECT_FALSE(map.is_allocated(19));
    EXPECT_TRUE(map.is_allocated(20));
    EXPECT_FALSE(map.is_allocated(21));
    EXPECT_FALSE(map.is_allocated(98));
    EXPECT_TRUE(map.is_allocated(99));
}
