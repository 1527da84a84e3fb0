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
#include "progress.h"
#include "support/scratch_dir.h"
#include "write_stamp.h"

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
        {{"--fs", "reiserfs3"}, "--fs"},
        {{"--mode", "2"}, "--mode"},
        {{"--mode", "-1"}, "--mode"},
        {{"--mode", "01x"}, "--mode"},
        {{"--fs", "reiserfs", "--fill", "50"}, "--fill"},
        {{"--fill", "10", "--fs", "reiserfs"}, "--fill"},
        {{"--fs", "reiserfs", "--features", "extent"}, "--features"},
        {{"--fs", "reiserfs", "--partition-mb", "32"}, "--partition-mb: mkreiserfs refuses"},
        {{"--features", "has journal"}, "--features"},
        {{"--keep", (tmp_ / "given").string()}, "--keep"},
        {{"--module", ""}, "--module"},
        {{"--module", (tmp_ / "missing.ko.so").string()}, "No such file or directory"},
        {{"--bogus"}, "--bogus"},
        {{"extra"}, "extra"},
        {{"--writers", "2", "--seed"}, "--seed"},
        {{"--writers=0"}, "--writers: \"0\""},
        {{"--writers="}, "--writers: \"\""},
        {{"--mode=2"}, "--mode: \"2\""},
        {{"--keep=" + (tmp_ / "given").string()}, "--keep"},
        {{"--log=yes"}, "--log: takes no value"},
        {{"--help=no"}, "--help: takes no value"},
        {{"--bogus=1"}, "unknown option \"--bogus\""},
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

struct bad_hook {
    std::string variable, value;
    std::vector<std::string> args;
    std::string says; // after "vztsim: VARIABLE: "
};

TEST_F(vztsim_test, TheTestHooksAreCheckedLikeOptions)
{
    std::vector<bad_hook> cases;
    for (const char *value : {"x", "-1", "1024", ""})
        cases.push_back({"VZTSIM_CORRUPT_CHUNK", value, {"--partition-mb", "64"}, "\""});
    for (const char *variable : {"VZTSIM_DROP_RECORD", "VZTSIM_FAIL_RECORD_ALLOCATION"}) {
        for (const char *value : {"x", "0", "-1", "", "2147483648"})
            cases.push_back({variable, value, {"--mode", "1"}, "\""});
        cases.push_back({variable, "5", {}, "needs --mode 1"});
        cases.push_back({variable, "5", {"--mode", "0"}, "needs --mode 1"});
    }
    for (const bad_hook &c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value + " " + ::testing::PrintToString(c.args));
        run_result r = run(c.args, {{c.variable, c.value}});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err.rfind("vztsim: " + c.variable + ": " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(left_behind().empty());
    }
}

