// vztsim: runs the snapshot driver end to end on the simulated kernel, as a backup agent would:
// a disk image with two partitions and a mounted filesystem, a snapshot session, a concurrent
// write workload on the origin, a check that the frozen image is intact, and the stop; then it
// prints what it did together with the kernel log.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/memory.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include "agent.h"
#include "image_check.h"

namespace {

struct options {
    std::string module = VZT_MODULE_PATH;
    std::string dir;          // where the disk image and the backing file go
    unsigned partition_mb = 64;
    unsigned writers = 4;
    unsigned writes = 2000;   // per writer
    unsigned seed = 1;
    bool verbose_log = false;
};

void usage()
{
    fprintf(stderr,
            "usage: vztsim [--module PATH] [--dir DIR] [--partition-mb N] [--writers N]\n"
            "              [--writes N] [--seed N] [--log]\n"
            "  --dir DIR         keep the disk image and the backing file there (default: a\n"
            "                    temporary directory, removed at the end)\n"
            "  --partition-mb N  size of each of the two partitions (64)\n"
            "  --writers N       concurrent writer threads on the origin (4)\n"
            "  --writes N        writes per writer, 512 bytes to 128 KiB each (2000)\n"
            "  --log             print the kernel log\n");
}

bool parse(int argc, char **argv, options &opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](unsigned &out) {
            if (i + 1 >= argc)
                return false;
            out = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
            return true;
        };
        bool ok = true;
        if (a == "--module" && i + 1 < argc)
            opt.module = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            opt.dir = argv[++i];
        else if (a == "--partition-mb")
            ok = value(opt.partition_mb) && opt.partition_mb > 0;
        else if (a == "--writers")
            ok = value(opt.writers) && opt.writers > 0;
        else if (a == "--writes")
            ok = value(opt.writes);
        else if (a == "--seed")
            ok = value(opt.seed);
        else if (a == "--log")
            opt.verbose_log = true;
        else if (a == "--help") {
            usage();
            exit(0);
        }
        else
            ok = false;
        if (!ok) {
            usage();
            return false;
        }
    }
    return true;
}

int fail(const std::string &what, int err = 0)
{
    fprintf(stderr, "vztsim: %s failed (%d)\n", what.c_str(), err);
    for (const auto &line : ksim::log_lines())
        fprintf(stderr, "  %s\n", line.c_str());
    return 1;
}

constexpr sector_t part1_start = 63; // a partition that does not begin on a chunk boundary

// Every 512-byte sector of the partition carries its own number, so any misplaced or stale
// sector in the image shows.
void stamp_partition(ksim::disk *d, sector_t start, sector_t sectors)
{
    std::vector<unsigned char> buf(1 << 20);
    for (sector_t s = 0; s < sectors;) {
        sector_t n = std::min<sector_t>(buf.size() / 512, sectors - s);
        for (sector_t i = 0; i < n; ++i) {
            char *sec = reinterpret_cast<char *>(&buf[i * 512]);
            memset(sec, 0, 512);
            snprintf(sec, 512, "vztsim original sector %llu", (unsigned long long)(s + i));
        }
        ksim::disk_write(d, start + s, buf.data(), n * 512);
        s += n;
    }
}

// Writers: random sizes and offsets, spanning chunk boundaries, through the mounted filesystem.
void run_writers(ksim::mount *m, const options &opt, sector_t sectors)
{
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < opt.writers; ++w)
        threads.emplace_back([&, w] {
            std::mt19937_64 rng(opt.seed * 7919 + w);
            std::vector<unsigned char> buf(256 * 512);
            for (unsigned i = 0; i < opt.writes; ++i) {
                size_t n = 1 + rng() % 256; // sectors
                sector_t at = rng() % (sectors - n);
                memset(buf.data(), static_cast<int>('A' + (i + w) % 26), n * 512);
                ksim::fs_write(m, static_cast<loff_t>(at) * 512, buf.data(), n * 512);
            }
        });
    for (auto &t : threads)
        t.join();
}

