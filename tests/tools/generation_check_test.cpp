// The check that CI builds one version of every group of kernel versions: where each form of
// version test cuts, the groups between the cuts, the list's mistakes, and the program run on a
// copy of this tree with one version test more.
//
// The version tests below are written with @N@ for the kernel version 2.6.N, so that this file
// holds none of its own for the check of the tree to find.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "generation_check.h"

namespace
{

namespace fs = std::filesystem;
namespace gen = vzt::generations;

std::string with_versions(const std::string &text)
{
    // Only digits between the at signs are replaced, so "@19@" becomes "KERNEL_VERSION(2, 6, 19)"
    // and any other text stays as it is.
    static const std::regex placeholder("@([0-9]+)@");
    return std::regex_replace(text, placeholder, "KERNEL_VERSION(2, 6, $1)");
}

// The sublevels at which the tests of one file's text cut 2.6.
std::vector<long> cuts_in(const std::string &name, const std::string &text)
{
    gen::scan s;
    gen::scan_text(name, with_versions(text), s);
    // The scan must report no errors, so only forms that it reads cleanly are counted.
    EXPECT_EQ(s.errors, std::vector<std::string>{});
    std::vector<long> at;
    for (const gen::cut &c : s.cuts)
        at.push_back(c.at - 0x020600);
    return at;
}

// The file name decides whether the text is read as C or CMake, and cuts lists the expected
// sublevels in the order they appear.
struct form {
    std::string file, text;
    std::vector<long> cuts;
};

TEST(GenerationCheck, EachFormOfVersionTestCutsWhereItsAnswerChanges)
{
    // A cut falls at the first sublevel where the test's answer changes: ">= 19" flips between 18
    // and 19 and gives 19, "> 19" flips between 19 and 20 and gives 20, and "==" or "!=" flips at
    // both edges.
    const std::vector<form> forms = {
        {"a.h", "#if LINUX_VERSION_CODE >= @19@", {19}},
        {"a.h", "#if LINUX_VERSION_CODE < @19@", {19}},
        {"a.h", "#if LINUX_VERSION_CODE > @19@", {20}},
        {"a.h", "#if LINUX_VERSION_CODE <= @19@", {20}},
        {"a.h", "#if LINUX_VERSION_CODE == @19@", {19, 20}},
        {"a.h", "#if LINUX_VERSION_CODE != @19@", {19, 20}},
        {"a.cpp", "#if @19@ <= LINUX_VERSION_CODE", {19}},
        {"a.cpp", "#if @19@ > LINUX_VERSION_CODE", {19}},
        {"a.cpp", "#if @19@ >= LINUX_VERSION_CODE", {20}},
        {"a.cpp", "#if @19@ < LINUX_VERSION_CODE", {20}},
        {"a.cpp", "#if (LINUX_VERSION_CODE>=@19@)", {19}},
        {"a.cpp", "#if LINUX_VERSION_CODE >=\n    @19@", {19}},
        {"a.cpp",
         "#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,"
         "19)",
         {19}},
        {"a.cpp", "int every = LINUX_VERSION_CODE < @24@ ? 3 : 0;", {24}},
        {"a.cpp", "#if LINUX_VERSION_CODE >= @18@\n#elif LINUX_VERSION_CODE >= @11@", {18, 11}},
        {"a.h.in", "#if LINUX_VERSION_CODE < @25@", {25}},
        {"CMakeLists.txt", "if(KERNEL_SUBLEVEL LESS 19)", {19}},
        {"CMakeLists.txt", "if(KERNEL_SUBLEVEL GREATER 19)", {20}},
        {"CMakeLists.txt", "if(${KERNEL_SUBLEVEL} LESS_EQUAL 19)", {20}},
        {"CMakeLists.txt", "if(KERNEL_SUBLEVEL GREATER_EQUAL 19)", {19}},
        {"CMakeLists.txt", "if(KERNEL_SUBLEVEL EQUAL 19)", {19, 20}},
        {"CMakeLists.txt", "if(19 GREATER KERNEL_SUBLEVEL)", {19}},
        {"x.cmake", "if(KERNEL_VERSION VERSION_LESS 2.6.19)", {19}},
        {"x.cmake", "if(\"${KERNEL_VERSION}\" VERSION_GREATER \"2.6.19\")", {20}},
        {"CMakeLists.txt", "if(KERNEL_SUBLEVEL LESS 10 OR KERNEL_SUBLEVEL GREATER 26)", {10, 27}},
        // Not version tests of their kind: a CMake variable in C, a C version test in CMake.
        {"a.cpp", "if(KERNEL_SUBLEVEL LESS 19)", {}},
        {"CMakeLists.txt", "# LINUX_VERSION_CODE >= @19@", {}},
        {"a.cpp", "#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, @KERNEL_SUBLEVEL@)", {}},
    };
    for (const form &f : forms) {
        SCOPED_TRACE(f.file + ": " + f.text);
        EXPECT_EQ(cuts_in(f.file, f.text), f.cuts);
    }
}

TEST(GenerationCheck, AVersionTestIsPlacedAtItsFileAndLine)
{
    gen::scan s;
    gen::scan_text("kernel/x.h", with_versions("#pragma once\n\n  #if LINUX_VERSION_CODE < @22@\n"),
                   s);
    ASSERT_EQ(s.cuts.size(), 1u);
    EXPECT_EQ(s.cuts[0].place, "kernel/x.h:3");
    // The recorded line is the text with its leading blanks removed.
    EXPECT_EQ(s.cuts[0].line, with_versions("#if LINUX_VERSION_CODE < @22@"));
}

TEST(GenerationCheck, AVersionOutsideAComparisonIsAnErrorAtItsPlace)
{
    const std::vector<std::string> unreadable = {
        "#define FIRST_WITHOUT_QUEUE_T @25@",
        "x = LINUX_VERSION_CODE << @19@;",
        "x = @19@ >> 8;",
        "x = p->@19@;",
        "// from @19@ on",
    };
    for (const std::string &text : unreadable) {
        SCOPED_TRACE(text);
        gen::scan s;
        gen::scan_text("a.h", "\n" + with_versions(text), s);
        EXPECT_TRUE(s.cuts.empty());
        ASSERT_EQ(s.errors.size(), 1u);
        EXPECT_EQ(s.errors[0].rfind("a.h:2: ", 0), 0u) << s.errors[0];
    }
}

gen::cut cut_at(int sublevel)
{
    // Builds a cut at 2.6.sublevel whose place is "f.h:" followed by the sublevel, which lets
    // expected failure texts name it.
    return {0x020600 + sublevel, "f.h:" + std::to_string(sublevel), "test"};
}

std::vector<std::string> names(const std::vector<gen::group> &groups)
{
    std::vector<std::string> out;
    for (const gen::group &g : groups)
        out.push_back(gen::group_name(g));
    return out;
}

TEST(GenerationCheck, GroupsLieBetweenConsecutiveCutsWithin10To26)
{
    // With no cuts the whole range 2.6.10 to 2.6.26 is one group.
    EXPECT_EQ(names(gen::groups_of({})), std::vector<std::string>{"2.6.10 to 2.6.26"});

    std::vector<gen::cut> cuts;
    // A duplicate 24, cuts at the range's edges 10 and 27, and the out-of-range 9, 2.4 and 3.0 add
    // no boundaries; the boundaries left are 11, 16, 17, 18, 20, 22, 23, 24 and 25.
    for (int at : {24, 11, 16, 17, 18, 20, 22, 23, 24, 25, 10, 27, 9})
        cuts.push_back(cut_at(at));
    cuts.push_back({0x020400, "f.h:1", "2.4"});
    cuts.push_back({0x030000, "f.h:1", "3.0"});
    EXPECT_EQ(names(gen::groups_of(cuts)),
              (std::vector<std::string>{"2.6.10", "2.6.11 to 2.6.15", "2.6.16", "2.6.17",
                                        "2.6.18 to 2.6.19", "2.6.20 to 2.6.21", "2.6.22", "2.6.23",
                                        "2.6.24", "2.6.25 to 2.6.26"}));
}

bool any_has(const std::vector<std::string> &failures, const std::string &part)
{
    return std::any_of(failures.begin(), failures.end(),
                       [&](const std::string &f) { return f.find(part) != std::string::npos; });
}

struct list_case {
    std::string list;
    std::vector<std::string> failures; // a part of each failure, in the order they come
};

TEST(GenerationCheck, AListFailsForEachGroupItMissesAndEachVersionItWastes)
{
    gen::scan tree;
    // Cuts at 11, 16 and 19 split the range into the four groups named below.
    for (int at : {11, 16, 19})
        tree.cuts.push_back(cut_at(at));
    // Groups: 10, 11-15, 16-18, 19-26.
    const std::vector<list_case> cases = {
        {"2.6.10\n2.6.11\n2.6.16\n2.6.19\n", {}},
        {"# the main build first\n2.6.24 # default\n\n  2.6.15\n2.6.18\t\n2.6.10\n", {}},
        {"2.6.24 plain\n2.6.15\taddress\n2.6.18 thread # sanitizers\n2.6.10 i386\n", {}},
        {"2.6.10\n2.6.11\n2.6.16\n",
         {"no version in ci builds the group 2.6.19 to 2.6.26, which these version tests set "
          "apart:\n  f.h:19: test"}},
        {"2.6.10\n2.6.16\n2.6.19\n",
         {"builds the group 2.6.11 to 2.6.15, which these version tests set apart:\n  f.h:11: "
          "test\n  f.h:16: test"}},
        {"2.6.11\n2.6.16\n2.6.19\n", {"builds the group 2.6.10, which"}},
        {"2.6.10\n2.6.11\n2.6.16\n2.6.19\n2.6.27\n2.6.9\n",
         {"ci:5: 2.6.27 is outside the kernels the driver is built for", "ci:6: 2.6.9 is outside"}},
        {"2.6.10\n2.6.11\n2.6.16\n2.6.19\n2.6.12\n2.6.11\n",
         {"ci:5: 2.6.12 builds the group 2.6.11 to 2.6.15, which 2.6.11 (line 2) builds already",
          "ci:6: 2.6.11 builds the group 2.6.11 to 2.6.15, which 2.6.11 (line 2)"}},
        {"2.6.10\n2.6.11\n2.6.16\n2.6.19\n2.6\n2.6.x\nlinux-2.6.20\n2.6.21 plain i386\n",
         {"ci:5: \"2.6\" is not a kernel version", "ci:6: \"2.6.x\" is not",
          "ci:7: \"linux-2.6.20\" is not", "ci:8: \"2.6.21 plain i386\" is not"}},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.list);
        // The list's name "ci" appears in the failures as the place of each of its lines.
        gen::verdict v = gen::check(tree, gen::parse_ci_list("ci", c.list), "ci");
        ASSERT_EQ(v.failures.size(), c.failures.size()) << ::testing::PrintToString(v.failures);
        for (size_t i = 0; i < c.failures.size(); i++)
            EXPECT_NE(v.failures[i].find(c.failures[i]), std::string::npos) << v.failures[i];
        // Groups are returned only when the check passes: four groups for a good list and none
        // when anything fails.
        EXPECT_EQ(v.groups.size(), c.failures.empty() ? 4u : 0u);
    }
}

