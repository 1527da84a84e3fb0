// The frozen image is exact on ext2/3/4 filesystems as mke2fs makes them: the filesystem's own
// writes (a delete and the reuse of the freed blocks, in several orders, and overwrites in place)
// replayed on the origin under a session, then the whole virtual device read back must keep
// every block that was allocated at the start, pass e2fsck and give back every file; and writes
// to space that was free at the start are still not copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "fs/image_fixture.h"
#include "support/own_bio.h"

namespace
{

using vzt::test::fs_write_op;
using vzt::test::image_chunk_bytes;
namespace rf = vzt::test::realfs;

struct ext_variant {
    const char *name;
    const char *mkfs;  // mke2fs options
    unsigned fs_mb;    // filesystem size
    unsigned slack_mb; // partition space past the filesystem
    uint64_t start;    // partition's first sector on the disk
    const char *type;  // the mounted filesystem's type name
};

const ext_variant ext_variants[] = {
    {"ext2_1k", "-t ext2 -b 1024", 32, 0, 63, "ext2"},
    {"ext3_4k", "-t ext3 -b 4096 -g 4096", 64, 0, 2048, "ext3"},
    {"ext4_defaults", "-t ext4", 32, 0, 2048, "ext4"},
    {"ext4_4k", "-t ext4 -b 4096 -g 4096", 64, 0, 2048, "ext4"},
    {"ext4_no_64bit", "-t ext4 -O ^64bit", 32, 0, 63, "ext4"},
    {"ext4_no_flex_bg", "-t ext4 -O ^flex_bg", 32, 0, 2048, "ext4"},
    {"ext4_meta_bg", "-t ext4 -O meta_bg,^resize_inode -g 1024", 32, 0, 2048, "ext4"},
    {"ext4_bigalloc", "-t ext4 -O bigalloc -C 4096 -b 1024", 64, 0, 2048, "ext4"},
    {"ext4_smaller_than_partition", "-t ext4", 32, 8, 2048, "ext4"},
};

// In which order the filesystem's writes reach the origin.
enum class order {
    bitmaps_first, // a delete's bitmap writes, then the freed blocks reused
    reuse_first,   // the freed blocks reused, then the bitmap writes
    one_request,   // one request from the bitmap through the reused blocks, then the rest
    shuffled,      // block by block in a random order
    in_place,      // a file's blocks overwritten where they are, no metadata written
};

const char *order_name(order o)
{
    switch (o) {
    case order::bitmaps_first:
        return "bitmaps_first";
    case order::reuse_first:
        return "reuse_first";
    case order::one_request:
        return "one_request";
    case order::shuffled:
        return "shuffled";
    case order::in_place:
        return "in_place";
    }
    return "?";
}

struct ext_case {
    ext_variant variant;
    order how;
};

std::string case_name(const ::testing::TestParamInfo<ext_case> &info)
{
    return std::string(info.param.variant.name) + "_" + order_name(info.param.how);
}

std::vector<ext_case> all_cases()
{
    std::vector<ext_case> out;
    for (const ext_variant &v : ext_variants)
        for (order o : {order::bitmaps_first, order::reuse_first, order::one_request,
                        order::shuffled, order::in_place})
            out.push_back({v, o});
    return out;
}

constexpr unsigned big_files = 6;
constexpr uint64_t max_request = 1 << 20;

// Consecutive blocks joined into writes of at most `limit` bytes, with the after-image's bytes.
std::vector<fs_write_op> runs_of(const std::vector<uint64_t> &blocks, uint32_t bs,
                                 const std::string &after, uint64_t limit = 256 * 1024)
{
    std::vector<fs_write_op> ops;
    for (size_t i = 0; i < blocks.size();) {
        size_t j = i + 1;
        while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1 && (j - i + 1) * bs <= limit)
            ++j;
        fs_write_op op;
        op.offset = blocks[i] * bs;
        op.bytes = rf::read_file(after, op.offset, (j - i) * bs);
        ops.push_back(std::move(op));
        i = j;
    }
    return ops;
}

