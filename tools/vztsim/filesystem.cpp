/*
 * Builds the filesystem that vztsim works on and checks images of it. generate_tree fills a
 * directory with random files from one seeded generator, so the same seed gives the same tree.
 * make_filesystem has mke2fs build an ext filesystem from that tree at a byte offset inside the
 * image, then reads its allocation back through dumpe2fs and parse_dumpe2fs. make_reiserfs builds
 * an empty reiserfs in a scratch file, reads its bitmaps with debugreiserfs and copies it into the
 * image. mkfs_refusal asks the tools on a probe file before anything is built, and fsck_problems
 * and restore_and_compare check an image afterwards; each tool is started through run_tool.
 */
#include "filesystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "ext_image.h"
#include "host.h"

namespace vztsim
{

namespace
{

namespace fs = std::filesystem;

constexpr uint64_t kib = 1024;
// Each directory gets 48 numbered files besides its "empty" file and its "link".
constexpr size_t files_per_directory = 48;

// Mostly small files, some of a few hundred KiB, a few of several MiB, as a home or project
// directory holds.
uint64_t file_size(std::mt19937_64 &rng)
{
    // Values 0..59 (60%) give under 16 KiB. Values 60..91 (32%) give 16 KiB up to 512 KiB minus
    // one byte. Values 92..99 (8%) give 512 KiB up to 4 MiB minus one byte.
    unsigned kind = rng() % 100;
    if (kind < 60)
        return rng() % (16 * kib);
    if (kind < 92)
        return 16 * kib + rng() % (496 * kib);
    return 512 * kib + rng() % (3584 * kib);
}

[[noreturn]] void cannot_write(const fs::path &path, int err)
{
    throw std::runtime_error("cannot write " + path.string() + ": " + strerror(err));
}

// Every byte of buf at the file's end; a short write is tried again, so that a full filesystem
// is told by its own error.
void write_all(int fd, const fs::path &path, const void *buf, size_t n)
{
    const char *at = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t done = write(fd, at, n);
        if (done < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so it is reported as ENOSPC instead of looping
        // forever.
        if (done <= 0)
            cannot_write(path, done < 0 ? errno : ENOSPC);
        at += done;
        n -= static_cast<size_t>(done);
    }
}

void write_random_file(const fs::path &path, uint64_t size, std::mt19937_64 &rng,
                       std::atomic<uint64_t> &written)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        cannot_write(path, errno);
    // The buffer holds 16384 words, so each chunk is at most 131072 bytes.
    std::vector<uint64_t> buf(1 << 14);
    try {
        for (uint64_t left = size; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size() * 8));
            // (n+7)/8 rounds up, so a 5-byte tail still draws a whole word, of which only 5 bytes
            // are written. How many draws a file takes therefore depends on its size.
            for (size_t i = 0; i < (n + 7) / 8; i++)
                buf[i] = rng();
            write_all(fd, path, buf.data(), n);
            left -= n;
            // Progress is counted per chunk, so another thread reading `written` sees a large file
            // grow.
            written += n;
        }
    } catch (...) {
        close(fd);
        throw;
    }
    // A failing close is reported too, with its errno.
    if (close(fd) != 0)
        cannot_write(path, errno);
}

// A UUID that follows from the seed, so that the same seed makes the same filesystem.
std::string uuid_of(uint32_t seed)
{
    // XORing with the constant gives this generator a different seed from the tree's generator,
    // which is seeded with the bare seed.
    std::mt19937_64 rng(seed ^ 0x5eedf00dULL);
    uint64_t hi = rng(), lo = rng();
    char text[40];
    // The fields are 8, 4, 4, 4 and 12 hex digits, with a fixed '4' and '8' as the version and
    // variant digits of a random UUID. Its 36 characters plus the terminator fit in 40.
    snprintf(text, sizeof(text), "%08x-%04x-4%03x-8%03x-%012llx", (unsigned)(hi >> 32),
             (unsigned)(hi >> 16) & 0xffff, (unsigned)hi & 0xfff, (unsigned)(lo >> 52) & 0xfff,
             (unsigned long long)lo & 0xffffffffffffULL);
    return text;
}