TEST_F(vztsim_test, HelpDocumentsEveryOptionAndTheTestHook)
{
    run_result r = run({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    for (const char *option :
         {"--writers N", "--writes N", "--partition-mb N", "--fs TYPE", "reiserfs",
          "--features LIST", "--fill PERCENT", "--mode N", "--seed N", "--keep DIR",
          "--module PATH", "--log", "--help", "VZTSIM_CORRUPT_CHUNK=N", "VZTSIM_DROP_RECORD=N",
          "VZTSIM_FAIL_RECORD_ALLOCATION=N"})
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
               "frozen image check inside the driver: image matches (chunks: origin %zu, memory "
               "%zu, backing file %zu)",
               &origin, &memory, &file);
        sscanf(line.c_str(),
               "  frozen image chunks by where the driver held them at the check after the writes "
               "(not the backup's reads): origin %zu, memory %zu, backing file %zu",
               &summary_origin, &summary_memory, &summary_file);
        for (const char *when : {"during the writes", "from the writes' start"})
            sscanf(line.c_str(),
                   ("the image read through /dev/vzt1 " + std::string(when) + ": %zu pass").c_str(),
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
    EXPECT_NE(r.out.find(", 0 errors or warnings, 1 known diagnostic line of"), std::string::npos)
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

struct corruption_case {
    std::string fs;
    std::vector<std::string> args;
    std::string chunk;
    std::string verdict_holds; // the filesystem's own check
};

TEST_F(vztsim_test, ACorruptedChunkFailsTheVerdictNamingTheChunk)
{
    const std::vector<corruption_case> cases = {
        // Chunk 100 of a 16 MiB filesystem filled to 80% holds file data.
        {"ext4", with(small, {"--fill", "80"}), "100", "files restored from the image: file "},
        // Chunk 1 of a reiserfs holds its super block.
        {"reiserfs", small_reiserfs, "1", "reiserfsck --check exited with status "},
    };
    for (const corruption_case &c : cases) {
        SCOPED_TRACE(c.fs);
        run_result r = run(c.args, {{"VZTSIM_CORRUPT_CHUNK", c.chunk}});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.out.find("test hook: chunk " + c.chunk + " of sda1 corrupted"),
                  std::string::npos)
            << r.out << r.err;
        std::string verdict = r.last_line();
        EXPECT_EQ(verdict.rfind("FAIL: ", 0), 0u) << verdict;
        EXPECT_NE(verdict.find("frozen image chunk " + c.chunk + " "), std::string::npos)
            << verdict;
        EXPECT_NE(verdict.find("(chunk " + c.chunk + ")"), std::string::npos)
            << "the reads through /dev/vzt1: " << verdict;
        EXPECT_NE(verdict.find(c.verdict_holds), std::string::npos) << verdict;
        EXPECT_NE(r.out.find("(partial: the check stopped at its first difference, in chunk " +
                             c.chunk + ")\n"),
                  std::string::npos)
            << "the summary's chunk counts are the check's up to its first difference: " << r.out;
        EXPECT_TRUE(left_behind().empty());
    }
}

// A tracked session: a reader of its own takes the change records while the writes go on, each
// write has its record, and the frozen image with the recorded ranges is sda1 after the writes.
TEST_F(vztsim_test, ATrackedRunRecordsEveryWriteWhileTheWritesGoOn)
{
    run_result r = run(with(small, {"--mode", "1"}));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.last_line(), "PASS");
    unsigned long long records = 0, commands = 0, during = 0, summary_records = 0;
    double rate = 0;
    char tracking[16] = "";
    for (const std::string &line : r.out_lines()) {
        sscanf(line.c_str(),
               "change records: %llu taken in %llu records commands (%llu while the writes ran)",
               &records, &commands, &during);
        sscanf(line.c_str(),
               "  change records: %llu in %*f s of writes, %lf records/s; tracking %15s",
               &summary_records, &rate, tracking);
    }
    EXPECT_GE(records, 600u) << "each of the 600 writes has a record: " << r.out;
    EXPECT_GT(during, 0u) << "the reader takes records while the writes go on";
    EXPECT_LE(during, records);
    EXPECT_GE(commands, 2u);
    EXPECT_EQ(summary_records, records);
    EXPECT_GT(rate, 0);
    EXPECT_EQ(std::string(tracking), "stayed");
    for (const char *line :
         {"tracking 1 in every reply\n", "\neach write has its change record: every sector",
          "\nincremental image: the frozen image with the recorded ranges (",
          "\ne2fsck -fn of vzt1.img: clean\n", " all equal to their originals\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_TRUE(left_behind().empty());
}

struct lost_record {
    std::string how;
    std::vector<std::string> args;
    std::map<std::string, std::string> hook;
    std::vector<std::string> verdict_holds;
    bool tracking_kept; // the records command still reports tracking 1
    bool names_write;   // sda1 holds there what one of the writes wrote, not the hook's bytes
};

// The write a verdict says sda1 holds at the first byte the incremental image lacks.
struct named_write {
    unsigned long long byte = 0, sector = 0;
    unsigned writer = 0, write = 0;
    bool found = false;
};

named_write incremental_difference_named(const std::string &verdict)
{
    named_write w;
    const std::string label = "the frozen image with the recorded ranges differs from sda1 after "
                              "the writes at byte ";
    size_t at = verdict.find(label);
    unsigned long long chunk = 0;
    w.found = at != std::string::npos &&
              sscanf(verdict.c_str() + at + label.size(),
                     "%llu of sda1 (chunk %llu; sda1 holds the data of writer %u, write %u, sector "
                     "%llu there)",
                     &w.byte, &chunk, &w.writer, &w.write, &w.sector) == 5;
    return w;
}

// A record the driver cannot make, and a change that bypasses the driver, each fail a tracked run,
// saying which byte lacks its record and, where a write put it there, which write; only the first
// loses tracking.
TEST_F(vztsim_test, ARecordTheDriverCannotMakeOrAChangeBehindItFailsTheRun)
{
    const std::vector<lost_record> cases = {
        {"the driver cannot allocate one",
         with(small, {"--mode", "1"}),
         {{"VZTSIM_FAIL_RECORD_ALLOCATION", "100"}},
         {"change tracking was lost: the records command reported tracking 0 in ",
          "the frozen image with the recorded ranges differs from sda1 after the writes at byte "},
         false,
         true},
        // Few writes: chunk 100 is one no write touches, so its change has no record.
        {"a change behind the driver",
         {"--partition-mb", "16", "--writers", "2", "--writes", "50", "--fill", "80", "--mode",
          "1"},
         {{"VZTSIM_CORRUPT_CHUNK", "100"}},
         {"the frozen image with the recorded ranges differs from sda1 after the writes at byte "
          "6553600 of sda1 (chunk 100): 128 changed sectors that no record names"},
         true,
         false},
    };
    for (const lost_record &c : cases) {
        SCOPED_TRACE(c.how);
        run_result r = run(c.args, c.hook);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        const std::string verdict = r.last_line();
        EXPECT_EQ(verdict.rfind("FAIL: ", 0), 0u) << verdict;
        for (const std::string &part : c.verdict_holds)
            EXPECT_NE(verdict.find(part), std::string::npos) << part << " in " << verdict;
        EXPECT_EQ(r.out.find("tracking 1 in every reply\n") != std::string::npos, c.tracking_kept)
            << r.out;
        EXPECT_EQ(verdict.find("tracking") == std::string::npos, c.tracking_kept) << verdict;
        const named_write named = incremental_difference_named(verdict);
        EXPECT_EQ(named.found, c.names_write) << verdict;
        if (named.found) {
            EXPECT_EQ(named.sector, named.byte / 512) << "the write's data is where it wrote it";
            EXPECT_TRUE(named.writer >= 1 && named.writer <= 2) << verdict;
            EXPECT_TRUE(named.write >= 1 && named.write <= 300) << verdict;
        }
        EXPECT_TRUE(left_behind().empty());
    }
}

// A record the reader loses fails the run though tracking stayed whole and other records may
// cover its sectors: the first sector it named, and every sector of it, is named by one record
// fewer than writes wrote it.
TEST_F(vztsim_test, ADroppedRecordFailsTheRunNamingItsSectors)
{
    run_result r = run(with(small, {"--mode", "1"}), {{"VZTSIM_DROP_RECORD", "300"}});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    unsigned long long first = 0, last = 0;
    for (const std::string &line : r.out_lines())
        sscanf(line.c_str(),
               "test hook: change record 300 (sectors %llu to %llu of sda1) dropped by the reader",
               &first, &last);
    ASSERT_GT(last, 0u) << r.out;
    const std::string verdict = r.last_line();
    // Each sector a write wrote says which write it was, and where it went: sda1 holds there the
    // data of the last write to that sector.
    EXPECT_NE(verdict.find("FAIL: sector " + std::to_string(first) + " of sda1 (chunk " +
                           std::to_string(first * 512 / 65536) +
                           "; sda1 holds the data of writer "),
              std::string::npos)
        << verdict;
    EXPECT_NE(verdict.find(", sector " + std::to_string(first) + " there) was written "),
              std::string::npos)
        << verdict;
    const unsigned long long sectors = last - first + 1;
    EXPECT_NE(verdict.find(sectors == 1 ? "(1 sector differs so)"
                                        : "(" + std::to_string(sectors) + " sectors differ so)"),
              std::string::npos)
        << verdict;
    EXPECT_NE(r.out.find("tracking 1 in every reply\n"), std::string::npos) << r.out;
    EXPECT_EQ(verdict.find("tracking"), std::string::npos) << verdict;
    EXPECT_TRUE(left_behind().empty());
}

// reiserfs as mkreiserfs makes it: judged by its own bitmaps, every write copied (writes to its
// free blocks too), and reiserfsck --check of the backup's image clean.
TEST_F(vztsim_test, AReiserfsRunPassesJudgedByItsBitmapsAndReiserfsck)
{
    run_result r = run(small_reiserfs);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.last_line(), "PASS");
    unsigned block_size = 0;
    unsigned long long free_blocks = 0, blocks = 0, to_free = 0, writes = 0, copied = 0,
                       touched = 0, summary_copies = 0;
    for (const std::string &line : r.out_lines()) {
        sscanf(line.c_str(),
               "sda1: reiserfs, %u-byte blocks (format 3.6 with standard journal); %llu of %llu "
               "blocks free, as its bitmaps say",
               &block_size, &free_blocks, &blocks);
        sscanf(line.c_str(),
               "allocation awareness: reiserfs: every write is copied; %llu of %llu writes "
               "touched only blocks free at the start",
               &to_free, &writes);
        sscanf(line.c_str(), "chunks copied: %llu of %*u (the writes touched %llu)", &copied,
               &touched);
        sscanf(line.c_str(),
               "  copies: %llu chunks; 0 of 600 writes not copied because their blocks were free",
               &summary_copies);
    }
    ASSERT_EQ(block_size, 4096u) << r.out;
    EXPECT_EQ(blocks, 40u * 256) << "the whole 40 MiB partition";
    EXPECT_GT(free_blocks, 0u);
    EXPECT_LT(free_blocks, blocks) << "its journal, bitmaps and tree are allocated";
    EXPECT_EQ(writes, 600u);
    EXPECT_GT(to_free, 0u) << "some writes touch only free blocks, and are copied all the same";
    EXPECT_GT(copied, 0u);
    EXPECT_EQ(copied, touched) << "every chunk a write touched";
    EXPECT_EQ(summary_copies, copied);
    EXPECT_NE(r.out.find("\nreiserfsck --check of vzt1.img: clean\n"), std::string::npos);
    EXPECT_EQ(r.out.find("e2fsck"), std::string::npos);
    EXPECT_EQ(r.out.find("files restored"), std::string::npos) << "mkreiserfs makes no files";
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

struct status_case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string says; // the line on standard error, after "vztsim: ", or the verdict's start
};

// One rule: 2 for a run that cannot be made as asked (the place to work, a test hook that could
// not take effect, a feature mke2fs left out), told on standard error with no verdict; 1 for a
// FAIL verdict. Bad options and hook values are in the tables above.
TEST_F(vztsim_test, ExitStatusIsTwoForARunThatCannotBeMadeAndOneForAFailVerdict)
{
    std::ofstream(tmp_ / "given") << "a file, not a directory";
    const std::vector<status_case> cases = {
        {"--keep under a file",
         {"--keep", (tmp_ / "given" / "sub").string()},
         {},
         2,
         "--keep: cannot make " + (tmp_ / "given" / "sub").string() + ": "},
        {"a TMPDIR that does not exist",
         small,
         {{"TMPDIR", (tmp_ / "missing").string()}},
         2,
         "TMPDIR: cannot make a work directory in " + (tmp_ / "missing").string() +
             ": No such file or directory"},
        // An empty 16 MiB ext4: chunk 200 (12.5 MiB in) holds no allocated block.
        {"a hook chunk with nothing to corrupt",
         with(small, {"--fill", "0"}),
         {{"VZTSIM_CORRUPT_CHUNK", "200"}},
         2,
         "VZTSIM_CORRUPT_CHUNK: chunk 200 of sda1 holds no block the filesystem allocated"},
        {"a record past the writes' records",
         with(small, {"--mode", "1"}),
         {{"VZTSIM_DROP_RECORD", "601"}},
         2,
         "VZTSIM_DROP_RECORD: \"601\" is not a whole number from 1 to 600 (the run makes 600 "
         "writes, each with its change record)"},
        {"an allocation past the writes' records",
         {"--writers", "1", "--writes", "1", "--mode", "1"},
         {{"VZTSIM_FAIL_RECORD_ALLOCATION", "2"}},
         2,
         "VZTSIM_FAIL_RECORD_ALLOCATION: \"2\" is not a whole number from 1 to 1 (the run makes 1 "
         "write, each with its change record)"},
        // mke2fs drops uninit_bg beside ext4's default metadata_csum without a word.
        {"a feature mke2fs did not make",
         with(small, {"--features", "uninit_bg"}),
         {},
         2,
         "--features: mke2fs did not make ext4 as \"uninit_bg\" asks: uninit_bg not made "
         "(dumpe2fs lists: "},
        {"a FAIL verdict",
         with(small, {"--mode", "1"}),
         {{"VZTSIM_DROP_RECORD", "600"}},
         1,
         "FAIL: "},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = run(c.args, c.env);
        EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
        const std::string verdict = r.last_line();
        if (c.status == 2) {
            EXPECT_EQ(r.err.rfind("vztsim: " + c.says, 0), 0u) << r.err;
            EXPECT_TRUE(verdict.rfind("FAIL", 0) != 0 && verdict != "PASS")
                << "a refused run has no verdict: " << verdict;
        } else {
            EXPECT_EQ(verdict.rfind(c.says, 0), 0u) << verdict;
        }
        EXPECT_TRUE(left_behind().empty());
    }
}

// What mke2fs made against the -O list asked: each name on, each ^name off.
TEST(vztsim_features, WhatMke2fsDidNotMakeAsAskedIsNamed)
{
    const std::string made = "has_journal ext_attr extent 64bit flex_bg metadata_csum";
    EXPECT_EQ(vztsim::features_not_made("extent,^uninit_bg,64bit", made), "");
    EXPECT_EQ(vztsim::features_not_made("", made), "");
    EXPECT_EQ(vztsim::features_not_made("uninit_bg", made), "uninit_bg not made");
    EXPECT_EQ(vztsim::features_not_made("ext_attr,^has_journal,^64bit,meta_bg", made),
              "has_journal made though ^has_journal was asked; 64bit made though ^64bit was "
              "asked; meta_bg not made");
    EXPECT_EQ(vztsim::features_not_made("extent,,bit", made), "bit not made")
        << "a name is a whole word of the listing";
}

// --option=value is --option value; the value may be empty where the option takes one.
TEST(vztsim_options, AValueAfterEqualsIsTheOptionsValue)
{
    std::vector<std::string> args = {"vztsim", "--writers=3", "--writes",  "7",       "--seed=42",
                                     "--log",  "--features=", "--fs=ext3", "--mode=1"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    vztsim::options opt;
    std::string error;
    ASSERT_EQ(vztsim::parse_options(static_cast<int>(argv.size()), argv.data(), opt, error),
              vztsim::parse_outcome::run)
        << error;
    EXPECT_EQ(opt.writers, 3u);
    EXPECT_EQ(opt.writes, 7u);
    EXPECT_EQ(opt.seed, 42u);
    EXPECT_TRUE(opt.log);
    ASSERT_TRUE(opt.features.has_value());
    EXPECT_EQ(*opt.features, "") << "--features= asks for mke2fs's defaults";
    EXPECT_EQ(opt.fs, "ext3");
    EXPECT_EQ(opt.mode, 1u);
}

// Every sector a write writes names the writer, the write and the sector it went to, and reads
// back as such; a sector no write made names nothing.
TEST(vztsim_stamps, EachWrittenSectorNamesItsWrite)
{
    std::vector<uint8_t> buf(3 * 512);
    vztsim::stamp_write(buf.data(), 1000, 3, 4, 17);
    for (uint64_t s = 0; s < 3; s++) {
        const std::optional<vztsim::sector_stamp> stamp = vztsim::read_stamp(&buf[s * 512]);
        ASSERT_TRUE(stamp.has_value()) << "sector " << s;
        EXPECT_EQ(stamp->writer, 4u);
        EXPECT_EQ(stamp->write, 17u);
        EXPECT_EQ(stamp->sector, 1000 + s);
    }
    EXPECT_EQ(vztsim::written_by(&buf[512]), "writer 4, write 17, sector 1001");
    EXPECT_EQ(vztsim::holding_write("sda1", &buf[1024]),
              "sda1 holds the data of writer 4, write 17, sector 1002 there");
    std::vector<uint8_t> other(512);
    vztsim::stamp_write(other.data(), 1001, 1, 4, 18);
    EXPECT_NE(std::vector<uint8_t>(buf.begin() + 512, buf.begin() + 1024), other)
        << "two writes of one sector write different bytes";
    std::vector<uint8_t> plain(512, 'A');
    EXPECT_EQ(vztsim::written_by(plain.data()), "");
    EXPECT_EQ(vztsim::holding_write("sda1", plain.data()), "");
}

// A run whose one read pass outlasts its one write says so, and counts of one are singular.
TEST_F(vztsim_test, APassThatOutlastsTheWritesIsSaidToAndOneIsSingular)
{
    run_result r = run({"--partition-mb", "16", "--writers", "1", "--writes", "1"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.last_line(), "PASS");
    for (const char *line :
         {"\nwriting: 1 writer x 1 write on sda1 ", "\n  origin: 1 write in ",
          "\n  copies: 1 chunk; 0 of 1 write not copied", ", outlasting the writes by ",
          " in one pass that began with the writes and outlasted them by "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in " << r.out;
    EXPECT_EQ(r.out.find(" MB/s during the writes"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/dev/vzt1 during the writes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the image read through /dev/vzt1 from the writes' start: 1 pass,"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(left_behind().empty());
}

} // namespace
