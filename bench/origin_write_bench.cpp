// What snapshot sessions cost a writer on the origin device. Every write is a bio that the
// benchmark thread submits to the partition and waits for, so the time measured is the hooked
// make_request function plus a RAM disk that completes inline. Each case is reported as a ratio
// to plain writes of the same size and pattern, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <ksim/tasks.h>

#include "agent.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/version.h>

namespace
{

constexpr unsigned sector_bytes = 512;
constexpr unsigned page_bytes = 4096;
constexpr unsigned chunk_bytes = 65536;
constexpr sector_t chunk_sectors = chunk_bytes / sector_bytes;
constexpr sector_t page_sectors = page_bytes / sector_bytes;
constexpr unsigned pages_per_chunk = chunk_bytes / page_bytes;

constexpr unsigned disk_major = 8;
constexpr sector_t partition_start = 2048;
// 1 GiB: enough never-copied chunks that a first-write run rarely has to restart its sessions.
constexpr sector_t partition_chunks = 16384;
// Chunks that plain writes and rewrites cover (the same ones, so that the two differ only in the
// path taken). A rewrite run copies them first: more than one copy-thread batch, so that rewrites
// meet both chunks already written to the backing file and chunks still held in memory.
constexpr sector_t rewritten_chunks = 1024;
// The copy thread writes its queue once more than 800 chunks wait.
constexpr sector_t copy_batch_chunks = 801;
constexpr auto backing_write_timeout = std::chrono::seconds(60);

enum class write_pattern { random_4k, sequential_64k };
enum class session_load { none, first_write, rewrite, two_sessions };

struct pattern_info {
    write_pattern pattern;
    const char *name;
    const char *label;
};
constexpr pattern_info patterns[] = {
    {write_pattern::random_4k, "4k_random", "4k random"},
    {write_pattern::sequential_64k, "64k_sequential", "64k sequential"},
};

struct load_info {
    session_load load;
    const char *name;
    unsigned sessions;
};
constexpr load_info loads[] = {
    {session_load::none, "no_session", 0},
    {session_load::first_write, "first-write", 1},
    {session_load::rewrite, "rewrite", 1},
    {session_load::two_sessions, "two-sessions", 2},
};

std::string case_name(const pattern_info &p, const load_info &l)
{
    return std::string("origin_write/") + p.name + "/" + l.name;
}

unsigned write_bytes(write_pattern p)
{
    return p == write_pattern::random_4k ? page_bytes : chunk_bytes;
}

// Partition-relative first sectors of the writes of a run, one per chunk of the span: in chunk
// order for sequential writes, a shuffled chunk order with a random page of each chunk for
// random ones. Distinct chunks, so that first writes never meet a chunk copied earlier.
std::vector<sector_t> write_sectors(write_pattern p, sector_t span)
{
    std::vector<sector_t> sectors(span);
    for (sector_t c = 0; c < span; ++c)
        sectors[c] = c * chunk_sectors;
    if (p == write_pattern::random_4k) {
        std::mt19937_64 rng(20240601);
        std::shuffle(sectors.begin(), sectors.end(), rng);
        for (auto &s : sectors)
            s += (rng() % pages_per_chunk) * page_sectors;
    }
    return sectors;
}

struct write_wait {
    struct completion done;
    int error = 0;
};

void note_write_end(struct bio *bio, int error)
{
    auto *w = static_cast<write_wait *>(bio->bi_private);
    w->error = error;
    complete(&w->done);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
void write_ended(struct bio *bio, int error)
{
    note_write_end(bio, error);
}
#else
int write_ended(struct bio *bio, unsigned int, int error)
{
    if (bio->bi_size)
        return 1;
    note_write_end(bio, error);
    return 0;
}
#endif

// Writes of one size to a block device, from preallocated pages, one bio at a time.
class bio_writer
{
  public:
    bio_writer(struct block_device *bdev, unsigned bytes) : bdev_(bdev)
    {
        for (unsigned i = 0; i < bytes / page_bytes; ++i) {
            struct page *page = alloc_page(GFP_KERNEL);
            memset(kmap(page), 0x5a + i, page_bytes);
            kunmap(page);
            pages_.push_back(page);
        }
    }
    ~bio_writer()
    {
        for (struct page *page : pages_)
            __free_page(page);
    }
    bio_writer(const bio_writer &) = delete;
    bio_writer &operator=(const bio_writer &) = delete;

    // 0, or the error the write ended with.
    int write(sector_t sector)
    {
        struct bio *bio = bio_alloc(GFP_NOIO, static_cast<int>(pages_.size()));
        if (!bio)
            return -ENOMEM;
        bio->bi_bdev = bdev_;
        bio->bi_sector = sector;
        for (struct page *page : pages_) {
            if (bio_add_page(bio, page, page_bytes, 0) != static_cast<int>(page_bytes)) {
                bio_put(bio);
                return -EIO;
            }
        }
        write_wait w;
        init_completion(&w.done);
        bio->bi_end_io = write_ended;
        bio->bi_private = &w;
        submit_bio(WRITE, bio);
        wait_for_completion(&w.done);
        bio_put(bio);
        return w.error;
    }

  private:
    struct block_device *bdev_;
    std::vector<struct page *> pages_;
};

// Live objects of the kernel's allocators, to tell whether a run gave back all it took.
struct kernel_objects {
    long kmalloc = ksim::kmalloc_live();
    long vmalloc = ksim::vmalloc_live();
    long pages = ksim::pages_live();
    long bios = ksim::bios_live();

    bool operator==(const kernel_objects &) const = default;
};

// The loaded driver, a disk with one mounted partition, and the sessions of the case being run.
class bench_setup
{
  public:
    bool load(std::string *why)
    {
        char dir_template[] = "/tmp/origin_write_bench.XXXXXX";
        if (!mkdtemp(dir_template)) {
            *why = "cannot make a temporary directory";
            return false;
        }
        dir_ = dir_template;
        vzt::make_control_node();
        if (int r = ksim::insmod(VZT_MODULE_PATH); r != 0) {
            *why = "insmod failed (" + std::to_string(r) + "): " + ksim::log_text();
            return false;
        }
        agent_ = std::make_unique<vzt::agent>();
        if (!agent_->is_open()) {
            *why = "cannot open the control device";
            return false;
        }
        ksim::disk_config cfg;
        cfg.name = "sda";
        cfg.major = disk_major;
        cfg.sectors = partition_start + partition_chunks * chunk_sectors;
        cfg.partitions = {{partition_start, partition_chunks * chunk_sectors}};
        cfg.completion = ksim::completion_mode::inline_;
        disk_ = ksim::create_disk(cfg);
        // A filesystem type the driver has no allocation test for, so every write counts as
        // touching allocated blocks and is copied.
        if (disk_)
            mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 1), "xfs");
        if (!mount_) {
            *why = "cannot make and mount the disk";
            return false;
        }
        return true;
    }

