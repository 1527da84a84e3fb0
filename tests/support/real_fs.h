#pragma once

// Real filesystems made and read by the tools Debian ships (e2fsprogs, reiserfsprogs): running
// them, trees of files with known contents, what the tools say is allocated, and images laid into
// a disk image at a partition's place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vzt::test::realfs
{

// The tool's path: the system directories first, which a plain user's PATH may lack.
std::string tool(const std::string &name);

struct run_result {
    int status = -1; // the exit status, or -1 when the command did not exit normally
    std::string out; // standard output, and standard error unless it was left out
};
run_result run(const std::string &command, bool with_stderr = true);

// A file of a tree: its path below the root and its size; contents come from the seed.
struct tree_file {
    std::string path;
    uint64_t size = 0;
};
void write_tree(const std::filesystem::path &root, const std::vector<tree_file> &files,
                uint64_t seed);
void write_random_file(const std::filesystem::path &path, uint64_t size, uint64_t seed);
// The first difference between two trees ("" when they hold the same directories and files with
// the same bytes); lost+found is left out on both sides.
std::string compare_trees(const std::filesystem::path &expected, const std::filesystem::path &actual);

// What dumpe2fs says of an ext2/3/4 image.
struct ext_info {
    uint32_t block_size = 0;
    uint64_t blocks = 0;
    uint64_t free_blocks = 0;
    uint32_t blocks_per_group = 0;
    std::vector<uint64_t> block_bitmaps; // by group
    std::vector<bool> allocated;         // by block, what the bitmaps say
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
    std::vector<bool> allocated;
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
std::vector<uint64_t> changed_blocks(const std::string &a, const std::string &b, uint32_t block_size);

} // namespace vzt::test::realfs
