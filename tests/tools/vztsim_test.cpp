// vztsim run as a user runs it: bad options are refused before anything happens, the last line
// is the verdict, a corrupted chunk is found and named, and no way out of a run leaves its
// directory behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "options.h"
#include "support/scratch_dir.h"

#include "vztsim_run.h"

namespace
{

// A tmpfs of `mib` MiB in the test's directory for vztsim to work in, so that it runs out of
// space; unmounted when it goes. Mounting needs root: `why_not` says why there is none.
class small_tmpfs
{
  public:
    small_tmpfs(const fs::path &where, unsigned mib) : path_(where)
    {
        fs::create_directories(path_);
        std::string options = "size=" + std::to_string(mib) + "m,mode=0700";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            why_not = std::string("a tmpfs cannot be mounted here: ") + strerror(errno);
    }
    ~small_tmpfs()
    {
        if (why_not.empty()) {
            EXPECT_EQ(::umount(path_.c_str()), 0) << strerror(errno);
        }
        fs::remove(path_);
    }
    small_tmpfs(const small_tmpfs &) = delete;
    small_tmpfs &operator=(const small_tmpfs &) = delete;

    const fs::path &path() const { return path_; }
    bool empty() const { return fs::is_empty(path_); }

    std::string why_not;

  private:
    fs::path path_;
};

struct bad_option {
    std::vector<std::string> args;
    std::string names; // the option the error must name
};

TEST_F(vztsim_test, EachBadOptionIsRefusedWithStatus2NamingIt)
{
    fs::create_directories(tmp_ / "given");
    std::ofstream(tmp_ / "given" / "something") << "x";
    const std::vector<bad_option> cases = {
        {{"--writers", "0"}, "--writers"},
        {{"--writers", "-1"}, "--writers"},
        {{"--writers", "3x"}, "--writers"},
        {{"--writers", "65"}, "--writers"},
        {{"--writers", ""}, "--writers"},
        {{"--writers"}, "--writers"},
        {{"--writes", "-5"}, "--writes"},
        {{"--writes", "0"}, "--writes"},
        {{"--writes", "1e3"}, "--writes"},
        {{"--writes", "99999999999999999999"}, "--writes"},
        {{"--partition-mb", "8"}, "--partition-mb"},
        {{"--partition-mb", "2048"}, "--partition-mb"},
        {{"--partition-mb", " 64"}, "--partition-mb"},
        {{"--fill", "81"}, "--fill"},
        {{"--fill", "+5"}, "--fill"},
        {{"--seed", "x"}, "--seed"},
        {{"--seed", "-1"}, "--seed"},
        {{"--seed", "4294967296"}, "--seed"},
        {{"--fs", "xfs"}, "--fs"},
        {{"--features", "has journal"}, "--features"},
        {{"--keep", (tmp_ / "given").string()}, "--keep"},
        {{"--module", ""}, "--module"},
        {{"--module", (tmp_ / "missing.ko.so").string()}, "No such file or directory"},
        {{"--bogus"}, "--bogus"},
        {{"extra"}, "extra"},
        {{"--writers", "2", "--seed"}, "--seed"},
    };
    for (const bad_option &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        run_result r = run(c.args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err.rfind("vztsim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing runs before the options are checked";
        EXPECT_TRUE(left_behind().empty());
    }
}

TEST_F(vztsim_test, TheTestHookIsCheckedLikeAnOption)
{
    for (const char *value : {"x", "-1", "1024", ""}) {
        SCOPED_TRACE(value);
        run_result r = run({"--partition-mb", "64"}, {{"VZTSIM_CORRUPT_CHUNK", value}});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find("vztsim: VZTSIM_CORRUPT_CHUNK"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(vztsim_test, HelpDocumentsEveryOptionAndTheTestHook)
{
    run_result r = run({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    for (const char *option : {"--writers N", "--writes N", "--partition-mb N", "--fs TYPE",
                               "--features LIST", "--fill PERCENT", "--seed N", "--keep DIR",
                               "--module PATH", "--log", "--help", "VZTSIM_CORRUPT_CHUNK=N"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(vztsim_test, ANormalRunPassesWithNoErrorInTheKernelLogAndSkipsWritesToFreeBlocks)
{
    run_result r = run(with(small, {"--log"}));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.last_line(), "PASS");
    bool in_log = false;
    size_t log_lines = 0;
    unsigned long long not_copied = 0, writes = 0, chunks = 0;
    for (const std::string &line : r.out_lines()) {
        if (line.rfind("kernel log: ", 0) == 0) {
            in_log = true;
            EXPECT_NE(line.find(", 0 errors or warnings, 0 known diagnostic lines"),
                      std::string::npos)
                << line;
        } else if (in_log && line.rfind("  ", 0) == 0) {
            log_lines++;
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        } else
            in_log = false;
        sscanf(line.c_str(), "allocation awareness: %llu of %llu writes were not copied",
               &not_copied, &writes);
        sscanf(line.c_str(), "chunks copied: %llu", &chunks);
    }
    EXPECT_GT(log_lines, 3u) << "the whole kernel log is printed";
    EXPECT_EQ(writes, 600u);
    EXPECT_GT(not_copied, 0u) << "some writes land on free blocks only";
    EXPECT_LT(not_copied, writes);
    EXPECT_GT(chunks, 0u);
    EXPECT_NE(r.out.find("e2fsck -fn of vzt1.img: clean"), std::string::npos);
    EXPECT_NE(r.out.find("all equal to their originals"), std::string::npos);
    EXPECT_TRUE(left_behind().empty());
}

// The default run queues more copies than the copy thread's batch: chunks reach the backing
// file, and the reads through /dev/vzt1 during and after the writes, and the check inside the
// driver, find them there as frozen.
TEST_F(vztsim_test, TheDefaultRunSendsCopiesToTheBackingFileAndReadsThemBack)
{
    run_result r = run({});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.last_line(), "PASS");
    size_t origin = 0, memory = 0, file = 0, passes = 0;
    size_t summary_origin = 0, summary_memory = 0, summary_file = 0, after_passes = 0;
    double backing_mib = 0;
    char unit[8] = "";
    for (const std::string &line : r.out_lines()) {
        sscanf(line.c_str(),
               "frozen image check inside the driver: image matches (origin %zu, memory %zu, "
               "backing file %zu chunks)",
               &origin, &memory, &file);
        sscanf(line.c_str(),
               "  frozen image served from: origin %zu, memory %zu, backing file %zu chunks",
               &summary_origin, &summary_memory, &summary_file);
        sscanf(line.c_str(), "the image read through /dev/vzt1 during the writes: %zu pass",
               &passes);
        sscanf(line.c_str(), "the image read through /dev/vzt1 after the writes: %zu pass",
               &after_passes);
        if (line.rfind("session stopped; backing file ", 0) == 0)
            sscanf(line.substr(line.find(": ") + 2).c_str(), "%lf %7s", &backing_mib, unit);
    }
    EXPECT_GT(file, 0u) << r.out;
    EXPECT_EQ(origin + memory + file, 96u * 16) << "every chunk of the 96 MiB partition";
    EXPECT_EQ(summary_file, file);
    EXPECT_EQ(summary_memory, memory);
    EXPECT_EQ(summary_origin, origin);
    EXPECT_GE(passes, 1u) << r.out;
    EXPECT_EQ(after_passes, 1u) << r.out;
    EXPECT_EQ(std::string(unit), "MiB");
    // The size is printed to a tenth of a MiB: 802 chunks (50.125 MiB) print as 50.1.
    EXPECT_GE(backing_mib + 0.05, file * 0.0625)
        << "the backing file holds the chunks written to it";
    EXPECT_TRUE(left_behind().empty());
}

// A feature vztsim cannot judge, or a list mke2fs would refuse, is refused at once with the
// reason, before anything is made.
TEST_F(vztsim_test, FeaturesItCannotJudgeOrMke2fsRefusesAreRefusedAtOnce)
{
    struct refusal {
        std::vector<std::string> args;
        std::string why;
    };
    std::vector<refusal> cases = {
        {{"--features", "meta_bg"}, "mke2fs refuses \"meta_bg\" for ext4: "},
        {{"--fs", "ext2", "--features", "bigalloc"}, "mke2fs refuses \"bigalloc\" for ext2: "},
        {{"--features", "has_journal,nosuchfeature"}, "\"nosuchfeature\" is no feature"},
    };
    for (const vztsim::refused_feature &f : vztsim::refused_features())
        cases.push_back({{"--features", "extent," + f.name}, f.name + " is not offered: " + f.why});
    for (const refusal &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        run_result r = run(with(small, c.args));
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err.rfind("vztsim: --features: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing is made before the features are judged";
        EXPECT_TRUE(left_behind().empty());
    }
    run_result off = run(with(small, {"--features", "^inline_data,^quota"}));
    EXPECT_EQ(off.last_line(), "PASS") << "turning a refused feature off is no harm: " << off.err;
}

// meta_bg makes the driver print its fixed line on every descriptor block it reads: a healthy
// run that shows it as known.
TEST_F(vztsim_test, MetaBgRunPassesAndShowsTheDriversKnownLine)
{
    run_result r = run(with(small, {"--features", "meta_bg,^resize_inode"}));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.last_line(), "PASS");
    const std::string known = "known diagnostic lines, printed by the driver's design, not "
                              "faults:\n  <3>vzt: ERROR: This ext code has not been test! (";
    EXPECT_NE(r.out.find(known), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 0 errors or warnings, 1 known diagnostic lines"), std::string::npos)
        << r.out;
    EXPECT_TRUE(left_behind().empty());
}

// The freeze times are shown to the digits the kernel clock resolves, and the step is named.
// The decimals of the figure after `label` in `line`, past an "under ", as "004" of "0.004 s";
// "" when no "0.", "1." ... figure with decimals follows.
std::string decimals_after(const std::string &line, const std::string &label)
{
    size_t at = line.find(label);
    if (at == std::string::npos)
        return "";
    at += label.size();
    if (line.compare(at, 6, "under ") == 0)
        at += 6;
    size_t point = line.find_first_not_of("0123456789", at);
    if (point == at || point == std::string::npos || line[point] != '.')
        return "";
    size_t end = line.find_first_not_of("0123456789", point + 1);
    if (end == std::string::npos || line.compare(end, 2, " s") != 0)
        return "";
    return line.substr(point + 1, end - point - 1);
}

TEST_F(vztsim_test, FreezeTimesAreShownToTheClocksPrecision)
{
    run_result r = run(small);
    EXPECT_EQ(r.last_line(), "PASS") << r.out << r.err;
    std::string started;
    for (const std::string &line : r.out_lines())
        if (line.rfind("session vzt1 started: freeze took ", 0) == 0)
            started = line;
    ASSERT_NE(started, "") << r.out;
    const std::string freeze = decimals_after(started, "freeze took ");
    const std::string frozen = decimals_after(started, ", frozen ");
    const std::string step = decimals_after(started, "(the kernel clock advances in steps of ");
    ASSERT_NE(step, "") << started;
    EXPECT_EQ(freeze.size(), step.size()) << started;
    EXPECT_EQ(frozen.size(), step.size()) << started;
    EXPECT_NE(step.find_first_not_of('0'), std::string::npos) << "a step of 0: " << started;
    EXPECT_NE(step.back(), '0') << "more digits than the step has: " << started;
    EXPECT_EQ(started.back(), ')') << started;
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(vztsim_test, ACorruptedChunkFailsTheVerdictNamingTheChunk)
{
    // Chunk 100 of a 16 MiB filesystem filled to 80% holds file data.
    run_result r = run(with(small, {"--fill", "80"}), {{"VZTSIM_CORRUPT_CHUNK", "100"}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("test hook: chunk 100 of sda1 corrupted"), std::string::npos)
        << r.out << r.err;
    std::string verdict = r.last_line();
    EXPECT_EQ(verdict.rfind("FAIL: ", 0), 0u) << verdict;
    EXPECT_NE(verdict.find("frozen image chunk 100 "), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("(chunk 100)"), std::string::npos)
        << "the reads through /dev/vzt1: " << verdict;
    EXPECT_NE(verdict.find("files restored from the image: file "), std::string::npos) << verdict;
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(vztsim_test, KeepKeepsTheImagesAndSaysWhere)
{
    fs::path keep = tmp_ / "given";
    run_result r = run(with(small, {"--keep", keep.string()}));
    EXPECT_EQ(r.last_line(), "PASS") << r.out << r.err;
    for (const char *name : {"disk.img", "sda1.cow_vzt1", "vzt1.img"}) {
        EXPECT_TRUE(fs::exists(keep / name)) << name;
        EXPECT_NE(fs::status(keep / name).permissions() & fs::perms::owner_read, fs::perms::none)
            << name << " is kept for its owner to read";
        EXPECT_NE(r.out.find("    " + (keep / name).string() + " ("), std::string::npos) << name;
    }
    EXPECT_FALSE(fs::exists(keep / "files"));
    EXPECT_FALSE(fs::exists(keep / "restored"));
    EXPECT_TRUE(left_behind().empty()) << "no temporary directory besides";
}

struct load_failure {
    std::string module;
    int error;
};

TEST_F(vztsim_test, AFailedRunSaysWhyInWordsAndRemovesItsDirectory)
{
    std::ofstream(tmp_ / "not-a-module") << "text";
    const std::vector<load_failure> cases = {
        {(tmp_ / "not-a-module").string(), ENOEXEC},
    };
    for (const load_failure &c : cases) {
        SCOPED_TRACE(c.module);
        run_result r = run(with(small, {"--module", c.module}));
        EXPECT_EQ(r.exit_status, 1);
        std::string why = "cannot load the driver " + c.module + ": " + strerror(c.error);
        EXPECT_NE(r.err.find("vztsim: " + why), std::string::npos) << r.err;
        EXPECT_EQ(r.last_line(), "FAIL: " + why);
        std::vector<std::string> left = left_behind();
        left.erase(std::remove(left.begin(), left.end(), "not-a-module"), left.end());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

struct full_case {
    const char *when;
    unsigned tmpfs_mib;
    std::string verdict_begins; // after "FAIL: "
    std::vector<std::string> verdict_holds;
};

// A filesystem under $TMPDIR that fills up fails the run with the host's reason, and the run
// leaves nothing behind: the disk image's writes end with I/O errors, as a failing disk's do, and
// a file that cannot be made says why.
TEST_F(vztsim_test, AFullFilesystemFailsTheRunWithTheHostsReasonAndLeavesNothing)
{
    const fs::path where = tmp_ / "full";
    const std::vector<full_case> cases = {
        {"while the disk is written",
         20,
         "the disk image refused a transfer: write of ",
         {"disk.img: No space left on device", "of sda1 failed: Input/output error",
          "<3>end_request: I/O error, dev sda, sector "}},
        {"while the files are made",
         2,
         "cannot write " + where.string() + "/vztsim.",
         {": No space left on device"}},
    };
    for (const full_case &c : cases) {
        SCOPED_TRACE(c.when);
        small_tmpfs full(where, c.tmpfs_mib);
        if (!full.why_not.empty())
            GTEST_SKIP() << full.why_not;
        run_result r = run(small, {{"TMPDIR", full.path().string()}});
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        const std::string verdict = r.last_line();
        EXPECT_EQ(verdict.rfind("FAIL: " + c.verdict_begins, 0), 0u) << verdict;
        for (const std::string &part : c.verdict_holds)
            EXPECT_NE(verdict.find(part), std::string::npos) << part << " in " << verdict;
        EXPECT_TRUE(full.empty()) << "the work directory is removed";
    }
}

struct interrupt_case {
    int signal;
    std::string name;
    std::string at; // the line of output after which it comes
};

TEST_F(vztsim_test, AnInterruptRemovesTheDirectoryAndEndsWithTheVerdict)
{
    const std::vector<interrupt_case> cases = {
        {SIGINT, "SIGINT", "writing:"},
        {SIGTERM, "SIGTERM", "writing:"},
        {SIGHUP, "SIGHUP", "writing:"},
        {SIGINT, "SIGINT", "making "},
    };
    for (const interrupt_case &c : cases) {
        SCOPED_TRACE(c.name + " after " + c.at);
        bool sent = false;
        run_result r =
            run({"--partition-mb", "16", "--writers", "2", "--writes", "1000000", "--fill", "80"},
                {}, [&](const std::string &line, pid_t pid) {
                    if (!sent && line.rfind(c.at, 0) == 0) {
                        kill(pid, c.signal);
                        sent = true;
                    }
                });
        ASSERT_TRUE(sent) << r.out << r.err;
        EXPECT_EQ(r.exit_status, 128 + c.signal);
        EXPECT_EQ(r.last_line(), "FAIL: interrupted by " + c.name);
        EXPECT_NE(r.err.find("vztsim: interrupted by " + c.name + "; removed " + tmp_.string()),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(left_behind(), std::vector<std::string>{}) << r.err;
    }
}

} // namespace
