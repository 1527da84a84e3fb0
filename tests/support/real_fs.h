#pragma once

// Real filesystems made and read by the tools Debian ships (e2fsprogs, reiserfsprogs): running
// them, trees of files with known contents, what the tools say is allocated, and images laid into
// a disk image at a partition's place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ext_image.h"
#include "image_check.h"
#include "reiser_image.h"
#include "support/host_tools.h"

namespace vzt::test::realfs
{

using vzt::test::tool;

// A command's status, with its standard error in the output for the failure messages.
inline command_result run(const std::string &command)
{
    return run_command(command + " 2>&1");
}

// A file of a tree: its path below the root and its size; contents come from the seed.
struct tree_file {
    std::string path;
    uint64_t size = 0;
};
void write_tree(const std::filesystem::path &root, const std::vector<tree_file> &files,
                uint64_t seed);
void write_random_file(const std::filesystem::path &path, uint64_t size, uint64_t seed);
// The first difference between a tree and its copy ("" when there is none); lost+found of the
// copy is left out.
std::string tree_difference(const std::filesystem::path &original,
                            const std::filesystem::path &copy);

// What dumpe2fs says of an ext2/3/4 image.
struct ext_info {
    uint32_t block_size = 0;
    uint64_t blocks = 0;
    uint64_t free_blocks = 0;
    uint32_t blocks_per_group = 0;
    std::vector<uint64_t> block_bitmaps; // by group
    vzt::check::block_map map;           // what the bitmaps say
    std::string error;                   // why the image could not be described
};
ext_info ext_describe(const std::string &image);
// The blocks of a file, as debugfs lists them (data and mapping blocks).
std::vector<uint64_t> ext_file_blocks(const std::string &image, const std::string &path);

// What debugreiserfs says of a reiserfs image.
struct reiser_info {
    uint32_t block_size = 0;
    uint64_t blocks = 0;
    std::vector<uint64_t> bitmaps;
    vzt::check::block_map map;
    std::string error;
};
reiser_info reiser_describe(const std::string &image);

// Bytes of a host file.
std::vector<uint8_t> read_file(const std::string &path, uint64_t offset, size_t len);
void write_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes);
uint64_t file_size(const std::string &path);

// A disk image of `sectors` whose bytes are random, with the file `fs_image` laid in at sector
// `start` (the rest of the partition keeps its random bytes).
void make_disk_image(const std::string &disk, uint64_t sectors, const std::string &fs_image,
                     uint64_t start, uint64_t seed);

// The blocks whose bytes differ between two images of one size, ascending.
std::vector<uint64_t> changed_blocks(const std::string &a, const std::string &b,
                                     uint32_t block_size);

} // namespace vzt::test::realfs