std::string first_line_after(const std::string &listing, const std::string &label)
{
    // Matching "\n" + label finds the label only at the start of a line other than the first.
    size_t at = listing.find("\n" + label);
    if (at == std::string::npos)
        return "";
    at += label.size() + 1;
    // On the last line, find returns npos, and substr clamps the length to the rest of the text.
    std::string rest = listing.substr(at, listing.find('\n', at) - at);
    // A value made only of spaces becomes "", since erase(0, npos) clears it.
    rest.erase(0, rest.find_first_not_of(' '));
    return rest;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A sparse file of `bytes` for a tool to make a filesystem in; false with errno set when it
// cannot be made.
bool make_sized_file(const std::string &path, uint64_t bytes)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // ftruncate gives the file its size without writing data, so it stays sparse.
    const bool sized = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    // errno is saved across close so that the caller's strerror reports ftruncate's failure.
    const int err = errno;
    close(fd);
    errno = err;
    return sized;
}

// Copies the whole of file `from` into file `to` at byte `offset`.
void copy_into(const std::string &from, const std::string &to, uint64_t offset)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw std::runtime_error("cannot read " + from + ": " + strerror(errno));
    // No O_CREAT or O_TRUNC: the image must already exist, and its bytes outside the copied range
    // are left as they were.
    int out = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        close(in);
        throw std::runtime_error("cannot write " + to + ": " + strerror(err));
    }
    std::vector<char> buf(1 << 20);
    std::string failure;
    for (off_t at = 0; failure.empty();) {
        ssize_t got = pread(in, buf.data(), buf.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = "cannot read " + from + ": " + strerror(errno);
        // got == 0 means end of input. A negative got has already recorded its failure and also
        // ends the loop.
        if (got <= 0)
            break;
        for (ssize_t done = 0; done < got && failure.empty();) {
            // Each chunk lands at `offset` plus its place in the source. With offset 1048576, the
            // chunk read at 1048576 is written at 2097152.
            ssize_t put = pwrite(out, buf.data() + done, static_cast<size_t>(got - done),
                                 static_cast<off_t>(offset) + at + done);
            if (put < 0 && errno == EINTR)
                continue;
            // A zero-byte pwrite is reported as ENOSPC so the inner loop cannot spin.
            if (put <= 0)
                failure = "cannot write " + to + ": " + strerror(put < 0 ? errno : ENOSPC);
            else
                done += put;
        }
        at += got;
    }
    close(in);
    close(out);
    // Both descriptors are closed before the first recorded failure is thrown.
    if (!failure.empty())
        throw std::runtime_error(failure);
}

// The line of reiserfsck's report that says what it found: the count of corruptions, or else the
// first line that is not its banner.
std::string reiserfsck_finding(const std::string &output)
{
    std::istringstream in(output);
    std::string first;
    for (std::string line; std::getline(in, line);) {
        if (line.find("found corruptions") != std::string::npos)
            return line;
        // Lines that are empty, start with '#', or start with "reiserfsck " or "Will " are
        // skipped. If every line is skipped, the result is "".
        const bool banner = line.empty() || line[0] == '#' || line.rfind("reiserfsck ", 0) == 0 ||
                            line.rfind("Will ", 0) == 0;
        if (first.empty() && !banner)
            first = line;
    }
    return first;
}

} // namespace

