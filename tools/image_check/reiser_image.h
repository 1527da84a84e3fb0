#pragma once

// Host-side reading of a reiserfs image, for what reiserfsprogs prints about it: which blocks its
// own bitmaps mark in use, as debugreiserfs -m lists them.
#include <cstdint>
#include <string>
#include <vector>

#include "image_check.h"

namespace vzt::check
{

// The allocation map in debugreiserfs -m's listing: a block is allocated when its bitmap marks
// it busy. The last bitmap marks the blocks past the filesystem's end busy too; the map stops
// at the end (and counts what lies past it as allocated). `bitmaps` gets the bitmap blocks, in
// order. False, with why, when the listing lacks the block size or count or lists no bitmap, or
// a bitmap line cannot be read or names a bitmap block past the end.
bool parse_debugreiserfs(const std::string &listing, block_map &map, std::vector<uint64_t> &bitmaps,
                         std::string &why);

} // namespace vzt::check