TEST(GenerationCheck, ErrorsOfTheScanFailTheCheck)
{
    gen::scan tree;
    // A version outside a comparison is a scan error, and it fails the check even though "2.6.10"
    // alone would already fail for missing groups.
    gen::scan_text("a.h", with_versions("#define X @19@"), tree);
    gen::verdict v = gen::check(tree, gen::parse_ci_list("ci", "2.6.10"), "ci");
    EXPECT_TRUE(any_has(v.failures, "a.h:1: ")) << ::testing::PrintToString(v.failures);
}

class GenerationCheckProgram : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and the test name keep concurrent runs and different tests out of each
        // other's directories.
        tmp_ = fs::temp_directory_path() /
               ("generation-check-test-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
    }
    void TearDown() override { fs::remove_all(tmp_); }

    void write(const fs::path &relative, const std::string &text)
    {
        fs::create_directories((tmp_ / relative).parent_path());
        std::ofstream(tmp_ / relative) << text;
    }

    // Copies this project's sources (no build trees, nothing hidden) into the test's directory.
    void copy_sources()
    {
        for (const auto &entry : fs::directory_iterator(VZT_SOURCE_DIR)) {
            std::string name = entry.path().filename().string();
            // Hidden entries and top-level directories holding a CMakeCache.txt are skipped, which
            // keeps build trees out of the copy.
            if (name.front() == '.' || fs::exists(entry.path() / "CMakeCache.txt"))
                continue;
            fs::copy(entry.path(), tmp_ / name, fs::copy_options::recursive);
        }
    }

    struct result {
        int status = -1;
        std::string output;
    };
    result run_check(const fs::path &root, const fs::path &list)
    {
        // The paths are single-quoted for the shell, and standard error is merged so that the
        // failure text reaches the output.
        std::string command = std::string("'") + GENERATION_CHECK_PATH + "' '" + root.string() +
                              "' '" + list.string() + "' 2>&1";
        result r;
        FILE *out = popen(command.c_str(), "r");
        if (!out) {
            ADD_FAILURE() << "cannot run " << command;
            return r;
        }
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), out)) > 0;)
            r.output.append(buf, n);
        int status = pclose(out);
        // A run ended by a signal instead of an exit gives status -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    fs::path tmp_;
};

