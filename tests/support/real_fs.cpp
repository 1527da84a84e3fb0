/*
 * Supports tests on real filesystem images by filling files and trees with seeded pseudo-random
 * bytes, running the host's e2fsprogs and reiserfs tools, turning their listings into size, bitmap
 * and allocation figures, and reading, patching and comparing raw image bytes. write_tree and
 * make_disk_image both build on write_random_file, so one seed reproduces the same bytes. The
 * describe functions hand the tool output to the vzt::check parsers and then read a few further
 * figures straight from the text. changed_blocks and tree_difference compare two images or two
 * trees after a test has run.
 */
#include "real_fs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

namespace vzt::test::realfs
{

namespace fs = std::filesystem;

void write_random_file(const fs::path &path, uint64_t size, uint64_t seed)
{
    // The parent directories are made first, so a path deep inside a fresh tree can be written
    // without the caller creating it.
    fs::create_directories(path.parent_path());
    std::mt19937_64 rng(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 8192 words make a 64 KiB buffer that is refilled from the generator on each round, so the
    // bytes at each position depend only on the seed.
    std::vector<uint64_t> words(8192);
    for (uint64_t done = 0; done < size;) {
        for (auto &w : words)
            w = rng();
        // The last round is cut to what remains: for size 70000 the first round writes 65536 bytes
        // and the second writes 4464, and the rest of that round's words are dropped.
        size_t len = static_cast<size_t>(std::min<uint64_t>(size - done, words.size() * 8));
        out.write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(len));
        done += len;
    }
}

void write_tree(const fs::path &root, const std::vector<tree_file> &files, uint64_t seed)
{
    fs::create_directories(root);
    for (const tree_file &f : files)
        write_random_file(root / f.path, f.size, seed ^ std::hash<std::string>{}(f.path));
}

namespace
{

// Returns the unsigned number that follows the first occurrence of the label, or 0 when the label
// is absent; stoull skips leading blanks, stops at the first non-digit and throws when no digit
// follows.
uint64_t number_after(const std::string &text, const std::string &label)
{
    size_t at = text.find(label);
    if (at == std::string::npos)
        return 0;
    return std::stoull(text.substr(at + label.size()));
}

} // namespace

std::string tree_difference(const fs::path &original, const fs::path &copy)
{
    vzt::check::tree_report report = vzt::check::compare_trees(original, copy, {"lost+found"});
    return report.ok ? "" : report.difference;
}

ext_info ext_describe(const std::string &image)
{
    ext_info info;
    // Standard error is discarded, so the output holds only the listing that the parser reads.
    command_result r = run_command(tool("dumpe2fs") + " " + image + " 2>/dev/null");
    // On failure the parser's reason is followed by whatever the tool printed, and the numeric
    // fields stay zero.
    if (r.status != 0 || !vzt::check::parse_dumpe2fs(r.out, info.map, info.error)) {
        info.error += r.out;
        return info;
    }
    info.block_size = info.map.block_size;
    info.blocks = info.map.allocated.size();
    // The labels begin with a newline, so they match only unindented header lines and never the
    // indented "Free blocks:" lines of the group sections.
    info.free_blocks = number_after(r.out, "\nFree blocks:");
    info.blocks_per_group = static_cast<uint32_t>(number_after(r.out, "\nBlocks per group:"));
    std::istringstream lines(r.out);
    // Each group section has a line starting with this label; rfind at position 0 tests for the
    // prefix, and stoull stops at the text after the number, so block_bitmaps gets one entry per
    // group in listing order.
    const std::string label = "  Block bitmap at ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(label, 0) == 0)
            info.block_bitmaps.push_back(std::stoull(line.substr(label.size())));
    return info;
}

std::vector<uint64_t> ext_file_blocks(const std::string &image, const std::string &path)
{
    // The block numbers are read as whitespace-separated integers until the first token that is
    // not a number; a failed command gives an empty vector.
    command_result r =
        run_command(tool("debugfs") + " -R 'blocks " + path + "' " + image + " 2>/dev/null");
    std::vector<uint64_t> blocks;
    std::istringstream in(r.out);
    for (uint64_t b; in >> b;)
        blocks.push_back(b);
    return blocks;
}

reiser_info reiser_describe(const std::string &image)
{
    reiser_info info;
    command_result r = run_command(tool("debugreiserfs") + " -m " + image + " 2>/dev/null");
    // The parser fills both the allocation map and the bitmap block list from the same output.
    if (r.status != 0 ||
        !vzt::check::parse_debugreiserfs(r.out, info.map, info.bitmaps, info.error)) {
        info.error += r.out;
        return info;
    }
    info.block_size = info.map.block_size;
    info.blocks = info.map.allocated.size();
    return info;
}

std::vector<uint8_t> read_file(const std::string &path, uint64_t offset, size_t len)
{
    // The buffer is shrunk to the bytes actually read, so a range that runs past the end of the
    // file returns fewer bytes, down to none.
    std::vector<uint8_t> out(len);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void write_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    // Opening for both input and output leaves the existing contents in place, so only the bytes
    // at the offset are replaced; the file must already exist.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

uint64_t file_size(const std::string &path)
{
    return fs::file_size(path);
}

void make_disk_image(const std::string &disk, uint64_t sectors, const std::string &fs_image,
                     uint64_t start, uint64_t seed)
{
    // The whole disk is filled with random bytes first, then the image is copied over it starting
    // at byte start*512 (sector 63 is byte 32256), and everything outside the image keeps its
    // random bytes.
    write_random_file(disk, sectors * 512, seed);
    std::ifstream in(fs_image, std::ios::binary);
    std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(start * 512));
    std::vector<char> buf(1 << 20);
    // The final short read sets the fail state, but gcount still reports its partial count, so
    // that tail is written before the loop ends.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        out.write(buf.data(), in.gcount());
    }
}

std::vector<uint64_t> changed_blocks(const std::string &a, const std::string &b,
                                     uint32_t block_size)
{
    std::vector<uint64_t> out;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(block_size), by(block_size);
    // Blocks are read from both files in lockstep, and reading stops as soon as either file yields
    // nothing. A final partial block of unequal length counts as changed. With 1024-byte blocks,
    // files that differ only at byte 1500 give {1}.
    for (uint64_t block = 0;; ++block) {
        x.read(bx.data(), block_size);
        y.read(by.data(), block_size);
        if (x.gcount() == 0 || y.gcount() == 0)
            break;
        if (x.gcount() != y.gcount() || bx != by)
            out.push_back(block);
    }
    return out;
}

} // namespace vzt::test::realfs
