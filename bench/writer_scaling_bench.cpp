// How first writes scale with the number of writers: 1, 2, 4 and 8 writers, each on a disk of its
// own with a session of its own, set beside the same number of floor programs (each with a RAM
// buffer and a file of its own) in the same run. A round is two copy-thread batches of random
// 4 KiB first writes per writer, timed until each backing file holds the first batch: the copy
// thread writes one batch for every 801 copies, as in a long run. (The second batch starts
// only when more than 800 copies wait after the first pass took its queue, which may have been
// more than 801 long.)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace
{

using namespace vzt::bench;

constexpr unsigned max_writers = 8;
constexpr unsigned writer_counts[] = {1, 2, 4, 8};
constexpr sector_t partition_chunks = 2048;
constexpr unsigned writes_per_round = 2 * copy_batch_chunks;
static_assert(writes_per_round <= partition_chunks);

std::string case_name(unsigned writers, bool floor)
{
    return std::string("first_writes/") + (floor ? "floor" : "driver") +
           "/writers:" + std::to_string(writers);
}

driver drv;
std::vector<std::unique_ptr<origin_disk>> disks;
std::vector<std::unique_ptr<floor_writer>> floors;

// Runs body(i) on `writers` threads at once and returns the wall time from the common start to
// the end of the last.
template <typename Body> double timed_on_threads(unsigned writers, Body body)
{
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            body(i);
        });
    while (ready.load() != writers)
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto &t : threads)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void floor_round(benchmark::State &state, unsigned writers)
{
    std::vector<std::vector<sector_t>> sectors;
    for (unsigned i = 0; i < writers; ++i)
        sectors.push_back(first_write_sectors(true, 0, writes_per_round, 11 + i));
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        for (unsigned i = 0; i < writers; ++i)
            floors[i]->restart();
        double seconds = timed_on_threads(writers, [&](unsigned i) {
            for (sector_t s : sectors[i])
                if (floors[i]->write(s, page_bytes) != 0)
                    failed = true;
        });
        state.SetIterationTime(seconds);
    }
    if (failed)
        state.SkipWithError("a floor file write failed");
}

void driver_round(benchmark::State &state, unsigned writers)
{
    std::vector<std::unique_ptr<bio_writer>> bio_writers;
    std::vector<std::vector<sector_t>> sectors;
    for (unsigned i = 0; i < writers; ++i) {
        bio_writers.push_back(std::make_unique<bio_writer>(disks[i]->partition(), page_bytes));
        sectors.push_back(first_write_sectors(true, 0, writes_per_round, 11 + i));
    }
    std::string why;
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        for (unsigned i = 0; i < writers; ++i) {
            disks[i]->stop_sessions();
            if (!disks[i]->start_sessions(1, &why)) {
                state.SkipWithError(why.c_str());
                return;
            }
        }
        double seconds = timed_on_threads(writers, [&](unsigned i) {
            for (sector_t s : sectors[i])
                if (bio_writers[i]->write(s) != 0)
                    failed = true;
            if (!disks[i]->wait_for_backing_writes(copy_batch_chunks))
                failed = true;
        });
        state.SetIterationTime(seconds);
    }
    for (unsigned i = 0; i < writers; ++i)
        disks[i]->stop_sessions();
    if (failed)
        state.SkipWithError("a write failed, or the copy thread did not write its batch");
}

void first_writes(benchmark::State &state, unsigned writers, bool floor)
{
    if (floor)
        floor_round(state, writers);
    else
        driver_round(state, writers);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * writers * writes_per_round);
}

void register_cases()
{
    for (unsigned writers : writer_counts)
        for (bool floor : {true, false})
            with_spread(benchmark::RegisterBenchmark(case_name(writers, floor).c_str(),
                                                     first_writes, writers, floor))
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
}

// Throughput with n writers over throughput with one: n * T(1) / T(n) for rounds of equal size
// per writer.
double scaling(const spread &one, const spread &n, unsigned writers)
{
    return writers * one.median / n.median;
}

} // namespace

int main(int argc, char **argv)
{
    if (!start_benchmarks(argc, argv, drv, "writer_scaling_bench"))
        return 1;
    for (unsigned i = 0; i < max_writers; ++i) {
        disks.push_back(std::make_unique<origin_disk>(drv, i, partition_chunks));
        floors.push_back(std::make_unique<floor_writer>(drv.dir() + "/floor" + std::to_string(i),
                                                        partition_chunks));
        if (!disks.back()->ready() || !floors.back()->ready()) {
            std::fprintf(stderr, "writer_scaling_bench: cannot make disk or floor file %u\n", i);
            return 1;
        }
    }
    register_cases();
    spread_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    floors.clear();
    disks.clear();
    bool clean = drv.unload();

    std::printf("\nRounds of %u first writes per writer, median (min, max) over the repetitions; "
                "scaling is the throughput over one writer's:\n",
                writes_per_round);
    const spread *floor_one = reporter.time(case_name(1, true));
    const spread *driver_one = reporter.time(case_name(1, false));
    for (unsigned writers : writer_counts) {
        const spread *f = reporter.time(case_name(writers, true));
        const spread *d = reporter.time(case_name(writers, false));
        if (!f || !d || !floor_one || !driver_one)
            continue;
        double floor_scaling = scaling(*floor_one, *f, writers);
        double driver_scaling = scaling(*driver_one, *d, writers);
        std::printf("  %u writer%s driver %s, floor %s: scaling driver %.2f, floor %.2f, "
                    "driver/floor %.2f%s\n",
                    writers, writers == 1 ? ": " : "s:", describe(*d, " ms").c_str(),
                    describe(*f, " ms").c_str(), driver_scaling, floor_scaling,
                    driver_scaling / floor_scaling, writers == 8 ? "   (goal: >= 0.9)" : "");
    }
    return reporter.failed() || !clean ? 1 : 0;
}
