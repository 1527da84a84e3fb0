#pragma once

// The filesystem on sda1: a tree of generated files, the ext filesystem mke2fs makes from it
// inside the disk image, or the empty reiserfs mkreiserfs makes there; what dumpe2fs or
// debugreiserfs says was allocated; and the checks of an image of it (e2fsck, and its files
// restored by debugfs compared with the tree; reiserfsck).
#include <atomic>
#include <cstdint>
#include <string>

#include "ext_image.h"
#include "reiser_image.h"

namespace vztsim
{

struct tree_stats {
    size_t files = 0;
    size_t directories = 0;
    size_t links = 0;
    uint64_t bytes = 0;
};

// Writes directories of files of random sizes and bytes, with an empty file and a symbolic link
// in each, under root: about `bytes` of file data in all, the same for the same seed. `written`
// counts the bytes as they go.
tree_stats generate_tree(const std::string &root, uint64_t bytes, uint32_t seed,
                         std::atomic<uint64_t> &written);

struct filesystem {
    std::string type;
    std::string features; // as dumpe2fs lists them; reiserfs: its format and journal
    vzt::check::block_map allocated;
    uint64_t free_blocks = 0;

    // The driver skips the copy of a write to free blocks on ext2/3/4 only: it reads reiserfs's
    // bitmaps as well, but copies every write.
    bool every_write_copied() const { return type == "reiserfs"; }
};

// Makes a `type` filesystem of `bytes` at byte `offset` of the image file from the tree, with
// the extra mke2fs features, and reads its allocation back. Throws std::runtime_error with what
// the tool said.
filesystem make_filesystem(const std::string &type, const std::string &features,
                           const std::string &image, uint64_t offset, uint64_t bytes,
                           const std::string &tree, uint32_t seed);

// Makes an empty reiserfs of `bytes` with mkreiserfs's defaults in the scratch file, lays it
// into the image file at byte `offset`, and reads its allocation back from its bitmaps. The
// scratch file is removed. Throws std::runtime_error with what the tool said.
filesystem make_reiserfs(const std::string &image, uint64_t offset, uint64_t bytes,
                         const std::string &scratch, uint32_t seed);

// What mke2fs says when it would refuse to make a `type` filesystem of `bytes` with the -O
// feature list, or "" when it would make it: mke2fs -n asked on a scratch file, before anything
// is built. For reiserfs, what mkreiserfs says when it cannot make one of `bytes` (it has no
// dry run: it makes one in the scratch file).
std::string mkfs_refusal(const std::string &type, const std::string &features, uint64_t bytes);

// The check of an image of a `type` filesystem: "e2fsck -fn" or "reiserfsck --check".
std::string fsck_command(const std::string &type);

// That check of an image file: an empty text when it is clean, else what the tool said.
std::string fsck_problems(const std::string &type, const std::string &image);

// Restores every file of the image into `into` (made here) with debugfs and compares them with
// the tree; an empty `problem` when all are equal.
vzt::check::tree_report restore_and_compare(const std::string &image, const std::string &into,
                                            const std::string &tree, std::string &problem);

} // namespace vztsim
