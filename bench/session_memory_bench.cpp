// The kernel memory a session holds, from the allocators' own byte counts: an idle session on a
// 1 GiB partition, and what each copied chunk adds while the copy thread still holds its old
// contents in memory and once it has written them to the backing file.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <ksim/memory.h>

#include "bench_support.h"

namespace
{

using namespace vzt::bench;

constexpr sector_t partition_chunks = 16384;
// Copies that stay in memory (fewer than a copy-thread batch), then enough to make a batch.
constexpr unsigned held_chunks = 400;
constexpr unsigned written_chunks = copy_batch_chunks;

driver drv;
origin_disk *disk;

long kernel_bytes()
{
    return ksim::memory_in_use().total();
}

// The copy thread frees a chunk's pages after writing them: waits until it has freed them all.
bool wait_for_pages(long pages)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ksim::pages_live() != pages) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void session_memory(benchmark::State &state)
{
    bio_writer writer(disk->partition(), page_bytes);
    std::string why;
    for (auto _ : state) {
        long before = kernel_bytes();
        if (!disk->start_sessions(1, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        long idle = kernel_bytes();
        long idle_pages = ksim::pages_live();
        bool wrote = true;
        sector_t c = 0;
        for (; c < held_chunks; ++c)
            wrote = writer.write(c * chunk_sectors) == 0 && wrote;
        long held = kernel_bytes();
        for (; c < written_chunks; ++c)
            wrote = writer.write(c * chunk_sectors) == 0 && wrote;
        if (!wrote) {
            state.SkipWithError("a write that copies a chunk failed");
            return;
        }
        if (!disk->wait_for_backing_writes(written_chunks) || !wait_for_pages(idle_pages)) {
            state.SkipWithError("the copy thread did not write its batch");
            return;
        }
        long written = kernel_bytes();
        disk->stop_sessions();
        state.counters["idle_session_bytes"] = static_cast<double>(idle - before);
        state.counters["held_chunk_bytes"] = static_cast<double>(held - idle) / held_chunks;
        state.counters["written_chunk_bytes"] =
            static_cast<double>(written - idle) / written_chunks;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!start_benchmarks(argc, argv, drv, "session_memory_bench"))
        return 1;
    disk = new origin_disk(drv, 0, partition_chunks);
    if (!disk->ready()) {
        std::fprintf(stderr, "session_memory_bench: cannot make and mount the disk\n");
        return 1;
    }
    with_spread(benchmark::RegisterBenchmark("session_memory/1GiB_partition", session_memory))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    spread_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    delete disk;
    bool clean = drv.unload();

    const char *name = "session_memory/1GiB_partition";
    const spread *idle = reporter.counter(name, "idle_session_bytes");
    const spread *held = reporter.counter(name, "held_chunk_bytes");
    const spread *written = reporter.counter(name, "written_chunk_bytes");
    if (idle && held && written) {
        std::printf("\nKernel memory of a session, median (min, max) over the repetitions:\n");
        std::printf("  idle session on a 1 GiB partition: %s   (goal: <= 8.41 MB)\n",
                    describe(*idle, " MB", 1e-6).c_str());
        std::printf("  per copied chunk held in memory:   %s\n",
                    describe(*held, " KB", 1e-3).c_str());
        std::printf("  per copied chunk written to file:  %s\n", describe(*written, " B").c_str());
    }
    return reporter.failed() || !clean ? 1 : 0;
}
