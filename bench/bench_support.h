#pragma once

// What the benchmarks share: the loaded driver and its agent, RAM disks with one partition and
// their sessions, writes made of bios, the floor program that moves the same bytes on the host,
// and the report that puts every case beside its floor as medians with min and max.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "agent.h"

#include <linux/types.h>

struct block_device;
struct page;

namespace ksim
{
struct disk;
struct mount;
} // namespace ksim

namespace vzt::bench
{

constexpr unsigned page_bytes = 4096;
constexpr unsigned chunk_bytes = 65536;
constexpr sector_t chunk_sectors = chunk_bytes / 512;
constexpr sector_t page_sectors = page_bytes / 512;
constexpr unsigned pages_per_chunk = chunk_bytes / page_bytes;
// The copy thread writes its queue once more than 800 chunks wait.
constexpr unsigned copy_batch_chunks = 801;

// The loaded driver, its agent and a scratch directory for backing and floor files: in
// $VZT_BENCH_DIR, else in /dev/shm when it can be written, else in /tmp.
class driver
{
  public:
    driver() = default;
    driver(const driver &) = delete;
    driver &operator=(const driver &) = delete;

    bool load(std::string *why);
    // Unloads the driver; false (with the figures on stderr) when the kernel did not get back
    // everything it gave out while the driver was loaded.
    bool unload();

    vzt::agent &agent() { return *agent_; }
    const std::string &dir() const { return dir_; }

  private:
    struct objects {
        long kmalloc, vmalloc, pages, bios;
        bool operator==(const objects &) const = default;
    };
    static objects live_objects();

    std::string dir_;
    std::unique_ptr<vzt::agent> agent_;
    objects before_{};
};

// A RAM disk whose one partition holds a filesystem the driver has no allocation test for, so
// that every write to a never-copied chunk copies it; and the sessions running on it.
class origin_disk
{
  public:
    // Disk `index` (sda, sdb, ...) with a partition of `chunks` chunks that starts at sector 2048.
    origin_disk(driver &drv, unsigned index, sector_t chunks);
    ~origin_disk();
    origin_disk(const origin_disk &) = delete;
    origin_disk &operator=(const origin_disk &) = delete;

    bool ready() const { return mount_ != nullptr; }
    sector_t chunks() const { return chunks_; }
    struct block_device *partition();
    // The partition's device node, for reads through the block layer as a user task makes them.
    std::string node();
    // The device node of session i's virtual device.
    std::string image_node(unsigned i);
    // The host file that backs session i.
    const std::string &backing_file(unsigned i) const { return backing_files_.at(i); }

    bool start_sessions(unsigned count, std::string *why);
    void stop_sessions();
    bool restart_sessions(std::string *why);
    // Waits until the copy thread of every session has written `slots` slots of its backing file.
    bool wait_for_backing_writes(unsigned slots);

  private:
    driver &drv_;
    unsigned index_;
    sector_t chunks_;
    std::string name_;
    ksim::disk *disk_ = nullptr;
    ksim::mount *mount_ = nullptr;
    std::vector<snap_shot_request> sessions_;
    std::vector<std::string> backing_files_;
};

// Writes of one size to a block device from preallocated pages, one bio at a time, each waited
// for.
class bio_writer
{
  public:
    bio_writer(struct block_device *bdev, unsigned bytes);
    ~bio_writer();
    bio_writer(const bio_writer &) = delete;
    bio_writer &operator=(const bio_writer &) = delete;

    // 0, or the error the write ended with.
    int write(sector_t sector);

  private:
    struct block_device *bdev_;
    std::vector<struct page *> pages_;
};

// The floor of a first write: what a host program spends to keep the old bytes of a chunk and
// then change them. It reads the chunk's old 64 KiB out of a RAM buffer as large as the
// partition, pwrites them to the next 64 KiB slot of a file, then applies the write to the buffer.
class floor_writer
{
  public:
    floor_writer(const std::string &file, sector_t chunks);
    ~floor_writer();
    floor_writer(const floor_writer &) = delete;
    floor_writer &operator=(const floor_writer &) = delete;

    bool ready() const { return fd_ >= 0; }
    // A write of `bytes` (at most a chunk) at `sector`: 0, or -1 when the file write failed.
    int write(sector_t sector, unsigned bytes);
    // Empties the file; the next write goes to slot 0 again.
    void restart();

  private:
    std::string file_;
    std::vector<char> ram_;
    std::vector<char> old_chunk_;
    std::vector<char> data_;
    int fd_ = -1;
    off_t next_slot_ = 0;
};

// Partition-relative first sectors of `count` writes, one per chunk of [first, first + count):
// in chunk order for sequential 64 KiB writes, in a shuffled chunk order with a random page of
// each chunk for random 4 KiB ones. Distinct chunks, so that first writes never meet a copy.
std::vector<sector_t> first_write_sectors(bool random_4k, sector_t first, sector_t count,
                                          unsigned seed);

// Median, min and max of one figure over the repetitions of a case.
struct spread {
    double median = 0, min = 0, max = 0;
};

// The console report, and every case's real time (and counters) as median, min and max over its
// repetitions, for the table of ratios printed after the run.
class spread_reporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override;

    bool failed() const { return failed_; }
    // nullptr when the case did not run (filtered out, or failed).
    const spread *time(const std::string &name) const;
    const spread *counter(const std::string &name, const std::string &counter) const;

  private:
    // By case and figure: "" is the real time, "cpu" the CPU time, others are counters.
    std::map<std::string, std::map<std::string, spread>> figures_;
    bool failed_ = false;
};

// Registers min and max beside the library's own statistics, so that each case's report shows
// the spread of its repetitions.
benchmark::internal::Benchmark *with_spread(benchmark::internal::Benchmark *b);

// A benchmark program's start: reads the command line, with this program's defaults added where
// it does not say otherwise (five repetitions, shown as their statistics only, taken in a random
// interleaving so that a case and its floor see the same machine), and loads the driver. False,
// having said why on stderr, when either fails.
bool start_benchmarks(int argc, char **argv, driver &drv, const char *program);

// "1.23 (min 1.10, max 1.40)", for a figure and its spread.
std::string describe(const spread &s, const char *unit, double scale = 1.0);

} // namespace vzt::bench