class ext_image_test : public vzt::test::image_fixture
{
  protected:
    // The source tree (small files, big files, and a filler that leaves about a twentieth of the
    // space free) and the filesystem made from it with mke2fs -d: before.img.
    void make_filesystem(const ext_variant &v, const std::string &extra, bool fill)
    {
        options_ = std::string(v.mkfs) + extra;
        std::string empty = path("empty.img");
        mkfs(empty, "", v.fs_mb);
        rf::ext_info e = rf::ext_describe(empty);
        ASSERT_TRUE(e.error.empty()) << e.error;
        uint64_t free_bytes = e.free_blocks * e.block_size;
        std::mt19937_64 rng(7);
        std::vector<rf::tree_file> files;
        uint64_t used = 0;
        for (unsigned i = 0; i < 24; i++) {
            files.push_back(
                {"d" + std::to_string(i % 4) + "/s" + std::to_string(i), rng() % 12288});
            used += (files.back().size + 16383) / 16384 * 16384;
        }
        big_size_ = free_bytes * 6 / 100 / 4096 * 4096;
        for (unsigned i = 0; i < big_files; i++)
            files.push_back({"big/b" + std::to_string(i), big_size_});
        used += big_files * big_size_;
        source_ = dir_ / "src";
        for (unsigned attempt = 0; attempt < 4; attempt++) {
            std::filesystem::remove_all(source_);
            std::vector<rf::tree_file> all = files;
            uint64_t margin = free_bytes * (5 + 5 * attempt) / 100 + 256 * 1024;
            if (fill && free_bytes > used + margin)
                all.push_back({"zz/filler", free_bytes - used - margin});
            rf::write_tree(source_, all, 11);
            if (mkfs(path("before.img"), "-d " + source_.string(), v.fs_mb, false))
                break;
        }
        before_ = rf::ext_describe(path("before.img"));
        ASSERT_TRUE(before_.error.empty()) << before_.error;
    }

