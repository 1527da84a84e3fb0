// What snapshot sessions cost a writer on the origin device. Every write is a bio that the
// benchmark thread submits to the partition and waits for, on a RAM disk that completes inline.
// First writes (each one copies a chunk) are set beside the floor: a host program that moves the
// same bytes (old chunk out of a RAM buffer, pwrite to the next slot of a file, then the write).
// Rewrites of copied chunks are set beside the same writes with no session.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

namespace
{

using namespace vzt::bench;

// 1 GiB: enough never-copied chunks that a first-write run rarely has to restart its sessions.
constexpr sector_t partition_chunks = 16384;
// Chunks that plain writes and rewrites cover (the same ones, so that the two differ only in the
// path taken). A rewrite run copies them first: more than one copy-thread batch, so that rewrites
// meet both chunks already written to the backing file and chunks still held in memory.
constexpr sector_t rewritten_chunks = 1024;

enum class load_kind { floor, first_write, two_sessions, no_session, rewrite };

struct pattern_info {
    bool random_4k;
    const char *name;
    const char *label;
};
constexpr pattern_info patterns[] = {
    {true, "4k_random", "4 KiB random"},
    {false, "64k_sequential", "64 KiB sequential"},
};

struct load_info {
    load_kind kind;
    const char *name;
    unsigned sessions;
};
constexpr load_info loads[] = {
    {load_kind::floor, "floor", 0},
    {load_kind::first_write, "first_write", 1},
    {load_kind::two_sessions, "first_write_two_sessions", 2},
    {load_kind::no_session, "no_session", 0},
    {load_kind::rewrite, "rewrite", 1},
};

std::string case_name(const pattern_info &p, load_kind kind)
{
    for (const auto &l : loads)
        if (l.kind == kind)
            return std::string("origin_write/") + p.name + "/" + l.name;
    return {};
}

unsigned write_bytes(const pattern_info &p)
{
    return p.random_4k ? page_bytes : chunk_bytes;
}

bool first_writes(load_kind kind)
{
    return kind == load_kind::floor || kind == load_kind::first_write ||
           kind == load_kind::two_sessions;
}

driver drv;
origin_disk *disk;
floor_writer *floor_program;

// Writes made before timing starts: a rewrite run copies every chunk it will rewrite; a
// first-write run lets the copy thread go through one batch, so that the time measured is the
// steady state (a batch write every 801 copies) rather than the cold start.
size_t untimed_writes(load_kind kind, size_t span)
{
    switch (kind) {
    case load_kind::rewrite:
        return span;
    case load_kind::first_write:
    case load_kind::two_sessions:
        return copy_batch_chunks;
    default:
        return 0;
    }
}

bool write_untimed(bio_writer &writer, const std::vector<sector_t> &sectors, size_t count,
                   std::string *why)
{
    for (size_t i = 0; i < count; ++i) {
        if (writer.write(sectors[i]) != 0) {
            *why = "a write that copies a chunk failed";
            return false;
        }
    }
    if (!disk->wait_for_backing_writes(static_cast<unsigned>(count / copy_batch_chunks) *
                                       copy_batch_chunks)) {
        *why = "the copy thread did not write its batch";
        return false;
    }
    return true;
}

void run_floor(benchmark::State &state, const pattern_info &pattern)
{
    std::vector<sector_t> sectors = first_write_sectors(pattern.random_4k, 0, partition_chunks, 7);
    floor_program->restart();
    size_t next = 0;
    for (auto _ : state) {
        if (next == sectors.size()) {
            state.PauseTiming();
            floor_program->restart();
            next = 0;
            state.ResumeTiming();
        }
        if (floor_program->write(sectors[next++], write_bytes(pattern)) != 0) {
            state.SkipWithError("the floor's file write failed");
            break;
        }
    }
}

void run_driver(benchmark::State &state, const pattern_info &pattern, const load_info &load)
{
    sector_t span = first_writes(load.kind) ? partition_chunks : rewritten_chunks;
    std::vector<sector_t> sectors = first_write_sectors(pattern.random_4k, 0, span, 7);
    bio_writer writer(disk->partition(), write_bytes(pattern));
    std::string why;
    size_t next = untimed_writes(load.kind, span);
    if (!disk->start_sessions(load.sessions, &why) || !write_untimed(writer, sectors, next, &why)) {
        disk->stop_sessions();
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        if (next == sectors.size()) {
            next = 0;
            if (first_writes(load.kind)) {
                state.PauseTiming();
                bool restarted = disk->restart_sessions(&why);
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
    disk->stop_sessions();
}

void origin_write(benchmark::State &state, const pattern_info &pattern, const load_info &load)
{
    if (load.kind == load_kind::floor)
        run_floor(state, pattern);
    else
        run_driver(state, pattern, load);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * write_bytes(pattern));
}

void register_cases()
{
    for (const auto &p : patterns)
        for (const auto &l : loads)
            with_spread(
                benchmark::RegisterBenchmark(case_name(p, l.kind).c_str(), origin_write, p, l))
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
}

void print_ratio(const spread_reporter &report, const pattern_info &p, load_kind kind,
                 load_kind base_kind, const char *base_label, const char *goal)
{
    const spread *t = report.time(case_name(p, kind));
    const spread *base = report.time(case_name(p, base_kind));
    if (!t || !base || base->median <= 0)
        return;
    const spread *cpu = report.counter(case_name(p, kind), "cpu");
    const spread *base_cpu = report.counter(case_name(p, base_kind), "cpu");
    std::printf("  %-18s %-26s %s, %s %s: wall %.2fx, cpu %.2fx%s\n", p.label,
                case_name(p, kind).c_str() + case_name(p, kind).rfind('/') + 1,
                describe(*t, " us").c_str(), base_label, describe(*base, " us").c_str(),
                t->median / base->median, cpu->median / base_cpu->median, goal);
}

} // namespace

int main(int argc, char **argv)
{
    if (!start_benchmarks(argc, argv, drv, "origin_write_bench"))
        return 1;
    disk = new origin_disk(drv, 0, partition_chunks);
    floor_program = new floor_writer(drv.dir() + "/floor", partition_chunks);
    if (!disk->ready() || !floor_program->ready()) {
        std::fprintf(stderr, "origin_write_bench: cannot make the disk or the floor's file\n");
        return 1;
    }
    register_cases();
    spread_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    delete floor_program;
    delete disk;
    bool clean = drv.unload();

    std::printf("\nTime per write, median (min, max) over the repetitions, and median ratios:\n");
    for (const auto &p : patterns) {
        print_ratio(reporter, p, load_kind::first_write, load_kind::floor, "floor",
                    "   (goal: cpu <= 1.8x, wall as the floor's)");
        print_ratio(reporter, p, load_kind::two_sessions, load_kind::floor, "floor", "");
        print_ratio(reporter, p, load_kind::rewrite, load_kind::no_session, "no session",
                    p.random_4k ? "   (goal: wall <= 1.30x)" : "   (goal: wall <= 1.10x)");
    }
    return reporter.failed() || !clean ? 1 : 0;
}
