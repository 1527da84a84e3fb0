// vztsim: runs the snapshot driver end to end on the simulated kernel, as a backup agent would:
// a disk image whose first partition holds an ext filesystem made by mke2fs from generated
// files (or an empty reiserfs made by mkreiserfs), a snapshot session (and with --mode 1 a
// reader of its change records), writers on the origin while a backup reads the frozen image
// through the virtual device, the checks of that image (inside the driver, e2fsck or reiserfsck,
// every file against its original) and of the records, the stop and the unload; then the
// figures and the verdict.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ksim/clock.h>
#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include "agent.h"
#include "filesystem.h"
#include "host.h"
#include "kernel_log.h"
#include "image_check.h"
#include "options.h"
#include "progress.h"
#include "tracking.h"
#include "verdict.h"
#include "write_stamp.h"

namespace
{

using namespace vztsim;
using vzt::check::block_map;

constexpr sector_t part1_start = 63; // a partition that does not begin on a chunk boundary
constexpr uint64_t chunk_bytes = 65536;
constexpr const char *module_name = "vztdriver";

[[noreturn]] void fatal(const std::string &what)
{
    throw std::runtime_error(what);
}

// A run that cannot be what was asked, found once the filesystem is made (a feature mke2fs left
// out, a chunk the test hook cannot corrupt): refused as a bad option is, with status 2 and no
// verdict, before the driver is loaded.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string reason(int err)
{
    return strerror(err < 0 ? -err : err);
}

template <typename F> class scope_exit
{
  public:
    explicit scope_exit(F f) : f_(std::move(f)) {}
    ~scope_exit() { f_(); }
    scope_exit(const scope_exit &) = delete;
    scope_exit &operator=(const scope_exit &) = delete;

  private:
    F f_;
};

std::string chunk_of_byte(long long byte)
{
    return "chunk " + std::to_string(static_cast<uint64_t>(byte) / chunk_bytes);
}

// One write of the workload: where and how much. The writers and the account afterwards draw the
// same sequence from the same seed.
struct planned_write {
    uint64_t offset;
    uint64_t bytes;
};

std::mt19937_64 writer_rng(const options &opt, unsigned writer)
{
    return std::mt19937_64(static_cast<uint64_t>(opt.seed) * 7919 + writer);
}

planned_write next_write(std::mt19937_64 &rng, uint64_t partition_sectors)
{
    uint64_t sectors = 1 + rng() % 256; // 512 bytes to 128 KiB
    uint64_t at = rng() % (partition_sectors - sectors + 1);
    return {at * 512, sectors * 512};
}

struct workload {
    uint64_t writes = 0;
    uint64_t bytes = 0;
    uint64_t to_free_blocks = 0;    // writes that touched only blocks free at the start
    std::vector<bool> needs_copy;   // chunks a write the driver must copy touched
    std::vector<bool> free_written; // chunks a write to free blocks only touched
    std::string error;              // the first failed write
    double seconds = 0;
};

// Writers: random sizes and offsets, spanning chunk and block boundaries, through the
// filesystem's writer; each write is noted as touching allocated blocks or free ones only, and
// as one the driver must copy or not.
workload run_writers(ksim::mount *m, const options &opt, uint64_t partition_bytes,
                     const filesystem &sda1, std::atomic<uint64_t> &writes_done,
                     std::atomic<uint64_t> &bytes_done)
{
    const uint64_t chunks = (partition_bytes + chunk_bytes - 1) / chunk_bytes;
    std::vector<workload> parts(opt.writers);
    stopwatch clock;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < opt.writers; ++w)
        threads.emplace_back([&, w] {
            workload &part = parts[w];
            part.needs_copy.assign(chunks, false);
            part.free_written.assign(chunks, false);
            std::mt19937_64 rng = writer_rng(opt, w);
            std::vector<unsigned char> buf(256 * 512);
            for (unsigned i = 0; i < opt.writes; ++i) {
                planned_write pw = next_write(rng, partition_bytes / 512);
                // Writers and writes count from 1 in what the sectors say.
                stamp_write(buf.data(), pw.offset / 512, pw.bytes / 512, w + 1, i + 1);
                ssize_t done =
                    ksim::fs_write(m, static_cast<loff_t>(pw.offset), buf.data(), pw.bytes);
                if (done != static_cast<ssize_t>(pw.bytes) && part.error.empty())
                    part.error = "the write of " + std::to_string(pw.bytes) + " bytes at byte " +
                                 std::to_string(pw.offset) + " of sda1 failed: " +
                                 (done < 0 ? reason(static_cast<int>(done)) : "short write");
                bool to_allocated = sda1.allocated.any_allocated(pw.offset, pw.bytes);
                part.to_free_blocks += !to_allocated;
                bool copied = to_allocated || sda1.every_write_copied();
                std::vector<bool> &mark = copied ? part.needs_copy : part.free_written;
                for (uint64_t c = pw.offset / chunk_bytes;
                     c <= (pw.offset + pw.bytes - 1) / chunk_bytes; c++)
                    mark[c] = true;
                part.writes++;
                part.bytes += pw.bytes;
                writes_done++;
                bytes_done += pw.bytes;
            }
        });
    for (auto &t : threads)
        t.join();
    workload all;
    all.seconds = clock.seconds();
    all.needs_copy.assign(chunks, false);
    all.free_written.assign(chunks, false);
    for (const workload &part : parts) {
        all.writes += part.writes;
        all.bytes += part.bytes;
        all.to_free_blocks += part.to_free_blocks;
        for (uint64_t c = 0; c < chunks; c++) {
            all.needs_copy[c] = all.needs_copy[c] || part.needs_copy[c];
            all.free_written[c] = all.free_written[c] || part.free_written[c];
        }
        if (all.error.empty())
            all.error = part.error;
    }
    return all;
}