    bool mkfs(const std::string &image, const std::string &more, unsigned mb, bool must = true)
    {
        std::filesystem::remove(image);
        vzt::test::command_result r = rf::run(rf::tool("mke2fs") + " -q -F " + options_ + " " +
                                              more + " " + image + " " + std::to_string(mb) + "M");
        if (must) {
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return r.status == 0;
    }

    // For one request: a big file with blocks within a request's reach after a bitmap block.
    // Otherwise the big file whose first block lies highest, most likely in a group whose bitmap
    // lies elsewhere.
    std::string pick_victim(bool near_a_bitmap)
    {
        std::string best;
        uint64_t best_block = 0;
        uint64_t reach = max_request / before_.block_size;
        for (unsigned i = 0; i < big_files; i++) {
            std::string name = "/big/b" + std::to_string(i);
            std::vector<uint64_t> blocks = rf::ext_file_blocks(path("before.img"), name);
            if (blocks.empty())
                continue;
            if (near_a_bitmap) {
                for (uint64_t m : before_.block_bitmaps)
                    for (uint64_t b : blocks)
                        if (b > m && b - m < reach)
                            return name;
            } else if (best.empty() || blocks[0] > best_block) {
                best = name;
                best_block = blocks[0];
            }
        }
        return best;
    }

    // mid.img: the victim deleted; after.img: then a new file of its size written, which must
    // reuse some of its blocks.
    void delete_and_reuse(const std::string &victim)
    {
        std::vector<uint64_t> old_blocks = rf::ext_file_blocks(path("before.img"), victim);
        ASSERT_FALSE(old_blocks.empty());
        std::filesystem::copy_file(path("before.img"), path("mid.img"));
        debugfs_write(path("mid.img"), "rm " + victim + "\n");
        std::filesystem::copy_file(path("mid.img"), path("after.img"));
        rf::write_random_file(path("new"), big_size_, 23);
        debugfs_write(path("after.img"), "write " + path("new") + " /new\n");
        std::vector<uint64_t> new_blocks = rf::ext_file_blocks(path("after.img"), "/new");
        std::set<uint64_t> freed(old_blocks.begin(), old_blocks.end());
        for (uint64_t b : new_blocks)
            if (freed.count(b))
                reused_.push_back(b);
        ASSERT_FALSE(reused_.empty()) << "the new file must reuse freed blocks";
    }

    void debugfs_write(const std::string &image, const std::string &commands)
    {
        std::ofstream(path("cmds")) << commands;
        vzt::test::command_result r =
            rf::run(rf::tool("debugfs") + " -w -f " + path("cmds") + " " + image);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // after.img: the victim's data blocks overwritten where they lie.
    void overwrite_in_place(const std::string &victim)
    {
        std::filesystem::copy_file(path("before.img"), path("after.img"));
        uint32_t bs = before_.block_size;
        uint64_t count = big_size_ / bs;
        std::ostringstream cmds;
        for (uint64_t i = 0; i < count; i++)
            cmds << "bmap " << victim << " " << i << "\n";
        std::ofstream(path("cmds")) << cmds.str();
        vzt::test::command_result r =
            vzt::test::run_command(rf::tool("debugfs") + " -f " + path("cmds") + " " +
                                   path("before.img") + " 2>/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        std::istringstream lines(r.out);
        std::mt19937_64 rng(5);
        std::vector<uint8_t> block(bs);
        unsigned overwritten = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
                continue;
            uint64_t physical = std::stoull(line);
            if (physical == 0)
                continue;
            for (auto &byte : block)
                byte = static_cast<uint8_t>(rng());
            rf::write_file(path("after.img"), physical * bs, block);
            ++overwritten;
        }
        ASSERT_EQ(overwritten, count);
    }

    // The filesystem's writes in the case's order: the delete's (mid.img's changes) and the
    // reuse's (after.img's changes), or the overwrite's.
    std::vector<fs_write_op> writes_in_order(order how)
    {
        uint32_t bs = before_.block_size;
        std::string mid = path("mid.img"), after = path("after.img");
        std::vector<fs_write_op> ops;
        auto append = [&ops](std::vector<fs_write_op> more) {
            for (auto &op : more)
                ops.push_back(std::move(op));
        };
        if (how == order::in_place) {
            append(runs_of(rf::changed_blocks(path("before.img"), after, bs), bs, after));
            return ops;
        }
        std::vector<uint64_t> deleted = rf::changed_blocks(path("before.img"), mid, bs);
        std::vector<uint64_t> reused = rf::changed_blocks(mid, after, bs);
        std::set<uint64_t> bitmap_set(before_.block_bitmaps.begin(), before_.block_bitmaps.end());
        std::set<uint64_t> reused_data(reused_.begin(), reused_.end());
        auto split = [](const std::vector<uint64_t> &blocks, const std::set<uint64_t> &which) {
            std::pair<std::vector<uint64_t>, std::vector<uint64_t>> out;
            for (uint64_t b : blocks)
                (which.count(b) ? out.first : out.second).push_back(b);
            return out;
        };
        auto [delete_bitmaps, delete_rest] = split(deleted, bitmap_set);
        EXPECT_FALSE(delete_bitmaps.empty()) << "a delete writes a bitmap";
        auto [reuse_data, reuse_rest] = split(reused, reused_data);
        switch (how) {
        case order::bitmaps_first:
            // As a journalling filesystem writes them: the reused blocks' data before the
            // metadata that allocates them again.
            append(runs_of(delete_bitmaps, bs, mid, bs));
            append(runs_of(delete_rest, bs, mid));
            append(runs_of(reuse_data, bs, after));
            append(runs_of(reuse_rest, bs, after));
            break;
        case order::reuse_first:
            append(runs_of(reuse_data, bs, after));
            append(runs_of(deleted, bs, mid));
            append(runs_of(reuse_rest, bs, after));
            break;
        case order::one_request: {
            // The delete's bitmap and the reused blocks after it in one request.
            uint64_t reach = max_request / bs, first = 0;
            size_t covered = 0;
            for (uint64_t m : delete_bitmaps) {
                size_t n = 0;
                for (uint64_t b : reuse_data)
                    n += b > m && b - m < reach;
                if (n > covered) {
                    covered = n;
                    first = m;
                }
            }
            EXPECT_GT(covered, 0u) << "one request holds the bitmap and reused blocks";
            uint64_t last = first + reach - 1;
            fs_write_op op;
            op.offset = first * bs;
            op.bytes = rf::read_file(after, op.offset, max_request);
            for (uint64_t b : delete_bitmaps)
                if (b >= first && b <= last) {
                    std::vector<uint8_t> cleared = rf::read_file(mid, b * bs, bs);
                    std::copy(cleared.begin(), cleared.end(), op.bytes.begin() + (b - first) * bs);
                }
            ops.push_back(std::move(op));
            auto outside = [first, last](const std::vector<uint64_t> &blocks) {
                std::vector<uint64_t> out;
                for (uint64_t b : blocks)
                    if (b < first || b > last)
                        out.push_back(b);
                return out;
            };
            append(runs_of(outside(deleted), bs, mid));
            append(runs_of(outside(reused), bs, after));
            break;
        }
        case order::shuffled: {
            std::vector<std::pair<uint64_t, std::string>> blocks;
            for (uint64_t b : deleted)
                blocks.emplace_back(b, mid);
            for (uint64_t b : reused)
                blocks.emplace_back(b, after);
            std::shuffle(blocks.begin(), blocks.end(), std::mt19937_64(3));
            for (auto &[b, image] : blocks)
                append(runs_of({b}, bs, image));
            break;
        }
        case order::in_place:
            break;
        }
        return ops;
    }

    // Everything the tools can say of the frozen image: every block allocated at the start (and
    // the partition past the filesystem) unchanged, e2fsck clean, every file back.
    void check_frozen_image(const std::string &frozen)
    {
        EXPECT_EQ(first_kept_difference(original_, frozen, before_.map), "");
        vzt::test::command_result fsck = rf::run(rf::tool("e2fsck") + " -fn " + frozen);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        std::filesystem::path out = dir_ / "dumped";
        std::filesystem::create_directories(out);
        vzt::test::command_result dump =
            rf::run(rf::tool("debugfs") + " -R 'rdump / " + out.string() + "' " + frozen);
        EXPECT_EQ(dump.status, 0) << dump.out;
        EXPECT_EQ(rf::tree_difference(source_, out), "");
    }

    std::string options_;
    std::filesystem::path source_;
    uint64_t big_size_ = 0;
    rf::ext_info before_;
    std::vector<uint64_t> reused_;
};

class ext_order_test : public ext_image_test, public ::testing::WithParamInterface<ext_case>
{
};

} // namespace

TEST_P(ext_order_test, FrozenImageKeepsEveryAllocatedBlock)
{
    const ext_variant &v = GetParam().variant;
    order how = GetParam().how;
    // Few inodes keep the inode tables short, so that a bitmap and the first data blocks lie
    // within one request.
    ASSERT_NO_FATAL_FAILURE(make_filesystem(v, how == order::one_request ? " -N 256" : "", true));
    std::string victim = pick_victim(how == order::one_request);
    ASSERT_FALSE(victim.empty());
    if (how == order::in_place)
        ASSERT_NO_FATAL_FAILURE(overwrite_in_place(victim));
    else
        ASSERT_NO_FATAL_FAILURE(delete_and_reuse(victim));
    std::vector<fs_write_op> ops = writes_in_order(how);

    uint64_t fs_sectors = rf::file_size(path("before.img")) / 512;
    uint64_t part_sectors = fs_sectors + v.slack_mb * 2048ull;
    if (v.slack_mb) {
        // The partition past the filesystem is written too: nothing says it is free.
        fs_write_op tail;
        tail.offset = part_sectors * 512 - 256 * 1024;
        tail.bytes.assign(256 * 1024, 0x5a);
        ops.push_back(std::move(tail));
    }
    ASSERT_NO_FATAL_FAILURE(start_session(path("before.img"), v.start, part_sectors, v.type));
    ASSERT_NO_FATAL_FAILURE(replay(ops));
    ASSERT_NO_FATAL_FAILURE(read_virtual_device(path("frozen.img")));
    check_frozen_image(path("frozen.img"));
    EXPECT_EQ(cs_->error, 0) << cs_->errorMsg;
    auto [free_chunks, copied] = free_chunks_written_and_copied(before_.map);
    EXPECT_EQ(copied, 0u) << "of " << free_chunks << " chunks free at the start";
}

INSTANTIATE_TEST_SUITE_P(Variants, ext_order_test, ::testing::ValuesIn(all_cases()), case_name);

class ext_free_space_test : public ext_image_test, public ::testing::WithParamInterface<ext_variant>
{
};

// New files written into space that was free at the start: none of their chunks is copied, and
// the image is still exact.
TEST_P(ext_free_space_test, WritesToFreeSpaceAreNotCopied)
{
    const ext_variant &v = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_filesystem(v, "", false));
    std::filesystem::copy_file(path("before.img"), path("after.img"));
    rf::write_random_file(path("new"), 2 << 20, 31);
    std::ofstream(path("cmds")) << "write " << path("new") << " /new\n";
    vzt::test::command_result r =
        rf::run(rf::tool("debugfs") + " -w -f " + path("cmds") + " " + path("after.img"));
    ASSERT_EQ(r.status, 0) << r.out;
    uint32_t bs = before_.block_size;
    std::vector<uint64_t> changed = rf::changed_blocks(path("before.img"), path("after.img"), bs);
    std::vector<fs_write_op> ops = runs_of(changed, bs, path("after.img"));