// Reads the whole image through the virtual device's node, as a backup would, and compares it
// with the frozen contents; the number of the first differing byte, or -1 when they match.
long long read_image_through(const std::string &node, const std::vector<uint8_t> &frozen,
                             std::string &error)
{
    int fd = ksim::sys_open(node);
    if (fd < 0) {
        error = "cannot open " + node;
        return 0;
    }
    std::vector<uint8_t> buf(1 << 20);
    long long first_difference = -1;
    for (size_t at = 0; at < frozen.size() && first_difference < 0;) {
        size_t n = std::min(buf.size(), frozen.size() - at);
        ssize_t got = ksim::sys_pread(fd, buf.data(), n, static_cast<int64_t>(at));
        if (got != static_cast<ssize_t>(n)) {
            error = "read of " + node + " at " + std::to_string(at) + " failed";
            ksim::sys_close(fd);
            return 0;
        }
        for (size_t i = 0; i < n; ++i)
            if (buf[i] != frozen[at + i]) {
                first_difference = static_cast<long long>(at + i);
                break;
            }
        at += n;
    }
    ksim::sys_close(fd);
    return first_difference;
}

void report_image_read(const std::string &node, const char *when, size_t bytes, long long diff,
                       const std::string &error, int &status)
{
    if (!error.empty()) {
        printf("image read through %s %s: %s\n", node.c_str(), when, error.c_str());
        status = 1;
    } else if (diff >= 0) {
        printf("image read through %s %s: differs at byte %lld\n", node.c_str(), when, diff);
        status = 1;
    } else {
        printf("image read through %s %s: %zu bytes, all as frozen\n", node.c_str(), when, bytes);
    }
}