tree_stats generate_tree(const std::string &root, uint64_t bytes, uint32_t seed,
                         std::atomic<uint64_t> &written)
{
    // Sizes and file contents come from one generator in a fixed order, so the tree depends only
    // on seed and bytes.
    std::mt19937_64 rng(seed);
    tree_stats stats;
    // Not create_directories: once an interrupt has taken the work directory away, nothing may
    // make it again.
    fs::create_directory(root);
    fs::path dir;
    // Starting the count at the limit makes the first pass create a directory before any file.
    size_t in_dir = files_per_directory;
    while (stats.bytes < bytes) {
        if (in_dir == files_per_directory) {
            // Every third directory goes one level down, below the one before it.
            char name[32];
            snprintf(name, sizeof(name), "dir%03zu", stats.directories);
            // When directories % 3 is 2, the new directory nests in the previous one. So dir002
            // goes inside dir001, dir005 inside dir004, and the rest under root.
            dir = (stats.directories % 3 == 2 ? dir : fs::path(root)) / name;
            fs::create_directory(dir);
            // A zero-size file draws nothing from rng. It counts in stats.files, and the link
            // counts in stats.links.
            write_random_file(dir / "empty", 0, rng, written);
            // The relative target "file0000" is the file written next in the same directory, since
            // in_dir is reset to 0.
            fs::create_symlink("file0000", dir / "link");
            stats.directories++;
            stats.files++;
            stats.links++;
            in_dir = 0;
        }
        char name[32];
        snprintf(name, sizeof(name), "file%04zu", in_dir++);
        // Clamping makes the last file end the tree at exactly `bytes` of data. A bytes of 0 makes
        // no directory at all.
        uint64_t size = std::min(file_size(rng), bytes - stats.bytes);
        write_random_file(dir / name, size, rng, written);
        stats.files++;
        stats.bytes += size;
    }
    return stats;
}

filesystem make_filesystem(const std::string &type, const std::string &features,
                           const std::string &image, uint64_t offset, uint64_t bytes,
                           const std::string &tree, uint32_t seed)
{
    // The same UUID also serves as hash_seed, so a seed reproduces the directory hashing as well.
    const std::string uuid = uuid_of(seed);
    // -d fills the filesystem from the tree. The -E offset places it at that byte of the image
    // rather than at its start.
    std::vector<std::string> mkfs = {"mke2fs",
                                     "-q",
                                     "-F",
                                     "-t",
                                     type,
                                     "-d",
                                     tree,
                                     "-U",
                                     uuid,
                                     "-E",
                                     "offset=" + std::to_string(offset) +
                                         ",nodiscard,hash_seed=" + uuid};
    if (!features.empty()) {
        mkfs.push_back("-O");
        mkfs.push_back(features);
    }
    mkfs.push_back(image);
    // The size is given in KiB and the remainder is dropped: 1000000 bytes becomes "976k".
    mkfs.push_back(std::to_string(bytes / 1024) + "k");
    tool_result made = run_tool(mkfs);
    if (made.status != 0)
        throw std::runtime_error("mke2fs " + describe_exit(made) + ": " + trimmed(made.output));

    // dumpe2fs reads the filesystem inside the disk image at its offset.
    tool_result listed = run_tool({"dumpe2fs", image + "?offset=" + std::to_string(offset)});
    if (listed.status != 0)
        throw std::runtime_error("dumpe2fs " + describe_exit(listed) + ": " +
                                 trimmed(listed.output));
    filesystem made_fs;
    made_fs.type = type;
    // The feature list is the rest of that line, with its leading spaces removed.
    made_fs.features = first_line_after(listed.output, "Filesystem features:");
    std::string why;
    if (!vzt::check::parse_dumpe2fs(listed.output, made_fs.allocated, why))
        throw std::runtime_error(why);
    // free_blocks counts the map's entries that are false.
    for (bool a : made_fs.allocated.allocated)
        made_fs.free_blocks += !a;
    return made_fs;
}

