/*
 * Sets up the benchmark programs against a simulated kernel. driver loads the module and its agent
 * with a fresh scratch directory, and on unload compares the kernel's live object counts with
 * those taken at load. origin_disk builds a RAM disk with one mounted partition and starts,
 * restarts and stops sessions on it, keeping each session's request and backing file. bio_writer
 * and floor_writer make the measured writes and their host-side floor. spread_reporter gathers
 * median, min and max per case from the aggregate runs that with_spread adds. Sessions need
 * start_benchmarks to have loaded the driver first.
 */
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>
#include <ksim/tasks.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/version.h>

namespace vzt::bench
{

namespace
{

// Origin disks use major 8 with 16 minors each, so disk index 1 is sdb and its partition is minor
// 17. Virtual devices use major 121 with the session id as minor.
constexpr unsigned disk_major = 8;
constexpr unsigned virtual_major = 121;
constexpr sector_t partition_start = 2048;
constexpr auto backing_write_timeout = std::chrono::seconds(120);

// Backing files and floor files go to memory (tmpfs) unless VZT_BENCH_DIR names another place,
// so that neither side's figures depend on when the host writes its dirty pages back.
std::string scratch_parent()
{
    if (const char *dir = std::getenv("VZT_BENCH_DIR"))
        return dir;
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

} // namespace

driver::objects driver::live_objects()
{
    return {ksim::kmalloc_live(), ksim::vmalloc_live(), ksim::pages_live(), ksim::bios_live()};
}

// The counts are taken before anything is made, so everything the module and its sessions take
// later must be given back for unload to report a clean run. A false return can leave the
// directory or the module behind; start_benchmarks then calls unload to clear them.
bool driver::load(std::string *why)
{
    before_ = live_objects();
    std::string dir_template = scratch_parent() + "/vzt_bench.XXXXXX";
    // mkdtemp overwrites the XXXXXX in the buffer, so dir_ gets the real name.
    if (!mkdtemp(dir_template.data())) {
        *why = "cannot make a directory in " + scratch_parent();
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
    return true;
}

bool driver::unload()
{
    // The agent is destroyed first, so its hold on the control device ends before rmmod.
    agent_.reset();
    if (ksim::module_loaded("vztdriver"))
        ksim::rmmod("vztdriver");
    // dir_ is empty when mkdtemp failed.
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
    objects after = live_objects();
    bool threads_left = !ksim::live_kernel_threads().empty();
    // The run is clean only when all four counts equal those at load, no kernel thread is left and
    // the simulator reported no leak.
    if (after == before_ && !threads_left && ksim::leak_reports().empty())
        return true;
    std::fprintf(stderr,
                 "leak after unload: kmalloc %ld -> %ld, vmalloc %ld -> %ld, pages %ld -> %ld, "
                 "bios %ld -> %ld, kernel threads left: %s\n",
                 before_.kmalloc, after.kmalloc, before_.vmalloc, after.vmalloc, before_.pages,
                 after.pages, before_.bios, after.bios, threads_left ? "yes" : "no");
    for (const auto &report : ksim::leak_reports())
        std::fprintf(stderr, "  %s\n", report.c_str());
    return false;
}

// For 4096 chunks the disk has 2048 + 4096 × 128 = 526336 sectors, and partition 1 covers all but
// the first 2048. mount_ stays null when the disk or the mount fails, and ready() reports that.
origin_disk::origin_disk(driver &drv, unsigned index, sector_t chunks)
    : drv_(drv), index_(index), chunks_(chunks), name_(std::string("sd") + char('a' + index))
{
    ksim::disk_config cfg;
    cfg.name = name_;
    cfg.major = disk_major;
    cfg.first_minor = index * 16;
    cfg.sectors = partition_start + chunks * chunk_sectors;
    cfg.partitions = {{partition_start, chunks * chunk_sectors}};
    cfg.completion = ksim::completion_mode::inline_;
    disk_ = ksim::create_disk(cfg);
    if (disk_)
        mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 1), "xfs");
}

origin_disk::~origin_disk()
{
    // Sessions stop while the disk and mount still exist; the filesystem is then unmounted before
    // its disk goes.
    stop_sessions();
    if (mount_)
        ksim::umount_fs(mount_);
    if (disk_)
        ksim::destroy_disk(disk_);
}

struct block_device *origin_disk::partition()
{
    return ksim::mount_bdev(mount_);
}

// The node is made on each call; for index 0 it is /dev/sda1 with minor 1.
std::string origin_disk::node()
{
    std::string path = "/dev/" + name_ + "1";
    ksim::mknod(path, ksim::node_type::blk, disk_major, index_ * 16 + 1);
    return path;
}

std::string origin_disk::image_node(unsigned i)
{
    // The id is the one the stored request holds after start; at() throws for an i with no
    // session.
    std::string path = "/dev/vzt" + std::to_string(sessions_.at(i).id);
    ksim::mknod(path, ksim::node_type::blk, virtual_major,
                static_cast<unsigned>(sessions_.at(i).id));
    return path;
}

// req.id as start leaves it names the backing file: base ".../sda_session0" with id 3 gives
// ".../sda_session0.cow_vzt3". On failure the sessions already started stay recorded, so
// stop_sessions or the destructor still stops them.
bool origin_disk::start_sessions(unsigned count, std::string *why)
{
    for (unsigned i = 0; i < count; ++i) {
        std::string base = drv_.dir() + "/" + name_ + "_session" + std::to_string(i);
        snap_shot_request req = vzt::start_request(disk_major, static_cast<int>(index_ * 16 + 1),
                                                   name_ + "1", "/dev/" + name_ + "1", base);
        if (drv_.agent().start(req).value != 0) {
            *why = "session start failed: " + ksim::log_text();
            return false;
        }
        sessions_.push_back(req);
        backing_files_.push_back(base + ".cow_vzt" + std::to_string(req.id));
    }
    return true;
}

void origin_disk::stop_sessions()
{
    for (auto &req : sessions_)
        drv_.agent().stop(req);
    for (auto &file : backing_files_)
        std::filesystem::remove(file);
    sessions_.clear();
    backing_files_.clear();
}

bool origin_disk::restart_sessions(std::string *why)
{
    // The count is read before stop_sessions empties the list. The log is cleared so that a failed
    // start reports only the new log.
    unsigned count = static_cast<unsigned>(sessions_.size());
    stop_sessions();
    ksim::clear_log();
    return start_sessions(count, why);
}

// Each file must reach slots × 65536 bytes; for example, 801 slots need 52494336 bytes. A file
// that cannot be stat'ed yet counts as too short. One 120-second deadline covers all files
// together, polled every 200 µs.
bool origin_disk::wait_for_backing_writes(unsigned slots)
{
    auto bytes = static_cast<off_t>(slots) * chunk_bytes;
    auto deadline = std::chrono::steady_clock::now() + backing_write_timeout;
    for (const auto &file : backing_files_) {
        struct stat st;
        while (stat(file.c_str(), &st) != 0 || st.st_size < bytes) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

namespace
{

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
// Before 2.6.24 the end callback can run for part of the bio. While bi_size is nonzero it returns
// 1 and wakes nobody, so the waiter wakes once, when the whole bio has ended.
int write_ended(struct bio *bio, unsigned int, int error)
{
    if (bio->bi_size)
        return 1;
    note_write_end(bio, error);
    return 0;
}
#endif

} // namespace

// bytes is cut to whole pages, so 65536 gives 16 pages. Page i is filled with byte 0x5a + i, so
// the pages differ from one another.
bio_writer::bio_writer(struct block_device *bdev, unsigned bytes) : bdev_(bdev)
{
    for (unsigned i = 0; i < bytes / page_bytes; ++i) {
        struct page *page = alloc_page(GFP_KERNEL);
        memset(kmap(page), 0x5a + i, page_bytes);
        kunmap(page);
        pages_.push_back(page);
    }
}

bio_writer::~bio_writer()
{
    for (struct page *page : pages_)
        __free_page(page);
}

int bio_writer::write(sector_t sector)
{
    struct bio *bio = bio_alloc(GFP_NOIO, static_cast<int>(pages_.size()));
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev_;
    bio->bi_sector = sector;
    for (struct page *page : pages_) {
        // bio_add_page returns fewer bytes when the bio cannot take the page; the bio is then
        // dropped without being sent.
        if (bio_add_page(bio, page, page_bytes, 0) != static_cast<int>(page_bytes)) {
            bio_put(bio);
            return -EIO;
        }
    }
    // w lives in this frame. Waiting for the completion before returning keeps it valid until
    // note_write_end has stored the error and signalled.
    write_wait w;
    init_completion(&w.done);
    bio->bi_end_io = write_ended;
    bio->bi_private = &w;
    submit_bio(WRITE, bio);
    wait_for_completion(&w.done);
    bio_put(bio);
    return w.error;
}

floor_writer::floor_writer(const std::string &file, sector_t chunks)
    : file_(file), ram_(static_cast<size_t>(chunks) * chunk_bytes, 0), old_chunk_(chunk_bytes),
      data_(chunk_bytes, 0x5a)
{
    // fd_ stays -1 when the open fails, and ready() reports that.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

floor_writer::~floor_writer()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(file_.c_str());
    }
}

// No bounds are checked: bytes must be at most a chunk, and sector × 512 + bytes must lie inside
// the partition. For sector 136, pos is 69632 and chunk_start is 65536. Chunk 1's old bytes go to
// the next slot even if that chunk was saved before, and then bytes of 0x5a overwrite from pos.
int floor_writer::write(sector_t sector, unsigned bytes)
{
    size_t pos = static_cast<size_t>(sector) * 512;
    size_t chunk_start = pos / chunk_bytes * chunk_bytes;
    memcpy(old_chunk_.data(), ram_.data() + chunk_start, chunk_bytes);
    if (pwrite(fd_, old_chunk_.data(), chunk_bytes, next_slot_ * chunk_bytes) != chunk_bytes)
        return -1;
    ++next_slot_;
    memcpy(ram_.data() + pos, data_.data(), bytes);
    return 0;
}

void floor_writer::restart()
{
    // Only the file is emptied; ram_ keeps the writes made so far.
    if (ftruncate(fd_, 0) != 0)
        std::perror("floor_writer: ftruncate");
    next_slot_ = 0;
}

std::vector<sector_t> first_write_sectors(bool random_4k, sector_t first, sector_t count,
                                          unsigned seed)
{
    // Starts are chunk-aligned and in order: first 2 and count 3 give 256, 384 and 512.
    std::vector<sector_t> sectors(count);
    for (sector_t c = 0; c < count; ++c)
        sectors[c] = (first + c) * chunk_sectors;
    if (random_4k) {
        std::mt19937_64 rng(seed);
        std::shuffle(sectors.begin(), sectors.end(), rng);
        // After the shuffle, each start moves by a random page, 0 to 15 pages of 8 sectors, so 256
        // may become 264. The same seed always gives the same sectors.
        for (auto &s : sectors)
            s += (rng() % pages_per_chunk) * page_sectors;
    }
    return sectors;
}

// The console report comes first. A run with an error only sets failed_, so time() gives nullptr
// for its case.
void spread_reporter::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
        if (run.error_occurred) {
            failed_ = true;
            continue;
        }
        auto &figures = figures_[run.run_name.function_name];
        // Writes one field of the real time, the CPU time and every counter at once.
        auto note = [&](double spread::*field) {
            figures[""].*field = run.GetAdjustedRealTime();
            figures["cpu"].*field = run.GetAdjustedCPUTime();
            for (const auto &[name, c] : run.counters)
                figures[name].*field = c.value;
        };
        if (run.run_type == Run::RT_Iteration) {
            // A single repetition has no statistics: its figure is its own median, min and max.
            note(&spread::median);
            note(&spread::min);
            note(&spread::max);
        } else if (run.aggregate_name == "median") {
            note(&spread::median);
        } else if (run.aggregate_name == "min") {
            note(&spread::min);
        } else if (run.aggregate_name == "max") {
            note(&spread::max);
        }
    }
}

