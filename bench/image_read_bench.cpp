// Sequential reads of a session's image through its virtual device (/dev/vztN), set beside reads
// of the same range of the origin partition in the same run, for the three places an image chunk
// can live: never copied (still on the origin), copied and written to the backing file, and
// copied but still held in memory by the copy thread. Chunks in the backing file are also set
// beside the host's own reads of as many bytes of that file, one page per pread: what the virtual
// thread's transfers, one per page, cost on this host before any work of the driver's.
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <ksim/syscalls.h>

#include "bench_support.h"

namespace
{

using namespace vzt::bench;

constexpr sector_t partition_chunks = 4096;
// Each case reads this many chunks, in reads of read_bytes.
constexpr sector_t range_chunks = 256;
constexpr size_t read_bytes = 1 << 20;

// Where each kind of chunk lies. The first batch of copies fills the backing file; the copies
// after it stay in memory, since the copy thread waits for more than 800 of them.
constexpr sector_t in_file_first = 0;
constexpr sector_t in_memory_first = copy_batch_chunks;
constexpr sector_t in_memory_count = 512;
constexpr sector_t never_copied_first = 2048;
static_assert(in_memory_count < copy_batch_chunks && range_chunks <= in_memory_count);
static_assert(in_memory_first + in_memory_count <= never_copied_first);
static_assert(never_copied_first + range_chunks <= partition_chunks);

enum class chunk_place { never_copied, in_file, in_memory };

struct place_info {
    chunk_place place;
    const char *name;
    sector_t first;
    double goal; // the image's speed as a share of the origin's, at least
};
constexpr place_info places[] = {
    {chunk_place::never_copied, "never_copied", never_copied_first, 0.45},
    {chunk_place::in_file, "copied_in_file", in_file_first, 0.33},
    {chunk_place::in_memory, "copied_in_memory", in_memory_first, 0.60},
};

std::string case_name(const place_info &p, bool image)
{
    return std::string("image_read/") + p.name + (image ? "/vzt" : "/origin");
}

driver drv;
origin_disk *disk;
int origin_fd = -1;
int image_fd = -1;
int backing_fd = -1; // a host descriptor of the session's backing file

// One session whose chunks lie as the cases need them.
bool prepare_session(std::string *why)
{
    if (!disk->start_sessions(1, why))
        return false;
    bio_writer writer(disk->partition(), chunk_bytes);
    for (sector_t c = 0; c < copy_batch_chunks + in_memory_count; ++c) {
        if (writer.write(c * chunk_sectors) != 0) {
            *why = "a write that copies a chunk failed";
            return false;
        }
    }
    if (!disk->wait_for_backing_writes(copy_batch_chunks)) {
        *why = "the copy thread did not write its batch";
        return false;
    }
    origin_fd = ksim::sys_open(disk->node(), 0);
    image_fd = ksim::sys_open(disk->image_node(0), 0);
    backing_fd = open(disk->backing_file(0).c_str(), O_RDONLY | O_CLOEXEC);
    if (origin_fd < 0 || image_fd < 0 || backing_fd < 0) {
        *why = "cannot open the origin, the virtual device or the backing file";
        return false;
    }
    return true;
}

void image_read(benchmark::State &state, const place_info &place, bool image)
{
    std::vector<char> buf(read_bytes);
    int fd = image ? image_fd : origin_fd;
    int64_t first = static_cast<int64_t>(place.first) * chunk_bytes;
    int64_t end = first + static_cast<int64_t>(range_chunks) * chunk_bytes;
    for (auto _ : state) {
        for (int64_t pos = first; pos < end; pos += read_bytes) {
            if (ksim::sys_pread(fd, buf.data(), read_bytes, pos) !=
                static_cast<ssize_t>(read_bytes)) {
                state.SkipWithError("a read failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (end - first));
}

// The host's reads of the first range_chunks slots of the backing file, a page per pread, into
// a buffer of the size the image reads use.
void host_page_reads(benchmark::State &state)
{
    std::vector<char> buf(read_bytes);
    const int64_t end = static_cast<int64_t>(range_chunks) * chunk_bytes;
    for (auto _ : state) {
        for (int64_t pos = 0; pos < end; pos += page_bytes) {
            char *to = buf.data() + pos % static_cast<int64_t>(read_bytes);
            if (pread(backing_fd, to, page_bytes, pos) != static_cast<ssize_t>(page_bytes)) {
                state.SkipWithError("a read of the backing file failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * end);
}

const char *const host_case = "image_read/copied_in_file/host_page_reads";

void register_cases()
{
    with_spread(benchmark::RegisterBenchmark(host_case, host_page_reads))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    for (const auto &p : places)
        for (bool image : {false, true})
            with_spread(
                benchmark::RegisterBenchmark(case_name(p, image).c_str(), image_read, p, image))
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
}

} // namespace

int main(int argc, char **argv)
{
    if (!start_benchmarks(argc, argv, drv, "image_read_bench"))
        return 1;
    std::string why;
    disk = new origin_disk(drv, 0, partition_chunks);
    if (!disk->ready() || !prepare_session(&why)) {
        std::fprintf(stderr, "image_read_bench: %s\n",
                     disk->ready() ? why.c_str() : "cannot make and mount the disk");
        return 1;
    }
    register_cases();
    spread_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    close(backing_fd);
    ksim::sys_close(image_fd);
    ksim::sys_close(origin_fd);
    delete disk;
    bool clean = drv.unload();

    std::printf("\nReads of %llu MiB, median (min, max) over the repetitions, and the image's "
                "speed as a share of the origin's:\n",
                static_cast<unsigned long long>(range_chunks * chunk_bytes >> 20));
    for (const auto &p : places) {
        const spread *vzt = reporter.time(case_name(p, true));
        const spread *origin = reporter.time(case_name(p, false));
        if (!vzt || !origin || vzt->median <= 0)
            continue;
        std::printf("  %-17s /dev/vzt %s, origin %s: %.2fx   (goal: >= %.2fx)\n", p.name,
                    describe(*vzt, " ms").c_str(), describe(*origin, " ms").c_str(),
                    origin->median / vzt->median, p.goal);
    }
    const spread *host = reporter.time(host_case);
    const spread *origin = reporter.time(case_name(places[1], false));
    if (host && origin && host->median > 0)
        std::printf("  the host's own reads of the backing file, a page per pread: %s, %.2fx the "
                    "origin's time: a read of chunks in the file cannot reach more than %.2fx\n",
                    describe(*host, " ms").c_str(), host->median / origin->median,
                    origin->median / host->median);
    return reporter.failed() || !clean ? 1 : 0;
}