    void unload()
    {
        stop_sessions();
        if (mount_)
            ksim::umount_fs(mount_);
        if (disk_)
            ksim::destroy_disk(disk_);
        agent_.reset();
        if (ksim::module_loaded("vztdriver"))
            ksim::rmmod("vztdriver");
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    struct block_device *partition() { return ksim::mount_bdev(mount_); }

    bool start_sessions(unsigned count, std::string *why)
    {
        for (unsigned i = 0; i < count; ++i) {
            std::string base = dir_ + "/session" + std::to_string(i);
            snap_shot_request req = vzt::start_request(disk_major, 1, "sda1", "/dev/sda1", base);
            if (agent_->start(req).value != 0) {
                *why = "session start failed: " + ksim::log_text();
                return false;
            }
            sessions_.push_back(req);
            backing_files_.push_back(base + ".cow_vzt" + std::to_string(req.id));
        }
        return true;
    }

    void stop_sessions()
    {
        for (auto &req : sessions_)
            agent_->stop(req);
        for (auto &file : backing_files_)
            std::filesystem::remove(file);
        sessions_.clear();
        backing_files_.clear();
    }

    bool restart_sessions(std::string *why)
    {
        unsigned count = static_cast<unsigned>(sessions_.size());
        stop_sessions();
        ksim::clear_log();
        return start_sessions(count, why);
    }

    // Waits until the copy thread of every session has written `bytes` of its backing file, so
    // that a batch write does not run inside the timed part.
    bool wait_for_backing_writes(off_t bytes)
    {
        auto deadline = std::chrono::steady_clock::now() + backing_write_timeout;
        for (const auto &file : backing_files_) {
            struct stat st;
            while (stat(file.c_str(), &st) != 0 || st.st_size < bytes) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

  private:
    std::string dir_;
    std::unique_ptr<vzt::agent> agent_;
    ksim::disk *disk_ = nullptr;
    ksim::mount *mount_ = nullptr;
    std::vector<snap_shot_request> sessions_;
    std::vector<std::string> backing_files_;
};

bench_setup setup;

// Writes the first `count` of `sectors` untimed, so that every running session copies those
// chunks, and waits until the copy thread has written its full batches.
bool copy_before_timing(bio_writer &writer, const std::vector<sector_t> &sectors, size_t count,
                        std::string *why)
{
    for (size_t i = 0; i < count; ++i) {
        if (writer.write(sectors[i]) != 0) {
            *why = "a write that copies a chunk failed";
            return false;
        }
    }
    off_t batches = static_cast<off_t>(count / copy_batch_chunks);
    if (!setup.wait_for_backing_writes(batches * copy_batch_chunks * chunk_bytes)) {
        *why = "the copy thread did not write its batch";
        return false;
    }
    return true;
}

// Writes made before timing starts: a rewrite run copies every chunk it will rewrite; a
// first-write run lets the copy thread go through one batch, so that the time measured is the
// steady state (warm page allocator, a batch write every 801 copies) rather than the cold start.
size_t untimed_writes(session_load load, size_t span)
{
    switch (load) {
    case session_load::rewrite:
        return span;
    case session_load::first_write:
    case session_load::two_sessions:
        return copy_batch_chunks;
    default:
        return 0;
    }
}

void origin_write(benchmark::State &state, write_pattern pattern, const load_info &load)
{
    bool first_writes =
        load.load == session_load::first_write || load.load == session_load::two_sessions;
    sector_t span = first_writes ? partition_chunks : rewritten_chunks;
    std::vector<sector_t> sectors = write_sectors(pattern, span);
    bio_writer writer(setup.partition(), write_bytes(pattern));
    std::string why;
    if (!setup.start_sessions(load.sessions, &why) ||
        !copy_before_timing(writer, sectors, untimed_writes(load.load, span), &why)) {
        setup.stop_sessions();
        state.SkipWithError(why.c_str());
        return;
    }

    size_t next = untimed_writes(load.load, span);
    for (auto _ : state) {
        if (next == sectors.size()) {
            next = 0;
            if (first_writes) {
                state.PauseTiming();
                bool restarted = setup.restart_sessions(&why);
                state.ResumeTiming();
                if (!restarted) {
                    state.SkipWithError(why.c_str());
                    break;
                }
            }
        }
        if (int error = writer.write(sectors[next++]); error != 0) {
            why = "write ended with error " + std::to_string(error);
            state.SkipWithError(why.c_str());
            break;
        }
    }
    setup.stop_sessions();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * write_bytes(pattern));
}

// The console output, and the real time per write of every case, by name.
class time_collector : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            if (run.error_occurred)
                failed_ = true;
            else if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }

    bool failed() const { return failed_; }

    // "4k random: first-write 7.9x, rewrite 1.1x, two-sessions 12.3x", per pattern whose
    // baseline ran.
    void print_ratios() const
    {
        std::printf("\nTime per write relative to no session (same run):\n");
        for (const auto &p : patterns) {
            auto base = times_.find(case_name(p, loads[0]));
            if (base == times_.end() || base->second <= 0)
                continue;
            std::printf("  %s:", p.label);
            const char *sep = " ";
            for (const auto &l : loads) {
                auto t = times_.find(case_name(p, l));
                if (l.load == session_load::none || t == times_.end())
                    continue;
                std::printf("%s%s %.1fx", sep, l.name, t->second / base->second);
                sep = ", ";
            }
            std::printf("  (no session: %.2f us per write)\n", base->second);
        }
    }

  private:
    std::map<std::string, double> times_;
    bool failed_ = false;
};

void register_cases()
{
    for (const auto &p : patterns)
        for (const auto &l : loads)
            benchmark::RegisterBenchmark(case_name(p, l).c_str(), origin_write, p.pattern, l)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
}

// Whatever the driver took while loaded must be back once it is unloaded.
bool report_leaks(const kernel_objects &before)
{
    kernel_objects after;
    bool threads_left = !ksim::live_kernel_threads().empty();
    if (after == before && !threads_left && ksim::leak_reports().empty())
        return false;
    std::fprintf(stderr,
                 "leak after unload: kmalloc %ld -> %ld, vmalloc %ld -> %ld, pages %ld -> %ld, "
                 "bios %ld -> %ld, kernel threads left: %s\n",
                 before.kmalloc, after.kmalloc, before.vmalloc, after.vmalloc, before.pages,
                 after.pages, before.bios, after.bios, threads_left ? "yes" : "no");
    for (const auto &report : ksim::leak_reports())
        std::fprintf(stderr, "  %s\n", report.c_str());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    kernel_objects before;
    std::string why;
    if (!setup.load(&why)) {
        std::fprintf(stderr, "origin_write_bench: %s\n", why.c_str());
        setup.unload();
        return 1;
    }
    register_cases();
    time_collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    setup.unload();

    reporter.print_ratios();
    bool leaked = report_leaks(before);
    return reporter.failed() || leaked ? 1 : 0;
}
