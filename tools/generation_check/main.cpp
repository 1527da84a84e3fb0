// generation_check <source tree> <CI's list of generations>: fails (status 1), saying why, when
// a group of kernel versions that the tree's version tests set apart has no version in the list,
// or the list names a version outside 2.6.10 to 2.6.26 or two versions of one group.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "generation_check.h"

namespace gen = vzt::generations;

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: generation_check <source tree> <list of CI's generations>\n";
        return 2;
    }
    std::filesystem::path root = argv[1], list_file = argv[2];
    std::ifstream in(list_file);
    if (!std::filesystem::is_directory(root) || !in) {
        std::cerr << "generation_check: cannot read " << (in ? root : list_file) << "\n";
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string list_name = list_file.filename().string();

    gen::verdict v =
        gen::check(gen::scan_tree(root), gen::parse_ci_list(list_name, text), list_name);
    for (const std::string &failure : v.failures)
        std::cout << "generation_check: " << failure << "\n";
    if (!v.failures.empty())
        return 1;
    std::cout << "generation_check: every group of kernel versions has one build in CI\n";
    for (const std::string &g : v.groups)
        std::cout << "  " << g << "\n";
    return 0;
}