struct image_read {
    unsigned passes = 0; // whole reads of the image
    uint64_t bytes = 0;
    long long difference = -1;   // first byte of sda1 that differs, in allocated blocks
    std::string difference_from; // the write whose data the image holds there, as holding_write
                                 // says it; "" when none
    std::string error;
    double seconds = 0;
    // A read that goes on until the writes end: how far into it (in seconds) it saw them ended,
    // and so how long it went on after them; -1 for any other read.
    double writes_ended_at = -1;
};

// Writes all n bytes at byte `at` of the file; 0, or the error that stopped it (a full
// filesystem's ENOSPC comes with the write after the short one).
int save_at(int fd, const uint8_t *buf, size_t n, off_t at)
{
    while (n > 0) {
        ssize_t done = pwrite(fd, buf, n, at);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return done < 0 ? errno : ENOSPC;
        buf += done;
        at += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

// One whole read of the image through an open node, added to `result`: compares every allocated
// block with the frozen contents, noting the first difference and the write its sector came from,
// and with an output file saves what it read, all of it, for the checks of the image. Notes when
// it first sees `until` set. False when it stopped at an error.
bool read_pass(int fd, const std::string &node, const std::vector<uint8_t> &frozen,
               const block_map &allocated, int out, std::atomic<uint64_t> &done,
               const std::atomic<bool> *until, const stopwatch &clock, image_read &result)
{
    std::vector<uint8_t> buf(1 << 20);
    for (size_t at = 0; at < frozen.size();) {
        size_t n = std::min(buf.size(), frozen.size() - at);
        ssize_t got = ksim::sys_pread(fd, buf.data(), n, static_cast<int64_t>(at));
        if (got != static_cast<ssize_t>(n)) {
            result.error = "the read of " + node + " at byte " + std::to_string(at) + " " +
                           (got < 0 ? "failed: " + reason(errno)
                                    : "returned " + std::to_string(got) + " of " +
                                          std::to_string(n) + " bytes");
            return false;
        }
        if (int err = out >= 0 ? save_at(out, buf.data(), n, static_cast<off_t>(at)) : 0) {
            result.error = "cannot save the image read through " + node + ": " + reason(err);
            return false;
        }
        if (result.difference < 0) {
            long long diff =
                vzt::check::first_difference(buf.data(), frozen.data() + at, n, at, &allocated);
            if (diff >= 0) {
                result.difference = static_cast<long long>(at) + diff;
                result.difference_from = holding_write("the image", buf.data() + diff / 512 * 512);
            }
        }
        at += n;
        result.bytes += n;
        done = result.bytes;
        if (until && result.writes_ended_at < 0 && until->load())
            result.writes_ended_at = clock.seconds();
    }
    result.passes++;
    return true;
}

// Reads the whole image through the virtual device's node, as a backup does, and saves the first
// read in the output file when there is one. With `until`, it reads the image again and again
// until `until` is set, so that the reads meet the copies the writes make on the way: chunks in
// the origin, in memory and, once the copy thread has written a batch, in the backing file.
image_read read_image(const std::string &node, const std::vector<uint8_t> &frozen,
                      const block_map &allocated, int out, std::atomic<uint64_t> &done,
                      const std::atomic<bool> *until = nullptr)
{
    image_read result;
    stopwatch clock;
    int fd = ksim::sys_open(node, O_RDONLY);
    if (fd < 0) {
        result.error = "cannot open " + node + ": " + reason(errno);
        return result;
    }
    bool read = read_pass(fd, node, frozen, allocated, out, done, until, clock, result);
    while (read && result.difference < 0 && until && !until->load())
        read = read_pass(fd, node, frozen, allocated, -1, done, until, clock, result);
    ksim::sys_close(fd);
    result.seconds = clock.seconds();
    return result;
}

// A disk whose image file refused a transfer ended those requests with I/O errors, as a failing
// disk does; the run fails with the host's reason, which the I/O errors do not tell.
void judge_medium(ksim::disk *d, verdict &v)
{
    std::string failure = ksim::disk_medium_failure(d);
    if (failure.empty())
        return;
    printf("the disk image refused a transfer: %s\n", failure.c_str());
    v.fail("the disk image refused a transfer: " + failure);
}

// How a read that went on until the writes ended stands against them: its one pass outlasted
// them, or its last pass ended after them; "" for a read after the writes.
std::string against_the_writes(const image_read &r)
{
    if (r.writes_ended_at < 0)
        return "";
    const std::string after = secs(r.seconds - r.writes_ended_at);
    if (r.passes <= 1)
        return "outlasting the writes by " + after;
    return "the last pass ending " + after + " after the writes";
}

void judge_read(const image_read &r, const std::string &node, const char *when, verdict &v)
{
    std::string what = "the image read through " + node + " " + when;
    if (!r.error.empty()) {
        printf("%s: %s\n", what.c_str(), r.error.c_str());
        v.fail(r.error);
    } else if (r.difference >= 0) {
        std::string diff = "differs at byte " + std::to_string(r.difference) + " of sda1 (" +
                           chunk_of_byte(r.difference) +
                           (r.difference_from.empty() ? "" : "; " + r.difference_from) + ")";
        printf("%s %s\n", what.c_str(), diff.c_str());
        v.fail(what + " " + diff);
    } else {
        const std::string against = against_the_writes(r);
        printf("%s: %s, %s in %s, %s%s; every allocated block as frozen\n", what.c_str(),
               counted(r.passes, "pass", "passes").c_str(), mib(r.bytes).c_str(),
               secs(r.seconds).c_str(), mb_per_s(r.bytes, r.seconds).c_str(),
               against.empty() ? "" : (", " + against).c_str());
    }
}

// The byte ranges of sda1's allocated blocks in one chunk: what the test hook corrupts.
std::vector<std::pair<uint64_t, uint64_t>>
allocated_in_chunk(uint64_t chunk, uint64_t partition_bytes, const block_map &allocated)
{
    const uint64_t begin = chunk * chunk_bytes;
    return allocated.allocated_ranges(begin, std::min(chunk_bytes, partition_bytes - begin));
}

// The test hook's chunk must hold allocated blocks, or the checks, which judge only those, could
// not see its corruption: known once the filesystem is made, before the driver is loaded.
void refuse_empty_hook_chunk(const options &opt, uint64_t partition_bytes,
                             const block_map &allocated)
{
    if (opt.corrupt_chunk < 0 ||
        !allocated_in_chunk(static_cast<uint64_t>(opt.corrupt_chunk), partition_bytes, allocated)
             .empty())
        return;
    throw refusal(std::string(corrupt_chunk_variable) + ": chunk " +
                  std::to_string(opt.corrupt_chunk) +
                  " of sda1 holds no block the filesystem allocated, so the checks could not see "
                  "it corrupted");
}

// The test hook: inverts every allocated byte of one chunk on the medium, behind the driver.
void corrupt_chunk(ksim::disk *d, uint64_t chunk, uint64_t partition_bytes,
                   const block_map &allocated)
{
    uint64_t bytes = 0;
    for (auto [at, n] : allocated_in_chunk(chunk, partition_bytes, allocated)) {
        std::vector<uint8_t> buf(n);
        ksim::disk_read(d, part1_start + at / 512, buf.data(), n);
        for (uint8_t &b : buf)
            b ^= 0xff;
        ksim::disk_write(d, part1_start + at / 512, buf.data(), n);
        bytes += n;
    }
    printf(
        "test hook: chunk %llu of sda1 corrupted on the medium (%llu allocated bytes inverted)\n",
        (unsigned long long)chunk, (unsigned long long)bytes);
}

// Which writes to free blocks were copied all the same: those that touched a chunk that no
// write to allocated blocks touched and that the driver copied. Replays the writers' sequence.
uint64_t free_writes_copied(cow_session *cs, const options &opt, uint64_t partition_bytes,
                            const block_map &allocated, const workload &work)
{
    std::vector<bool> copied_alone(work.needs_copy.size(), false);
    for (uint64_t c = 0; c < copied_alone.size(); c++)
        copied_alone[c] =
            work.free_written[c] && !work.needs_copy[c] && vzt::check::chunk_copied(cs, c);
    uint64_t copied = 0;
    for (unsigned w = 0; w < opt.writers; ++w) {
        std::mt19937_64 rng = writer_rng(opt, w);
        for (unsigned i = 0; i < opt.writes; ++i) {
            planned_write pw = next_write(rng, partition_bytes / 512);
            if (allocated.any_allocated(pw.offset, pw.bytes))
                continue;
            bool hit = false;
            for (uint64_t c = pw.offset / chunk_bytes;
                 c <= (pw.offset + pw.bytes - 1) / chunk_bytes; c++)
                hit = hit || copied_alone[c];
            copied += hit;
        }
    }
    return copied;
}

// How many writes wrote each sector of sda1. Replays the writers' sequence.
std::vector<uint32_t> sector_write_counts(const options &opt, uint64_t partition_bytes)
{
    std::vector<uint32_t> written(partition_bytes / 512, 0);
    for (unsigned w = 0; w < opt.writers; ++w) {
        std::mt19937_64 rng = writer_rng(opt, w);
        for (unsigned i = 0; i < opt.writes; ++i) {
            planned_write pw = next_write(rng, partition_bytes / 512);
            for (uint64_t sector = pw.offset / 512; sector < (pw.offset + pw.bytes) / 512; sector++)
                written[sector]++;
        }
    }
    return written;
}

// Every chunk a write to allocated blocks touched (any write, when the driver copies every one)
// must have been copied before the write.
void judge_copies(cow_session *cs, const workload &work, bool every_write_copied, verdict &v)
{
    uint64_t missing = 0, first = 0;
    for (uint64_t c = 0; c < work.needs_copy.size(); c++)
        if (work.needs_copy[c] && !vzt::check::chunk_copied(cs, c) && missing++ == 0)
            first = c;
    if (missing)
        v.fail("chunk " + std::to_string(first) +
               (every_write_copied
                    ? " was written but not copied"
                    : " was written in blocks allocated at the start but not copied") +
               (missing > 1 ? " (and " + counted(missing - 1, "more chunk") + ")" : ""));
}

size_t count(const std::vector<bool> &bits)
{
    return static_cast<size_t>(std::count(bits.begin(), bits.end(), true));
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// An empty reiserfs on sda1, made by mkreiserfs beside the disk image and laid into it.
filesystem make_sda1_reiserfs(const options &opt, work_dir &dir, const std::string &image,
                              uint64_t partition_bytes)
{
    printf("making reiserfs on sda1 (%u MiB) with mkreiserfs's defaults, empty (no tool fills a "
           "reiserfs from a tree of files)\n",
           opt.partition_mb);
    filesystem sda1;
    {
        ticker t([&](double s) { return "mkreiserfs running, " + secs(s); });
        sda1 = make_reiserfs(image, part1_start * 512, partition_bytes, dir.file("sda1.mkfs"),
                             opt.seed);
    }
    printf("sda1: %s, %u-byte blocks (%s); %llu of %zu blocks free, as its bitmaps say\n",
           sda1.type.c_str(), sda1.allocated.block_size, sda1.features.c_str(),
           (unsigned long long)sda1.free_blocks, sda1.allocated.allocated.size());
    return sda1;
}

// sda1's filesystem, made inside the disk image from a tree of generated files.
filesystem make_sda1(const options &opt, work_dir &dir, const std::string &image,
                     uint64_t partition_bytes)
{
    if (!is_ext(opt.fs))
        return make_sda1_reiserfs(opt, dir, image, partition_bytes);
    const uint64_t data_bytes = partition_bytes / 100 * opt.fill_percent;
    const std::string features = mkfs_features(opt);
    printf("making %s on sda1 (%u MiB) with mke2fs -t %s%s from %s of generated files\n",
           opt.fs.c_str(), opt.partition_mb, opt.fs.c_str(),
           features.empty() ? "" : (" -O " + features).c_str(), mib(data_bytes).c_str());
    std::atomic<uint64_t> generated{0};
    tree_stats tree;
    {
        ticker t([&](double s) {
            return "generating files: " + mib(generated) + " of " + mib(data_bytes) + ", " +
                   mb_per_s(generated, s);
        });
        tree = generate_tree(dir.file("files"), data_bytes, opt.seed, generated);
    }
    filesystem sda1;
    {
        ticker t([&](double s) { return "mke2fs running, " + secs(s); });
        sda1 = make_filesystem(opt.fs, features, image, part1_start * 512, partition_bytes,
                               dir.file("files"), opt.seed);
    }
    printf("sda1: %s, %u-byte blocks (%s); %s, %s, %s, %s of data; %llu of %zu blocks free\n",
           sda1.type.c_str(), sda1.allocated.block_size, sda1.features.c_str(),
           counted(tree.files, "file").c_str(),
           counted(tree.directories, "directory", "directories").c_str(),
           counted(tree.links, "symbolic link").c_str(), mib(tree.bytes).c_str(),
           (unsigned long long)sda1.free_blocks, sda1.allocated.allocated.size());
    // mke2fs leaves some features out without a word (uninit_bg beside metadata_csum): a run
    // asked to judge one must not pass without it.
    if (std::string differs = features_not_made(features, sda1.features); !differs.empty())
        throw refusal("--features: mke2fs did not make " + opt.fs + " as \"" + features +
                      "\" asks: " + differs + " (dumpe2fs lists: " + sda1.features + ")");
    return sda1;
}

// What the driver copied against what the writes needed; the writes not copied because their
// blocks were free.
uint64_t account_for_copies(cow_session *cs, const options &opt, uint64_t partition_bytes,
                            const filesystem &sda1, const workload &work, uint64_t chunks_copied,
                            verdict &v)
{
    const bool every_write = sda1.every_write_copied();
    judge_copies(cs, work, every_write, v);
    uint64_t not_copied = 0;
    if (every_write) {
        printf("allocation awareness: %s: every write is copied; %llu of %s touched only blocks "
               "free at the start, as its bitmaps say",
               sda1.type.c_str(), (unsigned long long)work.to_free_blocks,
               counted(work.writes, "write").c_str());
    } else {
        const uint64_t copied_anyway =
            free_writes_copied(cs, opt, partition_bytes, sda1.allocated, work);
        not_copied = work.to_free_blocks - copied_anyway;
        printf("allocation awareness: %llu of %s %s not copied because their blocks were free "
               "at the start",
               (unsigned long long)not_copied, counted(work.writes, "write").c_str(),
               not_copied == 1 ? "was" : "were");
        if (copied_anyway)
            printf(" (%s to free blocks %s copied all the same)",
                   counted(copied_anyway, "more write").c_str(),
                   copied_anyway == 1 ? "was" : "were");
    }
    printf("\nchunks copied: %llu of %llu (the writes%s touched %zu)\n",
           (unsigned long long)chunks_copied, (unsigned long long)(partition_bytes / chunk_bytes),
           every_write ? "" : " to allocated blocks", count(work.needs_copy));
    return not_copied;
}

// The backup's image as a filesystem (e2fsck, reiserfsck) and file by file against the originals.
void check_backup_image(work_dir &dir, const std::string &type, const std::string &image_name,
                        verdict &v)
{
    const std::string image_file = dir.file(image_name);
    const std::string fsck_name = fsck_command(type);
    std::string fsck;
    {
        ticker t([&](double s) { return fsck_name + " running, " + secs(s); });
        fsck = fsck_problems(type, image_file);
    }
    if (fsck.empty())
        printf("%s of %s: clean\n", fsck_name.c_str(), image_name.c_str());
    else {
        printf("%s\n", fsck.c_str());
        v.fail(first_line(fsck));
    }
    // A reiserfs is made empty: it has no files to restore.
    if (!is_ext(type))
        return;
    std::string problem;
    vzt::check::tree_report files;
    {
        ticker t([&](double s) { return "restoring and comparing the files, " + secs(s); });
        files = restore_and_compare(image_file, dir.file("restored"), dir.file("files"), problem);
    }
    if (problem.empty())
        printf("files restored from %s by debugfs: %s, %s, %s, %s, all equal to their originals\n",
               image_name.c_str(), counted(files.files, "file").c_str(),
               counted(files.directories, "directory", "directories").c_str(),
               counted(files.links, "symbolic link").c_str(), mib(files.bytes).c_str());
    else {
        printf("files restored from %s by debugfs: %s\n", image_name.c_str(), problem.c_str());
        v.fail("files restored from the image: " + first_line(problem));
    }
}

// The kernel log's errors and warnings are always shown, and fail the run; the driver's known
// diagnostic lines are shown apart and do not. --log shows every line.
void judge_kernel_log(bool print_all, verdict &v)
{
    const std::vector<std::string> log = ksim::log_lines();
    const log_reading reading = read_kernel_log(log);
    printf("kernel log: %s, %s, %s of the driver%s\n", counted(log.size(), "line").c_str(),
           counted(reading.faults.size(), "error or warning", "errors or warnings").c_str(),
           counted(reading.known.size(), "known diagnostic line").c_str(),
           print_all ? "" : " (--log prints them all)");
    // A failing disk logs every request it ends: the first lines tell what happened.
    constexpr size_t faults_shown = 20;
    const std::vector<std::string> &shown = print_all ? log : reading.faults;
    const size_t count = print_all ? shown.size() : std::min(shown.size(), faults_shown);
    for (size_t i = 0; i < count; i++)
        printf("  %s\n", shown[i].c_str());
    if (count < shown.size())
        printf("  ... and %zu more (--log prints them all)\n", shown.size() - count);
    if (!reading.known.empty()) {
        printf("known diagnostic lines, printed by the driver's design, not faults:\n");
        for (const std::string &line : reading.known)
            printf("  %s\n", line.c_str());
    }
    if (!reading.faults.empty())
        v.fail("the kernel log has " + counted(reading.faults.size(), "error or warning line") +
               ", the first: " + reading.faults.front());
}

// The backup's reads while the writes ran, for the summary: a pass that outlasted the writes is
// not called a read during them.
std::string backup_read_summary(const image_read &r)
{
    const std::string rate = mb_per_s(r.bytes, r.seconds);
    if (r.writes_ended_at < 0)
        return rate + " during the writes";
    const std::string after = secs(r.seconds - r.writes_ended_at);
    if (r.passes <= 1)
        return rate + " in one pass that began with the writes and outlasted them by " + after;
    return rate + " in " + std::to_string(r.passes) +
           " passes from the writes' start, the last ending " + after + " after them";
}

// Where the check inside the driver, after the writes, found each chunk of the frozen image: not
// where the backup's reads found them. A check that stopped at a difference counted only the chunks
// up to it.
std::string served_from_summary(const vzt::check::image_report &report)
{
    std::string text = "frozen image chunks by where the driver held them at the check after the "
                       "writes (not the backup's reads): origin " +
                       std::to_string(report.from_origin) + ", memory " +
                       std::to_string(report.from_memory) + ", backing file " +
                       std::to_string(report.from_file);
    if (report.ok)
        return text;
    if (report.from_origin + report.from_memory + report.from_file == 0)
        return text + " (none: the check stopped before its first chunk: " + report.error + ")";
    return text + " (partial: the check stopped at its first difference, in chunk " +
           std::to_string(report.chunk) + ")";
}

void run(const options &opt, work_dir &dir, verdict &v)
{
    const uint64_t partition_bytes = static_cast<uint64_t>(opt.partition_mb) << 20;
    const sector_t partition_sectors = partition_bytes / 512;
    printf("vztsim: working in %s (%s)\n", dir.path().c_str(),
           dir.keeping() ? "--keep: the disk image, the backing file and the backup's image stay"
                         : "a temporary directory, removed at the end");

    // The disk image, with sda1's filesystem made inside it.
    ksim::disk_config cfg;
    cfg.name = "sda";
    cfg.major = 8;
    cfg.image = dir.file("disk.img");
    cfg.sectors = part1_start + 2 * partition_sectors + 1;
    cfg.partitions = {{part1_start, partition_sectors},
                      {part1_start + partition_sectors, partition_sectors}};
    cfg.completion = ksim::completion_mode::irq;
    cfg.max_delay_us = 50;
    dir.scratch("files");
    dir.scratch("restored");
    dir.scratch("sda1.mkfs");
    {
        int fd = open(cfg.image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(cfg.sectors) * 512) != 0)
            fatal("cannot make the disk image " + cfg.image + ": " + reason(errno));
        close(fd);
    }
    const filesystem sda1 = make_sda1(opt, dir, cfg.image, partition_bytes);
    const block_map &allocated = sda1.allocated;
    refuse_empty_hook_chunk(opt, partition_bytes, allocated);

    // The driver, the disk and the mount.
    printf("loading %s\n", opt.module.c_str());
    vzt::make_control_node();
    if (access(opt.module.c_str(), R_OK) != 0)
        fatal("cannot load the driver " + opt.module + ": " + reason(errno));
    if (int err = ksim::insmod(opt.module))
        fatal("cannot load the driver " + opt.module + ": " + reason(err));
    bool loaded = true;
    scope_exit unload_on_error([&] {
        if (loaded)
            ksim::rmmod(module_name);
    });
    ksim::disk *d = ksim::create_disk(cfg);
    if (!d)
        fatal("cannot attach the disk image " + cfg.image + ": " + reason(errno));
    scope_exit destroy_on_error([&] {
        if (d)
            ksim::destroy_disk(d);
    });
    ksim::mount *m = ksim::mount_fs(ksim::disk_dev(d, 1), opt.fs);
    if (!m)
        fatal("cannot mount sda1: " + reason(errno));
    scope_exit umount_on_error([&] {
        if (m)
            ksim::umount_fs(m);
    });
    printf("disk sda: %llu sectors; sda1 at sector %llu (%u MiB, %s mounted), sda2 after it\n",
           (unsigned long long)cfg.sectors, (unsigned long long)part1_start, opt.partition_mb,
           opt.fs.c_str());

    auto ag = std::make_unique<vzt::agent>();
    if (!ag->is_open())
        fatal(std::string("cannot open ") + vzt::control_node + ": " + reason(ag->open_error()));
    version_info vi{};
    if (vzt::call_result r = ag->version(vi); r.value != 0)
        fatal("the version command failed: " + reason(r.error));
    printf("driver version %llu.%llu.%llu build %llu\n", (unsigned long long)vi.major,
           (unsigned long long)vi.minor, (unsigned long long)vi.maint,
           (unsigned long long)vi.build);

    snap_shot_request req =
        vzt::start_request(8, 1, "sda1", "/dev/sda1", dir.file("sda1"), "simulated backing device",
                           static_cast<int>(opt.mode), 0);
    if (vzt::call_result r = ag->start(req); r.value != 0)
        fatal("cannot start the session on sda1: " + reason(r.error));
    if (opt.fail_record_allocation)
        fail_record_allocation(opt.fail_record_allocation);
    const int id = req.id;
    bool started = true;
    scope_exit stop_on_error([&] {
        if (started) {
            snap_shot_request stop = req;
            ag->stop(stop);
        }
    });
    const std::string image_name = "vzt" + std::to_string(id) + ".img";
    const long clock_step = ksim::clock_resolution_ns();
    printf("session vzt%d started: freeze took %s, frozen %s (the kernel clock advances in steps "
           "of %s)\n",
           id, clock_interval(req.sec_get_freez, req.nsec_get_freez, clock_step).c_str(),
           clock_interval(req.sec_froze, req.nsec_froze, clock_step).c_str(),
           clock_interval(0, static_cast<uint64_t>(clock_step), clock_step).c_str());
    if (opt.mode == 1)
        printf("session vzt%d records changes (mode 1): a reader of its own takes the change "
               "records of sda1 while the writes go on\n",
               id);

    // The frozen image: what the partition held when the start returned.
    auto *sessions =
        static_cast<list_head *>(ksim::module_symbol(module_name, "session_list_head"));
    cow_session *cs = sessions ? vzt::check::find_session(sessions, id) : nullptr;
    if (!cs)
        fatal("the session is not on the driver's session list");
    std::vector<uint8_t> frozen;
    {
        ticker t([&](double s) { return "reading the frozen contents of sda1, " + secs(s); });
        frozen = vzt::check::partition_contents(d, cs);
    }
    if (opt.corrupt_chunk >= 0)
        corrupt_chunk(d, static_cast<uint64_t>(opt.corrupt_chunk), partition_bytes, allocated);

    // The writers run while a backup reads the image through the virtual device.
    const std::string node = "/dev/vzt" + std::to_string(id);
    ksim::mknod(node, ksim::node_type::blk, 121, static_cast<unsigned>(id));
    const std::string image_file = dir.file(image_name);
    int out = open(image_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (out < 0)
        fatal("cannot make " + image_file + ": " + reason(errno));
    const uint64_t total_writes = static_cast<uint64_t>(opt.writers) * opt.writes;
    printf("writing: %s x %s on sda1 while a backup reads %s into %s, and reads it again until "
           "the writes end\n",
           counted(opt.writers, "writer").c_str(), counted(opt.writes, "write").c_str(),
           node.c_str(), image_name.c_str());
    std::atomic<uint64_t> writes_done{0}, bytes_done{0}, read_done{0};
    std::atomic<double> writing_took{0};
    std::atomic<bool> writes_ended{false};
    workload work;
    image_read backup;
    const tracked_partition tracked{cfg.major, 1, part1_start, partition_sectors};
    std::optional<record_reader> records;
    {
        ticker t([&](double s) {
            double w = writing_took > 0 ? writing_took.load() : s;
            return "writes " + std::to_string(writes_done) + " of " + std::to_string(total_writes) +
                   ", " + mb_per_s(bytes_done, w) + "; backup read " + mib(read_done) + ", " +
                   mb_per_s(read_done, s);
        });
        std::thread reader(
            [&] { backup = read_image(node, frozen, allocated, out, read_done, &writes_ended); });
        if (opt.mode == 1)
            records.emplace(*ag, tracked, opt.drop_record);
        work = run_writers(m, opt, partition_bytes, sda1, writes_done, bytes_done);
        writing_took = work.seconds;
        writes_ended = true;
        reader.join();
        if (records)
            records->finish();
    }
    close(out);
    printf("writes: %llu in %s (%s written)\n", (unsigned long long)work.writes,
           secs(work.seconds).c_str(), mib(work.bytes).c_str());
    judge_medium(d, v);
    if (!work.error.empty()) {
        printf("  %s\n", work.error.c_str());
        v.fail(work.error);
    }
    // A pass that outlasted the writes was not read during them.
    judge_read(backup, node,
               backup.writes_ended_at < 0 ? "during the writes" : "from the writes' start", v);
    if (records)
        judge_records(records->finish(), tracked, sector_write_counts(opt, partition_bytes), frozen,
                      d, opt.fail_record_allocation, v);

    std::vector<struct session_list> entries;
    if (vzt::call_result r = ag->session_list(1, entries); r.value < 0 || entries.empty())
        fatal("the session list command failed: " + reason(r.error));
    const struct session_list &entry = entries.front();
    if (entry.error) {
        std::string text = ag->text(IOCTL_GET_SESSION_ERROR, id);
        printf("the session failed: %s\n", text.c_str());
        v.fail("the session failed: " + text);
    }

    vzt::check::image_report report;
    {
        ticker t([&](double s) { return "checking the image inside the driver, " + secs(s); });
        report = vzt::check::check_image(cs, d, frozen, &allocated);
    }
    const std::string from =
        report.sector.size() < 512 ? "" : holding_write("the image's sector", report.sector.data());
    const std::string checked =
        vzt::check::describe(report) + (from.empty() ? "" : " (" + from + ")");
    printf("frozen image check inside the driver: %s\n", checked.c_str());
    if (!report.ok)
        v.fail("frozen image " + checked);
    const uint64_t not_copied =
        account_for_copies(cs, opt, partition_bytes, sda1, work, entry.changed_blocks, v);

    image_read after;
    {
        std::atomic<uint64_t> read_after{0};
        ticker t([&](double s) {
            return "reading " + node + " again: " + mib(read_after) + " of " +
                   mib(partition_bytes) + ", " + mb_per_s(read_after, s);
        });
        after = read_image(node, frozen, allocated, -1, read_after);
    }
    judge_read(after, node, "after the writes", v);
    ksim::unlink_node(node);

    snap_shot_request stop = req;
    vzt::call_result stopped;
    {
        ticker t([&](double s) { return "stopping the session, " + secs(s); });
        stopped = ag->stop(stop);
    }
    if (stopped.value != 0)
        fatal("cannot stop the session: " + reason(stopped.error));
    started = false;
    struct stat st;
    if (stat(stop.backing_file, &st) != 0)
        fatal(std::string("cannot find the backing file ") + stop.backing_file + ": " +
              reason(errno));
    // The driver makes its backing file with no permissions at all; one kept for a look at it
    // is its owner's to read.
    if (dir.keeping() && chmod(stop.backing_file, 0600) != 0)
        fatal(std::string("cannot make the kept backing file ") + stop.backing_file +
              " readable: " + reason(errno));
    printf("session stopped; backing file %s: %s (%s allocated)\n", stop.backing_file,
           mib(static_cast<uint64_t>(st.st_size)).c_str(),
           mib(static_cast<uint64_t>(st.st_blocks) * 512).c_str());

    if (vzt::call_result r = ag->unload(); r.value != 0)
        fatal("the driver refused to shut down: " + reason(r.error));
    ag.reset();
    ksim::umount_fs(m);
    m = nullptr;
    ksim::destroy_disk(d);
    d = nullptr;
    if (int err = ksim::rmmod(module_name))
        fatal("cannot unload the driver: " + reason(err));
    loaded = false;
    const long kmalloc_left = ksim::kmalloc_live(), vmalloc_left = ksim::vmalloc_live(),
               pages_left = ksim::pages_live(), bios_left = ksim::bios_live(),
               files_left = ksim::files_live(), bdev_references_left = ksim::bdev_references();
    const size_t caches_left = ksim::slab_caches().size();
    printf("driver unloaded; kernel objects left: kmalloc %ld, vmalloc %ld, pages %ld, caches %zu, "
           "bios %ld, open files %ld, block device references %ld\n",
           kmalloc_left, vmalloc_left, pages_left, caches_left, bios_left, files_left,
           bdev_references_left);
    if (kmalloc_left || vmalloc_left || pages_left || caches_left || bios_left || files_left ||
        bdev_references_left)
        v.fail("kernel objects left after the unload");

    if (backup.error.empty())
        check_backup_image(dir, sda1.type, image_name, v);

    judge_kernel_log(opt.log, v);

    printf("summary:\n");
    printf("  origin: %s in %s, %s writes/s, %s\n", counted(work.writes, "write").c_str(),
           secs(work.seconds).c_str(), per_s(work.writes, work.seconds).c_str(),
           mb_per_s(work.bytes, work.seconds).c_str());
    printf("  read through %s: %s; %s in the pass after them\n", node.c_str(),
           backup_read_summary(backup).c_str(), mb_per_s(after.bytes, after.seconds).c_str());
    printf("  copies: %s; %llu of %s not copied because their blocks were free\n",
           counted(entry.changed_blocks, "chunk").c_str(), (unsigned long long)not_copied,
           counted(work.writes, "write").c_str());
    printf("  %s\n", served_from_summary(report).c_str());
    if (records) {
        const record_log &log = records->finish();
        printf("  change records: %llu in %s of writes, %s records/s; tracking %s\n",
               (unsigned long long)log.records, secs(work.seconds).c_str(),
               per_s(log.records, work.seconds).c_str(),
               log.tracking_lost ? "was lost" : "stayed 1");
    }
    if (dir.keeping()) {
        printf("  kept:\n");
        for (const std::string &file : dir.kept_files())
            printf("    %s\n", file.c_str());
    } else {
        printf("  the disk image, the backing file and %s are removed with %s (--keep DIR keeps "
               "them)\n",
               image_name.c_str(), dir.path().c_str());
    }
}

// Exit status 2: the run asked for cannot be made, for the reason given on standard error; no
// verdict is printed.
int refused(const std::string &why)
{
    fprintf(stderr, "vztsim: %s\n", why.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    options opt;
    opt.module = VZT_MODULE_PATH;
    std::string error;
    switch (parse_options(argc, argv, opt, error)) {
    case parse_outcome::help:
        print_usage(stdout);
        return 0;
    case parse_outcome::refused:
        return refused(error + "\n(vztsim --help lists the options)");
    case parse_outcome::run:
        break;
    }
    if (opt.features && !opt.features->empty()) {
        std::string why =
            mkfs_refusal(opt.fs, *opt.features, static_cast<uint64_t>(opt.partition_mb) << 20);
        if (!why.empty())
            return refused("--features: mke2fs refuses \"" + *opt.features + "\" for " + opt.fs +
                           ": " + why);
    }
    if (opt.fs == "reiserfs") {
        std::string why = mkfs_refusal(opt.fs, "", static_cast<uint64_t>(opt.partition_mb) << 20);
        if (!why.empty())
            return refused("--partition-mb: mkreiserfs refuses a " +
                           std::to_string(opt.partition_mb) + " MiB reiserfs: " + why);
    }
    handle_interrupts();
    // The place to work is the last thing checked before anything is made in it.
    std::optional<work_dir> dir;
    try {
        dir.emplace(opt.keep);
    } catch (const std::exception &e) {
        return refused(e.what());
    }
    verdict v;
    try {
        run(opt, *dir, v);
        dir.reset();
    } catch (const refusal &r) {
        dir.reset();
        stand_by_for_interrupt();
        return refused(r.what());
    } catch (const std::exception &e) {
        dir.reset();
        stand_by_for_interrupt();
        fprintf(stderr, "vztsim: %s\n", e.what());
        std::vector<std::string> log = ksim::log_lines();
        if (!log.empty()) {
            fprintf(stderr, "kernel log:\n");
            for (const std::string &line : log)
                fprintf(stderr, "  %s\n", line.c_str());
        }
        v.fail(e.what());
    }
    stand_by_for_interrupt();
    printf("%s\n", v.line().c_str());
    return v.passed() ? 0 : 1;
}
