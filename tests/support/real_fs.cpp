#include "real_fs.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace vzt::test::realfs
{

namespace fs = std::filesystem;

std::string tool(const std::string &name)
{
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
        if (fs::exists(std::string(dir) + name))
            return dir + name;
    return name;
}

run_result run(const std::string &command, bool with_stderr)
{
    run_result r;
    FILE *p = popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void write_random_file(const fs::path &path, uint64_t size, uint64_t seed)
{
    fs::create_directories(path.parent_path());
    std::mt19937_64 rng(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> words(8192);
    for (uint64_t done = 0; done < size;) {
        for (auto &w : words)
            w = rng();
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

std::set<std::string> entries(const fs::path &root)
{
    std::set<std::string> out;
    if (!fs::exists(root))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (rel == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        out.insert(rel + (it->is_directory() ? "/" : ""));
    }
    return out;
}

bool same_bytes(const fs::path &a, const fs::path &b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 16), by(1 << 16);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount())
            return false;
        if (x.gcount() == 0)
            return true;
        if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin()))
            return false;
    }
}

uint64_t number_after(const std::string &text, const std::string &label)
{
    size_t at = text.find(label);
    if (at == std::string::npos)
        return 0;
    return std::stoull(text.substr(at + label.size()));
}

// "a-b, c, d-e" into the ranges it names.
std::vector<std::pair<uint64_t, uint64_t>> ranges(const std::string &list)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    static const std::regex range(R"((\d+)(?:-(\d+))?)");
    for (std::sregex_iterator it(list.begin(), list.end(), range), end; it != end; ++it) {
        uint64_t first = std::stoull((*it)[1]);
        uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
        out.emplace_back(first, last);
    }
    return out;
}

void mark(std::vector<bool> &map, uint64_t first, uint64_t last, bool value)
{
    for (uint64_t b = first; b <= last && b < map.size(); ++b)
        map[b] = value;
}

} // namespace

std::string compare_trees(const fs::path &expected, const fs::path &actual)
{
    std::set<std::string> want = entries(expected), got = entries(actual);
    for (const std::string &e : want)
        if (!got.count(e))
            return "missing: " + e;
    for (const std::string &e : got)
        if (!want.count(e))
            return "unexpected: " + e;
    for (const std::string &e : want)
        if (e.back() != '/' && !same_bytes(expected / e, actual / e))
            return "differs: " + e;
    return "";
}

ext_info ext_describe(const std::string &image)
{
    ext_info info;
    run_result r = run(tool("dumpe2fs") + " " + image, false);
    if (r.status != 0) {
        info.error = r.out;
        return info;
    }
    info.block_size = static_cast<uint32_t>(number_after(r.out, "\nBlock size:"));
    info.blocks = number_after(r.out, "\nBlock count:");
    info.free_blocks = number_after(r.out, "\nFree blocks:");
    info.blocks_per_group = static_cast<uint32_t>(number_after(r.out, "\nBlocks per group:"));
    if (!info.block_size || !info.blocks) {
        info.error = "no block size or count in:\n" + r.out;
        return info;
    }
    info.allocated.assign(info.blocks, true);
    std::istringstream lines(r.out);
    static const std::regex bitmap(R"(^\s+Block bitmap at (\d+))");
    static const std::regex free_list(R"(^\s+Free blocks: (.*)$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, bitmap))
            info.block_bitmaps.push_back(std::stoull(m[1]));
        else if (std::regex_search(line, m, free_list))
            for (auto [first, last] : ranges(m[1]))
                mark(info.allocated, first, last, false);
    }
    return info;
}

std::vector<uint64_t> ext_file_blocks(const std::string &image, const std::string &path)
{
    run_result r = run(tool("debugfs") + " -R 'blocks " + path + "' " + image, false);
    std::vector<uint64_t> blocks;
    std::istringstream in(r.out);
    for (uint64_t b; in >> b;)
        blocks.push_back(b);
    return blocks;
}

reiser_info reiser_describe(const std::string &image)
{
    reiser_info info;
    run_result r = run(tool("debugreiserfs") + " -m " + image, false);
    if (r.status != 0) {
        info.error = r.out;
        return info;
    }
    info.block_size = static_cast<uint32_t>(number_after(r.out, "\nBlocksize:"));
    info.blocks = number_after(r.out, "\nCount of blocks on the device:");
    if (!info.block_size || !info.blocks) {
        info.error = "no block size or count in:\n" + r.out;
        return info;
    }
    info.allocated.assign(info.blocks, false);
    std::istringstream lines(r.out);
    static const std::regex group(R"(^#\d+: block (\d+):(.*)$)");
    static const std::regex busy(R"(Busy ?\((\d+)-(\d+)\))");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, m, group))
            continue;
        info.bitmaps.push_back(std::stoull(m[1]));
        std::string rest = m[2];
        for (std::sregex_iterator it(rest.begin(), rest.end(), busy), end; it != end; ++it)
            mark(info.allocated, std::stoull((*it)[1]), std::stoull((*it)[2]), true);
    }
    return info;
}

std::vector<uint8_t> read_file(const std::string &path, uint64_t offset, size_t len)
{
    std::vector<uint8_t> out(len);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void write_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint64_t file_size(const std::string &path) { return fs::file_size(path); }

void make_disk_image(const std::string &disk, uint64_t sectors, const std::string &fs_image,
                     uint64_t start, uint64_t seed)
{
    write_random_file(disk, sectors * 512, seed);
    std::ifstream in(fs_image, std::ios::binary);
    std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(start * 512));
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        out.write(buf.data(), in.gcount());
    }
}

std::vector<uint64_t> changed_blocks(const std::string &a, const std::string &b, uint32_t block_size)
{
    std::vector<uint64_t> out;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(block_size), by(block_size);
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
