/*
 * Turns the listing of debugreiserfs -m into a per-block allocation map. parse_debugreiserfs takes
 * the block count and block size from labelled lines, then hands each line starting with '#' to
 * parse_bitmap_line. That function reads the bitmap's block number and every "Busy (first-last)"
 * range with number_before, and the ranges set entries of map.allocated to true, clipped at the
 * block count. Any unreadable step sets why and returns false, which can leave the map partly
 * filled.
 */
#include "reiser_image.h"

#include <algorithm>
#include <sstream>

#include "listing.h"

namespace vzt::check
{

namespace
{

// The digits at `at`, which must be followed by `after`; `at` moves past that character.
bool number_before(const char *&at, char after, uint64_t &out)
{
    // The digit test comes first because strtoull would otherwise skip leading blanks and accept a
    // sign.
    if (*at < '0' || *at > '9')
        return false;
    char *end = nullptr;
    out = std::strtoull(at, &end, 10);
    // The delimiter must follow the digits directly: for "8192:" with ':' this gives 8192 and
    // leaves `at` just past the colon.
    if (*end != after)
        return false;
    at = end + 1;
    return true;
}

// "#1: block 8192: Busy (8192-8193) Free(8194-16383)": the bitmap's block and its busy ranges.
bool parse_bitmap_line(const std::string &line, uint64_t &bitmap,
                       std::vector<std::pair<uint64_t, uint64_t>> &busy)
{
    size_t at = line.find(": block ");
    if (at == std::string::npos)
        return false;
    // Adding 8 skips the eight characters of ": block ", so the text starts at the bitmap's
    // number.
    const char *text = line.c_str() + at + 8;
    if (!number_before(text, ':', bitmap))
        return false;
    // Only "Busy" words are scanned, so "Free(...)" ranges are ignored. A line with no Busy range
    // still succeeds, with `busy` left empty.
    for (size_t word = line.find("Busy"); word != std::string::npos;
         word = line.find("Busy", word + 4)) {
        size_t open = line.find_first_not_of(' ', word + 4);
        if (open == std::string::npos || line[open] != '(')
            return false;
        const char *range = line.c_str() + open + 1;
        uint64_t first = 0, last = 0;
        // "(8192-8193)" gives first 8192 and last 8193. A reversed range such as (9-3) fails the
        // whole line.
        if (!number_before(range, '-', first) || !number_before(range, ')', last) || last < first)
            return false;
        busy.emplace_back(first, last);
    }
    return true;
}

} // namespace

bool parse_debugreiserfs(const std::string &listing, block_map &map, std::vector<uint64_t> &bitmaps,
                         std::string &why)
{
    const uint64_t blocks = number_after_label(listing, "Count of blocks on the device:");
    const uint64_t block_size = number_after_label(listing, "Blocksize:");
    // A block size outside 512..65536 is treated the same as a missing one.
    if (blocks == 0 || block_size < 512 || block_size > 65536) {
        why = "debugreiserfs gave no block count or block size";
        return false;
    }
    map.block_size = static_cast<uint32_t>(block_size);
    // assign resets every entry to free before any bitmap is read.
    map.allocated.assign(blocks, false);
    bitmaps.clear();
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '#')
            continue;
        uint64_t bitmap = 0;
        std::vector<std::pair<uint64_t, uint64_t>> busy;
        // A bitmap block at or past the device's end fails the parse just like an unreadable line.
        if (!parse_bitmap_line(line, bitmap, busy) || bitmap >= blocks) {
            why = "debugreiserfs listed a bitmap as \"" + line + "\"";
            return false;
        }
        // With blocks 10000, the range 9990-16383 marks only 9990..9999, and a range starting at
        // 10000 or later is skipped.
        bitmaps.push_back(bitmap);
        // The last bitmap's bits past the filesystem's end are set: they fall off the map.
        for (auto [first, last] : busy)
            if (first < blocks)
                std::fill(map.allocated.begin() + static_cast<long>(first),
                          map.allocated.begin() + static_cast<long>(std::min(blocks, last + 1)),
                          true);
    }
    if (bitmaps.empty()) {
        why = "debugreiserfs listed no bitmap";
        return false;
    }
    return true;
}

} // namespace vzt::check