    uint64_t part_sectors = rf::file_size(path("before.img")) / 512 + v.slack_mb * 2048ull;
    ASSERT_NO_FATAL_FAILURE(start_session(path("before.img"), v.start, part_sectors, v.type));
    ASSERT_NO_FATAL_FAILURE(replay(ops));
    auto [free_chunks, copied] = free_chunks_written_and_copied(before_.map);
    EXPECT_GE(free_chunks, 8u) << "2 MiB of new data fill whole free chunks";
    EXPECT_EQ(copied, 0u) << "of " << free_chunks << " chunks free at the start";
    EXPECT_LT(cs_->pos, written_chunks_.size()) << "metadata chunks only are copied";
    ASSERT_NO_FATAL_FAILURE(read_virtual_device(path("frozen.img")));
    check_frozen_image(path("frozen.img"));
}

INSTANTIATE_TEST_SUITE_P(Variants, ext_free_space_test, ::testing::ValuesIn(ext_variants),
                         [](const ::testing::TestParamInfo<ext_variant> &info) {
                             return std::string(info.param.name);
                         });

// A tool that writes the whole disk (an imager, a partitioner, dd with oflag=direct) across one
// of the partition's edges overwrites the partition's bitmaps, and then the blocks they had
// allocated are written through the partition: the frozen image keeps them all.
namespace
{

enum class edge { start, end };

struct edge_case {
    const char *name;
    ext_variant variant;
    edge across;
    bool layout_loaded; // a write inside the partition came first
};

const edge_case edge_cases[] = {
    // The write from the sector before the partition carries a delete's metadata (the bitmaps
    // lie near the start), then the deleted file's blocks are written anew.
    {"ext4_across_start", {"", "-t ext4 -O ^resize_inode", 32, 0, 63, "ext4"}, edge::start, false},
    {"ext4_across_start_layout_loaded",
     {"", "-t ext4 -O ^resize_inode", 32, 0, 63, "ext4"},
     edge::start,
     true},
    // The write wipes the last group from its bitmap to past the partition's end, then the
    // group's backup super block, descriptors and reserved descriptor blocks are written.
    {"ext2_1k_across_end", {"", "-t ext2 -b 1024", 25, 0, 63, "ext2"}, edge::end, false},
    {"ext2_1k_across_end_layout_loaded",
     {"", "-t ext2 -b 1024", 25, 0, 63, "ext2"},
     edge::end,
     true},
};

class ext_edge_test : public ext_image_test, public ::testing::WithParamInterface<edge_case>
{
  protected:
    // One write through the whole disk's block device, from a disk sector.
    void write_whole_disk(uint64_t sector, const std::vector<uint8_t> &bytes)
    {
        block_device *whole = ksim::open_bdev(ksim::disk_dev(disk_, 0));
        ASSERT_NE(whole, nullptr);
        {
            vzt::test::own_bio write(whole, sector, bytes, WRITE);
            write.submit();
            EXPECT_TRUE(write.finished());
            EXPECT_EQ(write.error(), 0);
        }
        ksim::close_bdev(whole);
    }