const spread *spread_reporter::time(const std::string &name) const
{
    return counter(name, "");
}

const spread *spread_reporter::counter(const std::string &name, const std::string &counter) const
{
    auto it = figures_.find(name);
    if (it == figures_.end())
        return nullptr;
    auto c = it->second.find(counter);
    return c == it->second.end() ? nullptr : &c->second;
}

// The two names become aggregate runs named "min" and "max", which spread_reporter reads.
benchmark::internal::Benchmark *with_spread(benchmark::internal::Benchmark *b)
{
    auto min = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    auto max = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
    return b->ComputeStatistics("min", min)->ComputeStatistics("max", max);
}

static std::vector<char *> with_default_flags(int argc, char **argv)
{
    static const char *defaults[][2] = {
        {"--benchmark_repetitions", "--benchmark_repetitions=5"},
        {"--benchmark_display_aggregates_only", "--benchmark_display_aggregates_only=true"},
        {"--benchmark_enable_random_interleaving", "--benchmark_enable_random_interleaving=true"},
    };
    std::vector<char *> args(argv, argv + argc);
    // Any argument that begins with the flag's name counts as given, so
    // "--benchmark_repetitions=3" keeps the default out. argv[0] is not searched.
    for (auto &[flag, with_value] : defaults) {
        bool given = std::any_of(argv + 1, argv + argc, [flag = flag](const char *arg) {
            return std::strncmp(arg, flag, std::strlen(flag)) == 0;
        });
        if (!given)
            args.push_back(const_cast<char *>(with_value));
    }
    // The null entry ends the vector as argv is ended, but it is left out of the count passed to
    // Initialize.
    args.push_back(nullptr);
    return args;
}

bool start_benchmarks(int argc, char **argv, driver &drv, const char *program)
{
    // The vector is static so it outlives this call and is built only on the first call.
    // Initialize removes the flags it recognises in place and leaves the remaining count in nargs.
    static std::vector<char *> args = with_default_flags(argc, argv);
    int nargs = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&nargs, args.data());
    if (benchmark::ReportUnrecognizedArguments(nargs, args.data()))
        return false;
    std::string why;
    if (!drv.load(&why)) {
        std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        drv.unload();
        return false;
    }
    return true;
}

std::string describe(const spread &s, const char *unit, double scale)
{
    char text[128];
    std::snprintf(text, sizeof(text), "%.2f%s (min %.2f, max %.2f)", s.median * scale, unit,
                  s.min * scale, s.max * scale);
    return text;
}

} // namespace vzt::bench
