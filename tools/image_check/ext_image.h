#pragma once

// Host-side checks of an ext2/3/4 image, for what e2fsprogs prints about it: which blocks the
// filesystem had allocated (from dumpe2fs), and whether the files restored from it (debugfs's
// rdump) are the files it was made from.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "image_check.h"

namespace vzt::check
{

// The allocation map in dumpe2fs's listing: every block that no group lists among its free
// blocks is allocated (the boot block in front of group 0 too). With bigalloc a listed free
// range ends at the first block of its last free cluster, and the whole cluster is free. False,
// with why, when the listing lacks the block size or count or names a free block past the end.
bool parse_dumpe2fs(const std::string &listing, block_map &map, std::string &why);

struct tree_report {
    bool ok = true;
    std::string difference; // the first one, when not ok
    size_t files = 0;       // regular files compared byte for byte
    size_t directories = 0;
    size_t links = 0;
    uint64_t bytes = 0;
};

// Compares the tree at `copy` with the tree at `original`: the same names, each of the same
// kind, regular files with the same bytes, symbolic links with the same target. Top-level names
// in `only_in_copy` (lost+found, say) are left out of the copy's side.
tree_report compare_trees(const std::filesystem::path &original, const std::filesystem::path &copy,
                          const std::set<std::string> &only_in_copy = {});

} // namespace vzt::check
