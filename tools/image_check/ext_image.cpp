/*
 * Turns dumpe2fs's listing into a block_map and compares a restored tree with the tree it came
 * from. parse_dumpe2fs first marks every block allocated and then clears each range that an
 * indented group line lists as free, widening the range's end to a whole cluster under bigalloc.
 * compare_trees walks both trees into maps keyed by path relative to their roots, so names come
 * out in sorted order. It fails on any name that is only in the copy before it checks each
 * original entry's kind and contents, and it stops at the first difference.
 */
#include "ext_image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "listing.h"

namespace vzt::check
{

namespace
{

namespace fs = std::filesystem;

// "5198-8192, 9000, 9100-9200": each range as first and last block.
bool parse_ranges(const std::string &text, std::vector<std::pair<uint64_t, uint64_t>> &ranges)
{
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        // Trims spaces on both sides and a trailing '\r'; an item of only spaces becomes empty and
        // is skipped, so "9000, , 9100" parses as two ranges.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(" \r") + 1);
        if (item.empty())
            continue;
        char *end = nullptr;
        // With no digits, strtoull leaves end at the item's start, so the '\0' test below rejects
        // it. "9100-9200" gives 9100 and 9200, "9000" gives 9000 to 9000, and "9200-9100" fails
        // because last < first.
        uint64_t first = std::strtoull(item.c_str(), &end, 10);
        uint64_t last = first;
        if (*end == '-')
            last = std::strtoull(end + 1, &end, 10);
        if (*end != '\0' || last < first)
            return false;
        ranges.emplace_back(first, last);
    }
    return true;
}

struct entry {
    fs::file_type type;
    fs::path path;
};

// Every entry below root by its path relative to root.
std::map<std::string, entry> walk(const fs::path &root, const std::set<std::string> &skip,
                                  std::error_code &ec)
{
    std::map<std::string, entry> entries;
    // An error from opening root or from stepping the iterator ends the loop and stays in ec for
    // the caller to report.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().lexically_relative(root).generic_string();
        // A skipped top-level name is neither recorded nor descended into, so nothing under it is
        // compared.
        if (it.depth() == 0 && skip.count(name)) {
            it.disable_recursion_pending();
            continue;
        }
        // symlink_status records a symbolic link as a link, not as what it points to; keying by
        // relative path lets both trees' maps be matched name for name.
        entries[name] = {it->symlink_status(ec).type(), it->path()};
    }
    return entries;
}

// The first byte at which the two files differ, -1 when they are equal; their size in `bytes`.
long long file_difference(const fs::path &a, const fs::path &b, uint64_t &bytes, bool &readable)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    readable = fa && fb;
    bytes = 0;
    if (!readable)
        return 0;
    // Reads both files 1 MiB at a time and keeps a running byte count. Files of 10 and 12 bytes
    // give na = 10 and nb = 12, no mismatch in the first 10, and a result of 10: the first byte
    // past the shorter file.
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        size_t na = static_cast<size_t>(fa.gcount()), nb = static_cast<size_t>(fb.gcount());
        size_t n = std::min(na, nb);
        auto diff = std::mismatch(ba.begin(), ba.begin() + n, bb.begin());
        if (diff.first != ba.begin() + n)
            return static_cast<long long>(bytes + (diff.first - ba.begin()));
        bytes += n;
        if (na != nb)
            return static_cast<long long>(bytes);
        // Both reads came back empty at the same length, so the files are equal and bytes holds
        // their size.
        if (na == 0)
            return -1;
    }
}

const char *kind(fs::file_type type)
{
    switch (type) {
    case fs::file_type::regular:
        return "file";
    case fs::file_type::directory:
        return "directory";
    case fs::file_type::symlink:
        return "symbolic link";
    // FIFOs, sockets, devices and any other type all read as "special file".
    default:
        return "special file";
    }
}

} // namespace

