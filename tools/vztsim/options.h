#pragma once

// vztsim's command line: every option, its limits, and the text of --help.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vztsim
{

struct options {
    std::string module;      // the driver's module file
    std::string keep;        // --keep DIR; empty: a temporary directory, removed at the end
    std::string fs = "ext4"; // the filesystem made on sda1
    std::optional<std::string> features; // mke2fs -O list, on top of the type's defaults
    // The session's mode: 0 a snapshot, 1 a snapshot whose changes are also recorded.
    unsigned mode = 0;
    // Big enough that the writes queue more copies than the copy thread's batch (800 chunks), so
    // that the default run sends chunks to the backing file and reads them back from it.
    unsigned partition_mb = 96;
    unsigned fill_percent = 50; // of the partition, in files
    unsigned writers = 4;
    unsigned writes = 2000; // per writer
    uint32_t seed = 1;
    bool log = false;
    // Test hook: the chunk to corrupt on the origin right after the start, or -1.
    long long corrupt_chunk = -1;
    // Test hooks of a tracked session, 0 when unset: the change record (counted from 1) the
    // reader drops, and the allocation of a change record (counted from 1 after the start) the
    // driver is made to fail.
    uint64_t drop_record = 0;
    uint64_t fail_record_allocation = 0;
};

// Whether the filesystem is one mke2fs makes (ext2, ext3, ext4) rather than mkreiserfs.
bool is_ext(const std::string &fs);

enum class parse_outcome { run, help, refused };

// Reads argv and the test hooks' environment variables. refused: `error` says which option and
// what it accepts.
parse_outcome parse_options(int argc, char **argv, options &opt, std::string &error);

void print_usage(FILE *out);

// The mke2fs features --features may turn on (each may also be turned off with ^), every one
// judged right by the run's checks.
const std::vector<std::string> &offered_features();

// A feature mke2fs knows that --features refuses to turn on, and why.
struct refused_feature {
    std::string name;
    std::string why;
};
const std::vector<refused_feature> &refused_features();

// The mke2fs -O list a run uses: the one given, or none (mke2fs's defaults).
std::string mkfs_features(const options &opt);

// How the filesystem mke2fs made (`made`: its features as dumpe2fs lists them, separated by
// blanks) differs from the -O list `asked`: "uninit_bg not made", "has_journal made though
// ^has_journal was asked", each such item joined by "; "; "" when it is as asked. mke2fs drops some
// features without a word (uninit_bg beside metadata_csum), and a run must not pass without one
// it was asked to judge.
std::string features_not_made(const std::string &asked, const std::string &made);

// The environment variables of the test hooks.
inline constexpr const char *corrupt_chunk_variable = "VZTSIM_CORRUPT_CHUNK";
inline constexpr const char *drop_record_variable = "VZTSIM_DROP_RECORD";
inline constexpr const char *fail_record_variable = "VZTSIM_FAIL_RECORD_ALLOCATION";

} // namespace vztsim