std::string make_dir(const options &opt)
{
    if (!opt.dir.empty())
        return opt.dir;
    char tmpl[] = "/tmp/vztsim.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return dir ? dir : "";
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    if (!parse(argc, argv, opt))
        return 2;
    std::string dir = make_dir(opt);
    if (dir.empty())
        return fail("making the work directory");

    printf("vztsim: loading %s\n", opt.module.c_str());
    vzt::make_control_node();
    if (int err = ksim::insmod(opt.module))
        return fail("insmod", err);

    const sector_t part_sectors = static_cast<sector_t>(opt.partition_mb) << 11;
    ksim::disk_config cfg;
    cfg.name = "sda";
    cfg.major = 8;
    cfg.image = dir + "/disk.img";
    cfg.sectors = part1_start + 2 * part_sectors + 1;
    cfg.partitions = {{part1_start, part_sectors}, {part1_start + part_sectors, part_sectors}};
    cfg.completion = ksim::completion_mode::irq;
    cfg.max_delay_us = 50;
    {
        FILE *img = fopen(cfg.image.c_str(), "w");
        if (!img || ftruncate(fileno(img), static_cast<off_t>(cfg.sectors) * 512) != 0)
            return fail("creating the disk image", errno);
        fclose(img);
    }
    ksim::disk *d = ksim::create_disk(cfg);
    if (!d)
        return fail("creating the disk");
    stamp_partition(d, part1_start, part_sectors);
    ksim::mount *m = ksim::mount_fs(ksim::disk_dev(d, 1), "ext3");
    if (!m)
        return fail("mounting sda1", errno);
    printf("disk sda: %llu sectors, sda1 at %llu (%u MiB, ext3 mounted), sda2\n",
           (unsigned long long)cfg.sectors, (unsigned long long)part1_start, opt.partition_mb);

    int status = 0;
    {
        vzt::agent ag;
        if (!ag.is_open())
            return fail("opening the control device", ag.open_error());
        version_info vi{};
        if (ag.version(vi).value != 0)
            return fail("version");
        printf("driver version %llu.%llu.%llu build %llu\n", (unsigned long long)vi.major,
               (unsigned long long)vi.minor, (unsigned long long)vi.maint,
               (unsigned long long)vi.build);

        std::string base = dir + "/sda1";
        snap_shot_request req =
            vzt::start_request(8, 1, "sda1", "/dev/sda1", base, "simulated backing device", 0, 0);
        vzt::call_result r = ag.start(req);
        if (r.value != 0)
            return fail("starting the session", r.error);
        const int id = req.id;
        printf("session vzt%d started: snapshot time %u, freeze took %u.%09us, frozen %u.%09us\n",
               id, req.time, req.sec_get_freez, req.nsec_get_freez, req.sec_froze,
               req.nsec_froze);
        // The frozen image: what the partition held when the start returned.
        auto *sessions =
            static_cast<list_head *>(ksim::module_symbol("vztdriver", "session_list_head"));
        cow_session *cs = sessions ? vzt::check::find_session(sessions, id) : nullptr;
        if (!cs)
            return fail("finding the session in the driver");
        std::vector<uint8_t> frozen = vzt::check::partition_contents(d, cs);
        printf("  device path: %s\n", ag.text(IOCTL_GET_REAL_DEVICE_PATH, id).c_str());
        printf("  backing device: %s\n", ag.text(IOCTL_GET_BACKING_FILE, id).c_str());
        std::string error = ag.text(IOCTL_GET_SESSION_ERROR, id);
        printf("  error text: \"%s\"\n", error.c_str());

        // The writers run while a backup reads the image through the virtual device.
        std::string node = "/dev/vzt" + std::to_string(id);
        ksim::mknod(node, ksim::node_type::blk, 121, static_cast<unsigned>(id));
        std::string read_error;
        long long diff = -1;
        auto t0 = std::chrono::steady_clock::now();
        std::thread backup([&] { diff = read_image_through(node, frozen, read_error); });
        run_writers(m, opt, part_sectors);
        backup.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        report_image_read(node, "during the writes", frozen.size(), diff, read_error, status);
        std::vector<struct session_list> entries;
        ag.session_list(1, entries);
        const struct session_list &e = entries.at(0);
        printf("workload: %u writers x %u writes in %.2fs\n", opt.writers, opt.writes, seconds);
        printf("  chunks copied (slots handed out): %llu of %llu, %lu bytes each, error %d\n",
               (unsigned long long)e.changed_blocks, (unsigned long long)(part_sectors / 128),
               (unsigned long)e.block_size, e.error);
        error = ag.text(IOCTL_GET_SESSION_ERROR, id);
        if (e.error) {
            printf("  session failed: %s\n", error.c_str());
            status = 1;
        }
        vzt::check::image_report report = vzt::check::check_image(cs, d, frozen);
        printf("frozen image check: %s\n", vzt::check::describe(report).c_str());
        if (!report.ok)
            status = 1;

        read_error.clear();
        diff = read_image_through(node, frozen, read_error);
        report_image_read(node, "after the writes", frozen.size(), diff, read_error, status);
        ksim::unlink_node(node);

        snap_shot_request stop = req;
        r = ag.stop(stop);
        if (r.value != 0)
            return fail("stopping the session", r.error);
        struct stat st;
        if (stat(stop.backing_file, &st) == 0)
            printf("session stopped; backing file %s kept: %lld bytes (%lld allocated)\n",
                   stop.backing_file, (long long)st.st_size, (long long)st.st_blocks * 512);
        else
            status = fail("finding the backing file " + std::string(stop.backing_file));

        if (ag.unload().value != 0)
            return fail("shutdown");
    }

    ksim::umount_fs(m);
    ksim::destroy_disk(d);
    if (int err = ksim::rmmod("vztdriver"))
        return fail("rmmod", err);
    printf("driver unloaded; kernel objects left: kmalloc %ld, pages %ld, caches %zu\n",
           ksim::kmalloc_live(), ksim::pages_live(), ksim::slab_caches().size());
    if (opt.verbose_log || status) {
        printf("kernel log:\n");
        for (const auto &line : ksim::log_lines())
            printf("  %s\n", line.c_str());
    } else {
        printf("kernel log: %zu lines (--log prints them)\n", ksim::log_lines().size());
    }
    if (opt.dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec)
            fprintf(stderr, "vztsim: could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
    }
    return status;
}