bool parse_dumpe2fs(const std::string &listing, block_map &map, std::string &why)
{
    const uint64_t blocks = number_after_label(listing, "Block count:");
    const uint64_t block_size = number_after_label(listing, "Block size:");
    // A zero count or a block size outside 1024 to 65536 ends the parse before any map is built.
    if (blocks == 0 || block_size < 1024 || block_size > 65536) {
        why = "dumpe2fs gave no block count or block size";
        return false;
    }
    // With bigalloc the bitmaps hold clusters, and a free range ends at the first block of its
    // last cluster: the cluster's other blocks are free with it.
    const uint64_t cluster_size = number_after_label(listing, "Cluster size:");
    // A cluster of 16384 bytes with 4096-byte blocks gives 4 blocks per cluster; without a cluster
    // size each block is its own cluster.
    const uint64_t cluster_blocks = cluster_size ? cluster_size / block_size : 1;
    if (cluster_size && (cluster_size < block_size || cluster_size % block_size)) {
        why = "dumpe2fs gave a cluster size of " + std::to_string(cluster_size) +
              " bytes for blocks of " + std::to_string(block_size);
        return false;
    }
    map.block_size = static_cast<uint32_t>(block_size);
    // Every block starts allocated, so a block that no group line lists, such as the boot block,
    // stays allocated.
    map.allocated.assign(blocks, true);
    // Group lines are indented; the header's own "Free blocks:" is a count.
    const std::string label = "  Free blocks: ";
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(label, 0) != 0)
            continue;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        if (!parse_ranges(line.substr(label.size()), ranges)) {
            why = "dumpe2fs listed free blocks as \"" + line + "\"";
            return false;
        }
        for (auto [first, last] : ranges) {
            if (last >= blocks) {
                why = "dumpe2fs listed free block " + std::to_string(last) + " of " +
                      std::to_string(blocks);
                return false;
            }
            // With 4 blocks per cluster, the range 100-104 clears blocks 100 to 107, because 104
            // opens the last free cluster. Without bigalloc it clears 100 to 104. The end is
            // capped at the block count.
            const uint64_t end = std::min(blocks, last + cluster_blocks);
            std::fill(map.allocated.begin() + static_cast<long>(first),
                      map.allocated.begin() + static_cast<long>(end), false);
        }
    }
    return true;
}

tree_report compare_trees(const fs::path &original, const fs::path &copy,
                          const std::set<std::string> &only_in_copy)
{
    tree_report report;
    // Each failure returns the report with ok cleared and only the first difference recorded.
    auto fail = [&](const std::string &what) {
        report.ok = false;
        report.difference = what;
        return report;
    };
    std::error_code ec;
    std::map<std::string, entry> want = walk(original, {}, ec);
    if (ec)
        return fail("cannot read " + original.string() + ": " + ec.message());
    std::map<std::string, entry> have = walk(copy, only_in_copy, ec);
    if (ec)
        return fail("cannot read " + copy.string() + ": " + ec.message());
    // Names found only in the copy fail before any kind or byte of the original is checked.
    for (const auto &[name, have_entry] : have)
        if (!want.count(name))
            return fail(std::string(kind(have_entry.type)) + " " + name +
                        " is not in the original");
    for (const auto &[name, want_entry] : want) {
        auto found = have.find(name);
        if (found == have.end())
            return fail(std::string(kind(want_entry.type)) + " " + name + " is missing");
        if (found->second.type != want_entry.type)
            return fail(name + " is a " + kind(found->second.type) + ", was a " +
                        kind(want_entry.type));
        switch (want_entry.type) {
        case fs::file_type::directory:
            report.directories++;
            break;
        case fs::file_type::symlink:
            // Targets are compared as stored text, not resolved, so links to the same place
            // spelled differently differ.
            if (fs::read_symlink(found->second.path, ec) != fs::read_symlink(want_entry.path, ec))
                return fail("symbolic link " + name + " points elsewhere");
            report.links++;
            break;
        case fs::file_type::regular: {
            uint64_t bytes = 0;
            bool readable = true;
            long long at = file_difference(want_entry.path, found->second.path, bytes, readable);
            if (!readable)
                return fail("cannot read file " + name);
            // A file that is only longer or shorter is reported at the length of the shorter one.
            if (at >= 0)
                return fail("file " + name + " differs at byte " + std::to_string(at));
            report.files++;
            report.bytes += bytes;
            break;
        }
        // A special file fails even when both trees hold the same one.
        default:
            return fail(name + " is a special file");
        }
    }
    return report;
}

} // namespace vzt::check
