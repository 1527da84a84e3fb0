#pragma once

// Which kernel generations CI must build. The driver and the platform pick the form of each
// interface with version tests; every test cuts 2.6.10 to 2.6.26 at some version, and the
// versions between two consecutive cuts share every form: a group. A form is compiled only if
// CI builds a version of its group, so the check wants exactly one version of every group in
// CI's list of generations, and says which version test made a group that has none.
#include <filesystem>
#include <string>
#include <vector>

namespace vzt::generations
{

constexpr int first_sublevel = 10; // the oldest kernel the driver is built for, 2.6.10
constexpr int last_sublevel = 26;  // and the newest, 2.6.26

// A version test: versions from `at` on take the other side of it. `at` is a version code
// (2.6.19 is 0x020613), so that tests of versions outside 2.6 keep their place in the order.
struct cut {
    long at = 0;
    std::string place; // file:line of the test
    std::string line;  // that line, trimmed
};

struct scan {
    std::vector<cut> cuts;
    std::vector<std::string> errors; // uses of a version the check cannot read as a test
};

// The version tests in one file's text: comparisons of LINUX_VERSION_CODE with KERNEL_VERSION
// in C and C++, of KERNEL_SUBLEVEL or KERNEL_VERSION in CMake files (CMakeLists.txt, *.cmake).
// `name` is the file as places show it.
void scan_text(const std::string &name, const std::string &text, scan &into);
// Every C, C++ and CMake file under root, but hidden directories and build trees (a directory
// holding a CMakeCache.txt).
scan scan_tree(const std::filesystem::path &root);

// The versions 2.6.first to 2.6.last.
struct group {
    int first = 0, last = 0;
};
std::vector<group> groups_of(const std::vector<cut> &cuts);
std::string group_name(const group &g);

// A list of the generations CI builds: one "2.6.N" a line, which may name after it the build
// that uses it (plain, say); '#' starts a comment.
struct ci_version {
    int sublevel = 0;
    int line = 0;
};
struct ci_list {
    std::vector<ci_version> versions;
    std::vector<std::string> errors; // lines that name no version
};
ci_list parse_ci_list(const std::string &name, const std::string &text);

struct verdict {
    std::vector<std::string> failures;
    std::vector<std::string> groups; // each group and the version that builds it, when none fails
};
// Fails for each group no version of the list builds (naming the version tests at its bounds),
// each version outside 2.6.10 to 2.6.26, each second version of a group, and each error of the
// scan or the list.
verdict check(const scan &tree, const ci_list &list, const std::string &list_name);

} // namespace vzt::generations