TEST_F(GenerationCheckProgram, AVersionTestNoCiBuildCoversFailsNamingItsGroupAndPlace)
{
    const fs::path ci_list = fs::path(VZT_SOURCE_DIR) / "scripts" / "ci-generations";
    copy_sources();
    // The unchanged copy must pass first, so the later failure comes only from the added file.
    result before = run_check(tmp_, ci_list);
    EXPECT_EQ(before.status, 0) << before.output;

    // The expected message names the group 2.6.19 alone, so the copied tree must already cut at
    // 2.6.20, and the project's list has no 2.6.19.
    write("backupdriver/new_form.h",
          with_versions("#pragma once\n#if LINUX_VERSION_CODE >= @19@\n#endif\n"));
    result after = run_check(tmp_, ci_list);
    EXPECT_EQ(after.status, 1) << after.output;
    EXPECT_NE(after.output.find("no version in ci-generations builds the group 2.6.19, which "
                                "these version tests set apart:\n  backupdriver/new_form.h:2: "),
              std::string::npos)
        << after.output;
}

TEST_F(GenerationCheckProgram, BuildTreesAndHiddenDirectoriesAreNotScanned)
{
    // 2.6.24 builds the single group of a tree with no cuts; the tests placed in the build tree
    // and in .git would split that group if they were scanned.
    write("ci", "2.6.24\n");
    write("build/CMakeCache.txt", "");
    write("build/include/linux/version.h", with_versions("#if LINUX_VERSION_CODE >= @19@\n"));
    write(".git/x.h", with_versions("#if LINUX_VERSION_CODE >= @19@\n"));
    result r = run_check(tmp_, tmp_ / "ci");
    EXPECT_EQ(r.status, 0) << r.output;

    // An ordinary nested directory is scanned, and its cut at 19 leaves a group that 2.6.24 does
    // not build, so the check exits with 1.
    write("kernel/src/deep/x.cpp", with_versions("#if LINUX_VERSION_CODE >= @19@\n"));
    r = run_check(tmp_, tmp_ / "ci");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("kernel/src/deep/x.cpp:1: "), std::string::npos) << r.output;
}

} // namespace