filesystem make_reiserfs(const std::string &image, uint64_t offset, uint64_t bytes,
                         const std::string &scratch, uint32_t seed)
{
    // The guard holds a reference to `scratch` and unlinks it on every way out, including a throw
    // from any step below.
    struct removed_at_end {
        const std::string &path;
        ~removed_at_end() { unlink(path.c_str()); }
    } made_in{scratch};
    if (!make_sized_file(scratch, bytes))
        throw std::runtime_error("cannot make " + scratch + ": " + strerror(errno));
    // mkreiserfs takes no offset into a file: it makes the filesystem alone, to be laid in.
    tool_result made = run_tool({"mkreiserfs", "-q", "-f", "-u", uuid_of(seed), scratch});
    if (made.status != 0)
        throw std::runtime_error("mkreiserfs " + describe_exit(made) + ": " + trimmed(made.output));
    tool_result listed = run_tool({"debugreiserfs", "-m", scratch});
    if (listed.status != 0)
        throw std::runtime_error("debugreiserfs " + describe_exit(listed) + ": " +
                                 trimmed(listed.output));
    filesystem made_fs;
    made_fs.type = "reiserfs";
    // "Reiserfs super block in block 16 on 0x0 of format 3.6 with standard journal"
    const std::string super = first_line_after(listed.output, "Reiserfs super block in ");
    // For the sample line, features becomes "format 3.6 with standard journal".
    if (size_t of = super.find(" of "); of != std::string::npos)
        made_fs.features = super.substr(of + 4);
    std::vector<uint64_t> bitmaps;
    std::string why;
    if (!vzt::check::parse_debugreiserfs(listed.output, made_fs.allocated, bitmaps, why))
        throw std::runtime_error(why);
    for (bool a : made_fs.allocated.allocated)
        made_fs.free_blocks += !a;
    // The copy runs only after the listing has parsed, so a failure leaves the image untouched.
    copy_into(scratch, image, offset);
    return made_fs;
}

std::string mkfs_refusal(const std::string &type, const std::string &features, uint64_t bytes)
{
    const char *tmp = getenv("TMPDIR");
    std::string probe = std::string(tmp && *tmp ? tmp : "/tmp") + "/vztsim-mkfs-probe.XXXXXX";
    int fd = mkstemp(probe.data());
    // When no probe file can be made, no refusal can be learned, and "" is returned as if mkfs
    // would succeed.
    if (fd < 0)
        return "";
    close(fd);
    const bool sized = make_sized_file(probe, bytes);
    tool_result asked;
    if (sized && type == "reiserfs")
        asked = run_tool({"mkreiserfs", "-q", "-f", probe});
    else if (sized)
        asked = run_tool({"mke2fs", "-n", "-q", "-F", "-t", type, "-O", features, probe,
                          std::to_string(bytes / 1024) + "k"});
    unlink(probe.c_str());
    // A probe that could not be sized is also treated as no refusal.
    if (!sized || asked.status == 0)
        return "";
    std::string said = trimmed(asked.output);
    // mkreiserfs names itself and its version first even when quiet.
    if (type == "reiserfs")
        said = said.substr(said.rfind('\n') + 1);
    // Newlines become spaces so that the reason fits on one line.
    std::replace(said.begin(), said.end(), '\n', ' ');
    return said;
}

std::string fsck_command(const std::string &type)
{
    return type == "reiserfs" ? "reiserfsck --check" : "e2fsck -fn";
}

std::string fsck_problems(const std::string &type, const std::string &image)
{
    if (type == "reiserfs") {
        tool_result checked = run_tool({"reiserfsck", "--check", "--yes", "--quiet", image});
        if (checked.status == 0)
            return "";
        // The finding line comes first, so the reason leads before reiserfsck's full output.
        return "reiserfsck --check " + describe_exit(checked) + ": " +
               reiserfsck_finding(checked.output) + "\n" + trimmed(checked.output);
    }
    tool_result checked = run_tool({"e2fsck", "-fn", image});
    if (checked.status == 0)
        return "";
    return "e2fsck -fn " + describe_exit(checked) + ": " + trimmed(checked.output);
}

vzt::check::tree_report restore_and_compare(const std::string &image, const std::string &into,
                                            const std::string &tree, std::string &problem)
{
    std::error_code ec;
    // An existing directory leaves ec clear, so a second restore into the same place can go on.
    fs::create_directory(into, ec);
    if (ec) {
        problem = "cannot make " + into + ": " + ec.message();
        return {};
    }
    tool_result restored = run_tool({"debugfs", "-R", "rdump / " + into, image});
    if (restored.status != 0) {
        problem = "debugfs " + describe_exit(restored) + ": " + trimmed(restored.output);
        return {};
    }
    // lost+found is excluded because mke2fs adds it and the tree lacks it.
    vzt::check::tree_report report = vzt::check::compare_trees(tree, into, {"lost+found"});
    if (!report.ok)
        problem = report.difference;
    return report;
}

} // namespace vztsim
