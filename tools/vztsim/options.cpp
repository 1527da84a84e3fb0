/*
 * Turns vztsim's command line and its test-hook environment variables into an options value,
 * refusing with an error message anything out of range or mis-combined, and prints the usage text.
 * parse_options walks argv against a table that maps each option taking a value to a phrase for
 * errors and a setter that checks and stores it. After the loop it checks combinations, then the
 * hooks, because the hooks' bounds depend on the partition size, writer and write counts and mode
 * set by the options. The feature-list helpers also compare a requested mke2fs list with the
 * features a filesystem was made with.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <type_traits>

#include "progress.h"

namespace vztsim
{

namespace
{

// Inclusive bounds for a number; text() words them for error and help messages.
struct range {
    uint64_t min, max;
    std::string text() const
    {
        return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    }
};

// Bounds of each numbered option. print_usage prints the same constants, so the help text follows
// any change made here.
constexpr range writers_range{1, 64};
constexpr range writes_range{1, 1000000};
constexpr range partition_range{16, 1024};
constexpr range fill_range{0, 80};
constexpr range seed_range{0, UINT32_MAX};
constexpr range mode_range{0, 1};
constexpr range hook_count_range{1, INT32_MAX};

// Digits only: no sign, no blanks, no suffix.
bool whole_number(const std::string &text, range r, uint64_t &out)
{
    // At most 19 digits keeps strtoull below 2^64, so it cannot overflow. The limit counts leading
    // zeros, which are otherwise accepted ("007" is 7).
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return out >= r.min && out <= r.max;
}

// Empty, or mke2fs feature names, each maybe after ^, separated by commas.
bool feature_list(const std::string &text)
{
    // Checks characters only. Malformed items such as "a^b" or a lone "^" get past this, and
    // features_refused then rejects them as unknown names.
    return text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_^,") == std::string::npos;
}

// One name of a feature list: a feature to turn on, or with ^ off.
struct feature_item {
    std::string name;
    bool off;
};

// Splits on commas, dropping empty items, and strips one leading ^ as the off mark. For example,
// "^mmp,,extent" gives {mmp, off} and {extent, on}. An empty list loops once with begin 0 and
// yields nothing.
std::vector<feature_item> feature_items(const std::string &list)
{
    std::vector<feature_item> items;
    size_t begin = 0;
    while (begin <= list.size()) {
        // find gives npos when no comma is left; min turns that into the end of the text, so the
        // last item is taken.
        size_t end = std::min(list.find(',', begin), list.size());
        std::string item = list.substr(begin, end - begin);
        begin = end + 1;
        if (!item.empty())
            items.push_back({item.substr(item[0] == '^' ? 1 : 0), item[0] == '^'});
    }
    return items;
}

// Why the feature list cannot be judged, or "": each name, with or without ^, is one vztsim
// offers, and none it refuses is turned on.
std::string features_refused(const std::string &list)
{
    // Only the first problem found is reported. A refused name is accepted when turned off
    // ("^quota"), but a name not in either list is refused whether or not it has ^.
    for (const feature_item &item : feature_items(list)) {
        const std::string &name = item.name;
        const auto &refused = refused_features();
        auto r = std::find_if(refused.begin(), refused.end(),
                              [&](const refused_feature &f) { return f.name == name; });
        if (r != refused.end()) {
            if (item.off)
                continue;
            return name + " is not offered: " + r->why;
        }
        const auto &offered = offered_features();
        if (std::find(offered.begin(), offered.end(), name) == offered.end())
            return "\"" + name + "\" is no feature vztsim offers (--help lists them)";
    }
    return "";
}

// A directory --keep may fill: one that does not exist yet, or an empty one.
bool keepable(const std::string &dir)
{
    // An error while checking existence, or on an existing path, counts as not keepable. Only a
    // clean "does not exist" result lets --keep create the directory.
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec))
        return !ec;
    return std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec);
}

// A count from 1 in a test hook's variable, which only a tracked session has: 0 when unset. Each
// write makes a change record of its own, so a count past the run's writes could never take effect.
bool tracking_hook(const char *variable, const options &opt, uint64_t &out, std::string &error)
{
    // Bounds run from 1 to the run's write count, capped at hook_count_range.max. With 4 writers
    // of 2000 writes, 1 to 8000 pass, and "8001" or "0" is refused with a note that the run makes
    // 8000 writes. This reads opt.writers and opt.writes, so it must run after the argv loop. A
    // bad value is reported before a wrong mode.
    out = 0;
    const char *value = getenv(variable);
    if (!value)
        return true;
    const uint64_t writes = static_cast<uint64_t>(opt.writers) * opt.writes;
    const range counts{1, std::min(hook_count_range.max, writes)};
    if (!whole_number(value, counts, out)) {
        error = std::string(variable) + ": \"" + value + "\" is not " + counts.text() +
                (counts.max == writes ? " (the run makes " + counted(writes, "write") +
                                            ", each with its change record)"
                                      : "");
        return false;
    }
    if (opt.mode != 1) {
        error = std::string(variable) + ": needs --mode 1 (a session that records changes)";
        return false;
    }
    return true;
}

// Why the options given cannot go together, or "".
std::string combination_refused(const options &opt, const std::vector<std::string> &given)
{
    // given holds only the options named on the command line, so defaults never trip these checks.
    // Running after the loop makes the result independent of the order of --fs and --features.
    auto was_given = [&](const char *name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (is_ext(opt.fs))
        return "";
    if (was_given("--features"))
        return "--features: mke2fs features apply to ext2, ext3 and ext4; mkreiserfs makes " +
               opt.fs + " with its defaults";
    if (was_given("--fill"))
        return "--fill: mkreiserfs makes an empty " + opt.fs +
               " (no tool fills one from a tree of files), so --fill applies to ext2, ext3 "
               "and ext4 only";
    return "";
}

} // namespace

bool is_ext(const std::string &fs)
{
    return fs == "ext2" || fs == "ext3" || fs == "ext4";
}

const std::vector<std::string> &offered_features()
{
    // This order is the order print_usage lists them in. features_refused accepts only these
    // names, on or off.
    static const std::vector<std::string> names = {
        "has_journal",   "ext_attr",      "resize_inode", "dir_index",     "filetype",
        "sparse_super",  "sparse_super2", "large_file",   "huge_file",     "uninit_bg",
        "dir_nlink",     "extra_isize",   "extent",       "flex_bg",       "64bit",
        "mmp",           "meta_bg",       "bigalloc",     "metadata_csum", "metadata_csum_seed",
        "encrypt",       "casefold",      "ea_inode",     "large_dir",     "orphan_file",
        "stable_inodes", "verity",        "fast_commit",  "project",
    };
    return names;
}

const std::vector<refused_feature> &refused_features()
{
    // Each reason is printed under the usage text. These names may still be given with ^ to turn
    // them off.
    static const std::vector<refused_feature> features = {
        {"inline_data", "debugfs's rdump writes an inline-data file of under 60 bytes as 60 "
                        "bytes, so the files restored from the image cannot be compared with their "
                        "originals"},
        {"quota", "e2fsck -fn finds the filesystem mke2fs -d makes with quota inconsistent "
                  "before anything writes to it"},
        {"journal_dev", "it makes an external journal device, not a filesystem"},
    };
    return features;
}

std::string mkfs_features(const options &opt)
{
    // An unset list and an empty --features list both give an empty string here.
    if (opt.features)
        return *opt.features;
    return "";
}

std::string features_not_made(const std::string &asked, const std::string &made)
{
    // Padding made with spaces makes " name " match only whole names, so metadata_csum is not
    // found inside metadata_csum_seed. For example, asked "^has_journal,extent" and made
    // "has_journal dir_index" gives "has_journal made though ^has_journal was asked; extent not
    // made". An empty result means every named feature came out as asked.
    const std::string listed = " " + made + " ";
    std::string differences;
    for (const auto &[name, off] : feature_items(asked)) {
        const bool present = listed.find(" " + name + " ") != std::string::npos;
        // A name is as asked when it is present and was turned on, or absent and was turned off.
        if (present == !off)
            continue;
        differences += (differences.empty() ? "" : "; ") +
                       (off ? name + " made though ^" + name + " was asked" : name + " not made");
    }
    return differences;
}

void print_usage(FILE *out)
{
    // The %llu pairs follow the options' order in the text (writers, writes, partition, fill,
    // mode, seed), then the three hook names fill the %s slots. An option added to the text needs
    // its pair at the matching place.
    fprintf(
        out,
        "usage: vztsim [OPTION]...\n"
        "Runs the snapshot driver end to end on the simulated kernel: loads it, makes a disk\n"
        "whose first partition (sda1) holds a real filesystem, starts a snapshot session,\n"
        "writes to sda1 from several threads while a backup reads the frozen image through\n"
        "/dev/vzt1, checks that image, stops the session and unloads the driver.\n"
        "The last line printed is the verdict: PASS, or FAIL: what differed (a run refused\n"
        "with status 2 prints none).\n"
        "Each option's value may follow it as the next argument or after = (--writers=2).\n"
        "\n"
        "  --writers N        concurrent writer threads on sda1, %llu to %llu (4)\n"
        "  --writes N         writes per writer, %llu to %llu (2000); each writes 512 bytes to\n"
        "                     128 KiB at a random place of sda1 (files, metadata and free\n"
        "                     space alike); each 512-byte sector it writes begins with a\n"
        "                     header naming its writer, the write and the sector of sda1 it\n"
        "                     was written to (writers and writes counted from 1), the rest\n"
        "                     following from those, so that a FAIL line that finds a write's\n"
        "                     data in a wrong place names it (writer W, write N, sector S)\n"
        "  --partition-mb N   size of each of the disk's two partitions in MiB, %llu to %llu (96)\n"
        "  --fs TYPE          filesystem made on sda1 (ext4): ext2, ext3 or ext4, made by mke2fs\n"
        "                     with Debian's defaults for the type from generated files; or\n"
        "                     reiserfs, made empty by mkreiserfs with its defaults (no tool\n"
        "                     fills a reiserfs from a tree of files), whose journal takes 32 MiB\n"
        "                     of the partition (a partition mkreiserfs refuses is refused)\n"
        "  --features LIST    mke2fs -O feature list applied on top of those defaults (none:\n"
        "                     the layout mke2fs makes by default); the features offered are\n"
        "                     listed below; a list mke2fs would refuse is refused, and so is\n"
        "                     one it makes without a feature named or with one turned off\n"
        "                     (uninit_bg beside ext4's metadata_csum; ext2, ext3 and ext4\n"
        "                     only)\n"
        "  --fill PERCENT     how much of sda1 the generated files fill, %llu to %llu (50; ext2,\n"
        "                     ext3 and ext4 only)\n"
        "  --mode N           the session's mode, %llu or %llu (0): 0 a snapshot; 1 a snapshot\n"
        "                     that also records every write to sda1 (change tracking): a\n"
        "                     reader takes the change records while the writes go on, and\n"
        "                     the checks prove them whole: each write has its record, the\n"
        "                     frozen image with every recorded range, read from sda1 after\n"
        "                     the writes, is sda1 after the writes, and the records command\n"
        "                     reports tracking 1 throughout\n"
        "  --seed N           seed of the files and of the writes, %llu to %llu (1)\n"
        "  --keep DIR         work in DIR (made if missing; it must be empty) and keep the disk\n"
        "                     image as the writes left it (disk.img), the backing file\n"
        "                     (sda1.cow_vzt1) and the frozen image the backup read (vzt1.img)\n"
        "                     there; without it everything goes in a temporary directory\n"
        "                     under $TMPDIR or /tmp, removed at the end, also after an\n"
        "                     error, SIGINT, SIGTERM or SIGHUP\n"
        "  --module PATH      the driver's module file (the one this build made)\n"
        "  --log              print the whole kernel log (its errors and warnings are always\n"
        "                     printed)\n"
        "  --help             print this text\n"
        "\n"
        "Exit status: 0 PASS; 1 FAIL; 2 the run asked for cannot be made, said on standard\n"
        "error: anything wrong found before a disk is made (an option, a test hook's value, a\n"
        "--keep DIR that cannot be made or is not empty, a TMPDIR it cannot make its\n"
        "directory in, one that does not exist say), or once mke2fs has made sda1, a\n"
        "--features list it did not make as asked or a VZTSIM_CORRUPT_CHUNK chunk that holds\n"
        "no allocated block; 130, 143 or 129 ended by SIGINT, SIGTERM or SIGHUP (128 + the\n"
        "signal's number).\n"
        "Test hooks, each checked as an option is:\n"
        "  %s=N corrupts chunk N (64 KiB) of sda1 on the medium right\n"
        "    after the session starts, in the blocks the filesystem has allocated, so that the\n"
        "    checks must fail and name that chunk (N counts from 0, below the partition's size in\n"
        "    64 KiB chunks; a chunk that holds no allocated block is refused once the\n"
        "    filesystem is made).\n"
        "  %s=N (--mode 1) the reader drops the Nth change record it takes\n"
        "    (from 1, up to the run's number of writes, each of which has its record), as a\n"
        "    reader that lost it would, so that the check of the records must fail and name the\n"
        "    first sector of that record.\n"
        "  %s=N (--mode 1) the Nth allocation of a change record in\n"
        "    the driver after the start fails (from 1, up to the run's number of writes; the\n"
        "    platform's fault injection), as when memory runs out: the driver stops recording,\n"
        "    the records command reports tracking 0, and the run must fail.\n",
        (unsigned long long)writers_range.min, (unsigned long long)writers_range.max,
        (unsigned long long)writes_range.min, (unsigned long long)writes_range.max,
        (unsigned long long)partition_range.min, (unsigned long long)partition_range.max,
        (unsigned long long)fill_range.min, (unsigned long long)fill_range.max,
        (unsigned long long)mode_range.min, (unsigned long long)mode_range.max,
        (unsigned long long)seed_range.min, (unsigned long long)seed_range.max,
        corrupt_chunk_variable, drop_record_variable, fail_record_variable);
    fprintf(out, "\nFeatures --features may turn on, or off with ^NAME:\n");
    // Each name is preceded by a space, so lines start indented by two spaces. A line is flushed
    // before a name would push it past 78 characters, and the last partial line prints with the
    // next heading.
    std::string line = " ";
    for (const std::string &name : offered_features()) {
        if (line.size() + name.size() + 1 > 78) {
            fprintf(out, "%s\n", line.c_str());
            line = " ";
        }
        line += " " + name;
    }
    fprintf(out, "%s\nFeatures it refuses to turn on:\n", line.c_str());
    for (const refused_feature &f : refused_features())
        fprintf(out, "  %s: %s\n", f.name.c_str(), f.why.c_str());
}

parse_outcome parse_options(int argc, char **argv, options &opt, std::string &error)
{
    // Makes a setter for one field. It keeps the field's address, checks the value against the
    // range and converts it to the field's type, and on failure it leaves the field unchanged and
    // writes error.
    auto number = [&error](const char *name, range r, auto &field) {
        return [&error, name, r, to = &field](const std::string &value) {
            uint64_t n;
            if (!whole_number(value, r, n)) {
                error = std::string(name) + ": \"" + value + "\" is not " + r.text();
                return false;
            }
            *to = static_cast<std::remove_pointer_t<decltype(to)>>(n);
            return true;
        };
    };
    // Each option that takes a value maps to a phrase used in "needs a value" errors and a setter
    // that returns false after setting error. Options not in this map, apart from the three flags,
    // are refused.
    const std::map<std::string, std::pair<std::string, std::function<bool(const std::string &)>>>
        with_value = {
            {"--writers", {writers_range.text(), number("--writers", writers_range, opt.writers)}},
            {"--writes", {writes_range.text(), number("--writes", writes_range, opt.writes)}},
            {"--partition-mb",
             {partition_range.text(), number("--partition-mb", partition_range, opt.partition_mb)}},
            {"--fill", {fill_range.text(), number("--fill", fill_range, opt.fill_percent)}},
            {"--seed", {seed_range.text(), number("--seed", seed_range, opt.seed)}},
            {"--mode",
             {"0 or 1",
              [&](const std::string &v) {
                  uint64_t n;
                  if (!whole_number(v, mode_range, n)) {
                      error = "--mode: \"" + v +
                              "\" is not 0 (a snapshot) or 1 (a snapshot with change tracking)";
                      return false;
                  }
                  opt.mode = static_cast<unsigned>(n);
                  return true;
              }}},
            {"--fs",
             {"ext2, ext3, ext4 or reiserfs",
              [&](const std::string &v) {
                  if (is_ext(v) || v == "reiserfs") {
                      opt.fs = v;
                      return true;
                  }
                  error = "--fs: \"" + v + "\" is not ext2, ext3, ext4 or reiserfs";
                  return false;
              }}},
            {"--features",
             {"a mke2fs feature list",
              [&](const std::string &v) {
                  if (!feature_list(v)) {
                      error = "--features: \"" + v +
                              "\" is not a feature list (names of lower-case letters, digits and "
                              "_, each maybe after ^, separated by commas; or empty)";
                      return false;
                  }
                  if (std::string why = features_refused(v); !why.empty()) {
                      error = "--features: " + why;
                      return false;
                  }
                  opt.features = v;
                  return true;
              }}},
            {"--keep",
             {"a directory",
              [&](const std::string &v) {
                  // An empty name is refused before the filesystem is consulted.
                  if (!v.empty() && keepable(v)) {
                      opt.keep = v;
                      return true;
                  }
                  error = "--keep: \"" + v + "\" is not a new or empty directory";
                  return false;
              }}},
            {"--module",
             {"a file",
              [&](const std::string &v) {
                  // The name is stored even when a check below fails; parse_options then refuses
                  // the run anyway.
                  opt.module = v;
                  if (v.empty()) {
                      error = "--module: needs a file name";
                      return false;
                  }
                  // Checks readability now, so an unreadable module is refused with status 2
                  // before any disk is made. The errno text names the cause.
                  if (access(v.c_str(), R_OK) != 0) {
                      error = "--module: \"" + v + "\": " + strerror(errno);
                      return false;
                  }
                  return true;
              }}},
        };

    std::vector<std::string> given;
    // A repeated option overwrites the earlier value and is pushed onto given again, which does
    // not change the combination checks.
    for (int i = 1; i < argc; ++i) {
        // --option=value is --option value.
        std::string arg = argv[i];
        std::optional<std::string> attached;
        // Only arguments starting with "--" are split, at the first '=': "--keep=a=b" keeps "a=b",
        // "--features=" gives an empty list, and "-h=x" stays whole and is reported as an unknown
        // option.
        if (size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            attached = arg.substr(equals + 1);
            arg.erase(equals);
        }
        // --help returns at once, so arguments after it are not examined. Arguments before it were
        // already parsed and may have refused the run first.
        if (arg == "--help" || arg == "-h" || arg == "--log") {
            if (attached) {
                error = arg + ": takes no value (\"" + *attached + "\" given)";
                return parse_outcome::refused;
            }
            if (arg == "--log") {
                opt.log = true;
                continue;
            }
            return parse_outcome::help;
        }
        auto option = with_value.find(arg);
        if (option == with_value.end()) {
            // Anything starting with '-' is called an option; other words are stray arguments.
            error = arg.rfind("-", 0) == 0 ? "unknown option \"" + arg + "\""
                                           : "unexpected argument \"" + arg + "\"";
            return parse_outcome::refused;
        }
        // A separate value is the next argument whatever it looks like, so "--keep --log" names a
        // directory "--log".
        if (!attached && i + 1 >= argc) {
            error = arg + ": needs a value (" + option->second.first + ")";
            return parse_outcome::refused;
        }
        // ++i consumes the value so the loop does not read it as an option.
        if (!option->second.second(attached ? *attached : argv[++i]))
            return parse_outcome::refused;
        given.push_back(arg);
    }
    // Runs only after every argument parsed, since a later --fs can change what is allowed.
    if (std::string why = combination_refused(opt, given); !why.empty()) {
        error = why;
        return parse_outcome::refused;
    }

    if (const char *hook = getenv(corrupt_chunk_variable)) {
        // The partition's last chunk may be cut short; it still counts.
        const range chunks{0, ((uint64_t)opt.partition_mb << 20) / 65536 - 1};
        uint64_t chunk;
        if (!whole_number(hook, chunks, chunk)) {
            error = std::string(corrupt_chunk_variable) + ": \"" + hook + "\" is not " +
                    chunks.text() + " (a chunk of sda1)";
            return parse_outcome::refused;
        }
        // When the variable is unset, corrupt_chunk keeps whatever value the caller gave it.
        opt.corrupt_chunk = static_cast<long long>(chunk);
    }
    // The || stops at the first hook that fails, so only one error is reported. drop_record and
    // fail_record_allocation are set to 0 when their variable is unset.
    if (!tracking_hook(drop_record_variable, opt, opt.drop_record, error) ||
        !tracking_hook(fail_record_variable, opt, opt.fail_record_allocation, error))
        return parse_outcome::refused;
    return parse_outcome::run;
}

} // namespace vztsim
