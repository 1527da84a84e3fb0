// The host-side image checks on what the real tools make: the allocation map read from
// dumpe2fs's listing of a filesystem mke2fs made, the comparison limited to allocated blocks,
// and the comparison of a restored tree with its original.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ext_image.h"
#include "support/host_tools.h"
#include "support/scratch_dir.h"

namespace
{

namespace fs = std::filesystem;
using vzt::check::block_map;

using vzt::test::run;
using vzt::test::tool;

// Gives each test a fresh scratch tree holding a 300000-byte file in sub, a 100-byte file and a
// relative symbolic link to the large file, and removes the whole directory afterwards.
class ext_image_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = vzt::test::scratch_dir("vzt-ext-image");
        // Anything left over from an earlier run that stopped early is cleared before the tree is
        // rebuilt.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tree" / "sub");
        write(dir_ / "tree" / "sub" / "data", 300000, 7);
        write(dir_ / "tree" / "small", 100, 9);
        // The target is relative to the link's own directory, so the link still resolves inside a
        // copy of the tree.
        fs::create_symlink("sub/data", dir_ / "tree" / "link");
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void write(const fs::path &path, size_t bytes, unsigned seed)
    {
        std::vector<char> data(bytes);
        for (size_t i = 0; i < bytes; i++)
            data[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
        std::ofstream(path, std::ios::binary)
            .write(data.data(), static_cast<std::streamsize>(bytes));
    }

    std::string make_fs(const std::string &type, const std::string &features = "")
    {
        std::string img = (dir_ / "fs.img").string();
        // The features go to mke2fs as one -O list, and an empty string leaves the option out.
        std::string with = features.empty() ? "" : " -O " + features;
        // -d fills the new 16 MiB image from the tree. EXPECT rather than ASSERT lets the test go
        // on to report what the tools then say about the image.
        EXPECT_EQ(std::system((tool("mke2fs") + " -q -F -t " + type + with + " -d " +
                               (dir_ / "tree").string() + " " + img + " 16M >/dev/null 2>&1")
                                  .c_str()),
                  0);
        return img;
    }

    fs::path dir_;
};

TEST_F(ext_image_test, TheAllocationMapAgreesWithDebugfsOnEveryFileBlockAndTheFreeCount)
{
    for (const char *type : {"ext2", "ext4"}) {
        SCOPED_TRACE(type);
        std::string img = make_fs(type);
        // LC_ALL=C keeps the listing's labels in the untranslated form the parser looks for.
        std::string listing = run("LC_ALL=C " + tool("dumpe2fs") + " " + img + " 2>/dev/null");
        block_map map;
        std::string why;
        ASSERT_TRUE(vzt::check::parse_dumpe2fs(listing, map, why)) << why;
        EXPECT_EQ(map.block_size, 1024u) << "mke2fs makes small filesystems with 1 KiB blocks";
        // 16 MiB in 1 KiB blocks gives 16384 map entries.
        ASSERT_EQ(map.allocated.size(), 16384u);

        std::istringstream blocks(
            run(tool("debugfs") + " -R 'blocks /sub/data' " + img + " 2>/dev/null"));
        size_t file_blocks = 0;
        for (uint64_t b; blocks >> b; file_blocks++)
            EXPECT_TRUE(map.is_allocated(b)) << "block " << b << " of /sub/data";
        // 300000 / 1024 is 292.97, so the data alone needs 293 blocks; any indirect or extent
        // blocks are listed too, hence at least.
        EXPECT_GE(file_blocks, 293u) << "300000 bytes in 1 KiB blocks, and any indirect blocks";

        size_t free_blocks = 0;
        for (bool a : map.allocated)
            free_blocks += !a;
        // 13 is the length of "\nFree blocks:", so the stream starts at the header's free count,
        // which must equal the number of false entries in the map.
        std::istringstream header(listing.substr(listing.find("\nFree blocks:") + 13));
        size_t listed_free = 0;
        header >> listed_free;
        EXPECT_EQ(free_blocks, listed_free);
        EXPECT_TRUE(map.is_allocated(0)) << "the boot block belongs to no group";
        // Index 16384 is one past the last block.
        EXPECT_TRUE(map.is_allocated(16384)) << "past the end counts as allocated";
    }
}

// With bigalloc dumpe2fs lists free clusters by their first blocks: every block of the image is
// in use or free as debugfs's testb tells it.
TEST_F(ext_image_test, TheBigallocAllocationMapAgreesWithDebugfsOnEveryBlock)
{
    std::string img = make_fs("ext4", "bigalloc");
    std::string listing = run("LC_ALL=C " + tool("dumpe2fs") + " " + img + " 2>/dev/null");
    // A cluster of 16384 bytes with 1 KiB blocks groups 16 blocks, so one free cluster in the
    // listing stands for 16 free blocks.
    ASSERT_NE(listing.find("\nCluster size:             16384"), std::string::npos)
        << "a bigalloc filesystem of 16 blocks per cluster";
    block_map map;
    std::string why;
    ASSERT_TRUE(vzt::check::parse_dumpe2fs(listing, map, why)) << why;
    ASSERT_EQ(map.allocated.size(), 16384u);
    // Block 0 is no block to testb: it holds the boot block and the super block.
    std::istringstream tested(
        run("LC_ALL=C " + tool("debugfs") + " -R 'testb 1 16383' " + img + " 2>/dev/null"));
    size_t told = 0, free_blocks = 0, in_use = 0;
    for (std::string line; std::getline(tested, line);) {
        unsigned long long block = 0;
        char state[16] = "";
        // Only the first word after the block number is kept; "marked" counts as in use, and any
        // other word counts as free.
        if (sscanf(line.c_str(), "Block %llu %15s", &block, state) != 2)
            continue;
        const bool used = std::string(state) == "marked";
        EXPECT_EQ(map.is_allocated(block), used) << line;
        told++;
        free_blocks += !used;
        in_use += used;
    }
    // Blocks 1 to 16383 must each be reported exactly once.
    EXPECT_EQ(told, 16383u);
    EXPECT_GT(in_use, 300u) << "the files' blocks";
    EXPECT_GT(free_blocks, 0u);
    EXPECT_TRUE(map.is_allocated(0));
}

TEST_F(ext_image_test, AClusterSizeThatIsNoWholeNumberOfBlocksIsRefused)
{
    block_map map;
    std::string why;
    const std::string header = "Block count:              64\nBlock size:               1024\n";
    // 1536 is one and a half blocks and 512 is half a block, so neither is a whole number of
    // 1024-byte blocks.
    EXPECT_FALSE(vzt::check::parse_dumpe2fs(header + "Cluster size:             1536\n", map, why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(vzt::check::parse_dumpe2fs(header + "Cluster size:             512\n", map, why));
    // Clusters of 4 blocks: "16-56" frees blocks 16 to 59; the last cluster stops at the end.
    ASSERT_TRUE(vzt::check::parse_dumpe2fs(
        header + "Cluster size:             4096\n  Free blocks: 16-56, 60\n", map, why))
        << why;
    EXPECT_TRUE(map.is_allocated(15));
    EXPECT_FALSE(map.is_allocated(16));
    EXPECT_FALSE(map.is_allocated(59));
    // "60" frees the whole cluster 60 to 63, which ends exactly at the 64th block.
    EXPECT_FALSE(map.is_allocated(63));
    EXPECT_EQ(map.allocated.size(), 64u);
}

TEST_F(ext_image_test, AListingWithoutSizesOrWithAFreeBlockPastTheEndIsRefused)
{
    block_map map;
    std::string why;
    EXPECT_FALSE(vzt::check::parse_dumpe2fs("Filesystem magic number:  0xEF53\n", map, why));
    EXPECT_FALSE(why.empty());
    const std::string header = "Block count:              100\nBlock size:               1024\n";
    // Blocks are numbered 0 to 99, so the range 90-100 ends past the end, and "9x" is not a
    // number.
    EXPECT_FALSE(vzt::check::parse_dumpe2fs(header + "  Free blocks: 90-100\n", map, why));
    EXPECT_FALSE(vzt::check::parse_dumpe2fs(header + "  Free blocks: 9x\n", map, why));
    // Ranges from every "Free blocks:" line are collected, and an empty line of that kind adds
    // nothing.
    ASSERT_TRUE(vzt::check::parse_dumpe2fs(header + "  Free blocks: 10-19, 30\n  Free blocks: \n",
                                           map, why));
    EXPECT_TRUE(map.is_allocated(9));
    EXPECT_FALSE(map.is_allocated(10));
    EXPECT_FALSE(map.is_allocated(19));
    EXPECT_TRUE(map.is_allocated(20));
    EXPECT_FALSE(map.is_allocated(30));
}

TEST_F(ext_image_test, OnlyBytesOfAllocatedBlocksAreCompared)
{
    block_map map;
    map.block_size = 1024;
    map.allocated = {true, false, false, true}; // blocks 0 and 3 of 4
    std::vector<uint8_t> a(4096, 1), b(4096, 1);
    b[1500] = 2; // in free block 1
    b[2047] = 2; // in free block 1
    // Both changed bytes lie in block 1 (bytes 1024 to 2047), which the map calls free, so -1
    // means no difference; without a map every byte counts, and the first difference is at 1500.
    EXPECT_EQ(vzt::check::first_difference(a.data(), b.data(), 4096, 0, &map), -1);
    EXPECT_EQ(vzt::check::first_difference(a.data(), b.data(), 4096, 0, nullptr), 1500);
    b[3072] = 2; // first byte of allocated block 3
    EXPECT_EQ(vzt::check::first_difference(a.data(), b.data(), 4096, 0, &map), 3072);
    // The same bytes seen from byte 1024 of the partition: block 3 begins at index 2048.
    EXPECT_EQ(vzt::check::first_difference(a.data() + 1024, b.data() + 1024, 3072, 1024, &map),
              2048);
    // The arguments are byte offset and length: bytes 3071 and 3072 reach into block 3, while
    // bytes 1024 to 3071 cover only the free blocks 1 and 2.
    EXPECT_TRUE(map.any_allocated(3071, 2));
    EXPECT_FALSE(map.any_allocated(1024, 2048));
}

TEST_F(ext_image_test, TheTreeComparisonNamesWhatDiffers)
{
    // what names the case in failure traces, apply edits the copy, and difference is the expected
    // report, empty when the trees must match.
    struct change {
        const char *what;
        void (*apply)(const fs::path &copy);
        const char *difference;
    };
    const std::vector<change> changes = {
        {"nothing", [](const fs::path &) {}, ""},
        {"a byte",
         [](const fs::path &c) {
             std::fstream f(c / "sub" / "data", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(123456);
             f.put('\x5a');
         },
         "file sub/data differs at byte 123456"},
        {"a shorter file", [](const fs::path &c) { fs::resize_file(c / "sub" / "data", 1000); },
         "file sub/data differs at byte 1000"},
        {"a missing file", [](const fs::path &c) { fs::remove(c / "small"); },
         "file small is missing"},
        {"an extra file", [](const fs::path &c) { std::ofstream(c / "sub" / "new"); },
         "file sub/new is not in the original"},
        {"a link elsewhere",
         [](const fs::path &c) {
             fs::remove(c / "link");
             fs::create_symlink("small", c / "link");
         },
         "symbolic link link points elsewhere"},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.what);
        fs::path copy = dir_ / "copy";
        // The copy is rebuilt for every case, so one case's edit never carries over into the next.
        fs::remove_all(copy);
        fs::copy(dir_ / "tree", copy,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // Every copy gets an empty lost+found, which the ignore list must keep out of the report.
        fs::create_directories(copy / "lost+found");
        c.apply(copy);
        vzt::check::tree_report report =
            vzt::check::compare_trees(dir_ / "tree", copy, {"lost+found"});
        EXPECT_EQ(report.ok, std::string(c.difference).empty());
        EXPECT_EQ(report.difference, c.difference);
        if (report.ok) {
            // The counts are the two regular files, the one subdirectory sub, the one link, and
            // 300000 + 100 bytes.
            EXPECT_EQ(report.files, 2u);
            EXPECT_EQ(report.directories, 1u);
            EXPECT_EQ(report.links, 1u);
            EXPECT_EQ(report.bytes, 300100u);
        }
    }
}

} // namespace