    // Random bytes over each of the blocks, written through the partition.
    void rewrite_blocks(const std::vector<uint64_t> &blocks)
    {
        uint32_t bs = before_.block_size;
        std::mt19937_64 rng(17);
        std::vector<fs_write_op> ops;
        for (uint64_t b : blocks) {
            fs_write_op op;
            op.offset = b * bs;
            op.bytes.resize(bs);
            for (auto &byte : op.bytes)
                byte = static_cast<uint8_t>(rng());
            ops.push_back(std::move(op));
        }
        replay(ops);
    }

    // The delete's metadata from the sector in front of the partition up to the last block bitmap,
    // then the deleted file's blocks.
    void across_start()
    {
        uint32_t bs = before_.block_size;
        uint64_t last_bitmap =
            *std::max_element(before_.block_bitmaps.begin(), before_.block_bitmaps.end());
        size_t len = (512 + (last_bitmap + 1) * bs + 4095) / 4096 * 4096;
        ASSERT_LE(len, max_request);
        std::vector<uint8_t> bytes = rf::read_file(path("disk.img"), (part_start_ - 1) * 512, 512);
        std::vector<uint8_t> metadata = rf::read_file(path("mid.img"), 0, len - 512);
        bytes.insert(bytes.end(), metadata.begin(), metadata.end());
        ASSERT_NO_FATAL_FAILURE(write_whole_disk(part_start_ - 1, bytes));
        rewrite_blocks(victim_blocks_);
    }

    // Zeros from the last group's bitmap to past the partition's end, then the blocks of that
    // group in front of its bitmap that were allocated.
    void across_end()
    {
        uint32_t bs = before_.block_size;
        uint64_t last_group = before_.block_bitmaps.size() - 1;
        uint64_t bitmap = before_.block_bitmaps[last_group];
        uint64_t group_first = (bs == 1024 ? 1 : 0) + last_group * before_.blocks_per_group;
        size_t len = (part_bytes_ - bitmap * bs + 512 + 4095) / 4096 * 4096;
        ASSERT_LE(len, max_request);
        ASSERT_NO_FATAL_FAILURE(
            write_whole_disk(part_start_ + bitmap * bs / 512, std::vector<uint8_t>(len, 0)));
        std::vector<uint64_t> in_front;
        for (uint64_t b = group_first; b < bitmap; b++)
            if (before_.map.is_allocated(b))
                in_front.push_back(b);
        ASSERT_FALSE(in_front.empty()) << "the last group holds a super block backup";
        rewrite_blocks(in_front);
    }

    std::vector<uint64_t> victim_blocks_;
};

} // namespace

TEST_P(ext_edge_test, WriteAcrossThePartitionsEdgeKeepsEveryAllocatedBlock)
{
    const edge_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_filesystem(c.variant, "", true));
    if (c.across == edge::start) {
        std::string victim = pick_victim(false);
        ASSERT_FALSE(victim.empty());
        victim_blocks_ = rf::ext_file_blocks(path("before.img"), victim);
        std::filesystem::copy_file(path("before.img"), path("mid.img"));
        debugfs_write(path("mid.img"), "rm " + victim + "\n");
    }
    uint64_t part_sectors = rf::file_size(path("before.img")) / 512;
    ASSERT_NO_FATAL_FAILURE(
        start_session(path("before.img"), c.variant.start, part_sectors, c.variant.type));
    if (c.layout_loaded) {
        // The super block's own bytes written back: the session reads the layout for it.
        fs_write_op op;
        op.offset = 1024;
        op.bytes = rf::read_file(path("before.img"), 1024, 1024);
        replay({op});
    }
    if (c.across == edge::start)
        across_start();
    else
        across_end();
    ASSERT_NO_FATAL_FAILURE(read_virtual_device(path("frozen.img")));
    check_frozen_image(path("frozen.img"));
    EXPECT_EQ(cs_->error, 0) << cs_->errorMsg;
}

INSTANTIATE_TEST_SUITE_P(Edges, ext_edge_test, ::testing::ValuesIn(edge_cases),
                         [](const ::testing::TestParamInfo<edge_case> &info) {
                             return std::string(info.param.name);
                         });
