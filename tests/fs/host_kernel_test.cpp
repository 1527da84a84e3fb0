// The host's own filesystem driver as the workload: the simulated partition is served as a file
// through FUSE, loop-mounted with the host's ext4/ext3/ext2, filled with a few thousand files,
// frozen around the session's start, and then written hard (fio, rm -rf, new files, the freed
// space reused, files overwritten in place) while a reader goes over the virtual device again and
// again. The frozen image, served as a file too, must then pass e2fsck and hold every file of the
// manifest taken before the start; unload leaves nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <ksim/log.h>
#include <ksim/syscalls.h>

#include "driver_fixture.h"
#include "image_check.h"
#include "ext_image.h"
#include "partition_bridge.h"
#include "support/real_fs.h"

#include "session.h"

namespace
{

namespace rf = vzt::test::realfs;

// One parameter set: the filesystem type handed to mkfs and mount, the partition size in MiB, and
// how many manifest files make_source writes before the session starts.
struct host_case {
    const char *type;
    unsigned partition_mb;
    unsigned files;
};

// ext4 gets the larger partition. Its 3000 files plus the 48 MiB fio load and the fill step need
// room, and the fill step needs more than 24 MiB free after the rm -rf.
const host_case host_cases[] = {
    {"ext4", 600, 3000},
    {"ext3", 200, 1000},
    {"ext2", 200, 1000},
};

class host_kernel_test : public vzt::test::driver_test,
                         public ::testing::WithParamInterface<host_case>
{
  protected:
    // Every tool check runs before driver_test::SetUp, so a skipped case never sets dir_. TearDown
    // treats an empty dir_ as "nothing was set up".
    void SetUp() override
    {
        std::string why;
        if (!vzt::bridge::fuse_and_loop_usable(why))
            GTEST_SKIP() << "the host-kernel test needs FUSE and loop devices: " << why;
        for (const char *t :
             {"mkfs.ext4", "losetup", "mount", "umount", "fsfreeze", "fio", "e2fsck"})
            if (rf::run("command -v " + rf::tool(t)).status != 0)
                GTEST_SKIP() << "the host-kernel test needs " << t;
        driver_test::SetUp();
        // The directory name carries the pid and the type, so parallel runs and the three
        // instantiations never share a mount point. remove_all clears what an aborted earlier run
        // left behind.
        dir_ = "/tmp/vzt-host-" + std::to_string(getpid()) + "-" + GetParam().type;
        std::filesystem::remove_all(dir_);
        for (const char *d : {"fuse", "mnt", "frozen", "src"})
            std::filesystem::create_directories(dir_ + "/" + d);
    }

    // Stops the reader thread first, because it reads the virtual device that unserve_virtual and
    // stop take away. Then unmounts and detaches loops before the partition bridge closes
    // underneath them.
    void TearDown() override
    {
        if (dir_.empty())
            return;
        // Also set here, not only in the test body, so an assertion that returned early still ends
        // the reader. Its loop ends only once reader_stop_ is set and one pass is done.
        reader_stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (mounted_)
            sh("umount " + dir_ + "/mnt");
        if (frozen_mounted_)
            sh("umount " + dir_ + "/frozen");
        for (const std::string &loop : loops_)
            sh("losetup -d " + loop);
        if (id_ > 0) {
            bridge_.unserve_virtual(id_);
            EXPECT_EQ(ag->stop(request_).value, 0) << ksim::log_text();
        }
        bridge_.close();
        driver_test::TearDown();
        std::filesystem::remove_all(dir_);
    }

    vzt::test::command_result sh(const std::string &command) { return rf::run(command); }

    // losetup -f --show prints the device it picked. The first line of its output is taken as the
    // device name.
    std::string loop_attach(const std::string &file, bool read_only)
    {
        vzt::test::command_result r =
            sh(rf::tool("losetup") + (read_only ? " -r" : "") + " -f --show " + file);
        EXPECT_EQ(r.status, 0) << r.out;
        std::string dev = r.out.substr(0, r.out.find('\n'));
        // Only a successful attach is recorded, so TearDown detaches just the devices this test
        // really holds.
        if (r.status == 0)
            loops_.push_back(dev);
        return dev;
    }

    void loop_detach(const std::string &dev)
    {
        EXPECT_EQ(sh("losetup -d " + dev).status, 0);
        // Dropping the device from loops_ keeps TearDown from detaching it a second time.
        std::erase(loops_, dev);
    }

    // The manifest: files of random sizes (most small, some large), written on the host first.
    void make_source(unsigned count)
    {
        // Fixed seeds, 41 for the sizes and 43 for write_tree's contents, make the manifest the
        // same on every run. Of 100 draws, kinds 0 to 74 give under 16 KiB, 75 to 97 give 16 to
        // 144 KiB, and 98 to 99 give 128 KiB plus up to 2 MiB.
        std::mt19937_64 rng(41);
        std::vector<rf::tree_file> files;
        for (unsigned i = 0; i < count; i++) {
            unsigned kind = rng() % 100;
            uint64_t size = kind < 75   ? rng() % 16384
                            : kind < 98 ? 16384 + rng() % 131072
                                        : 131072 + rng() % (2 << 20);
            // Files spread over 30 directories by index. For example i = 31 becomes d1/f31. The
            // test later removes d1 to d9 and overwrites d10 to d19.
            files.push_back({"d" + std::to_string(i % 30) + "/f" + std::to_string(i), size});
        }
        rf::write_tree(dir_ + "/src", files, 43);
    }

    // Reads the whole virtual device again and again; every pass must read what the first did in
    // every block that was allocated at the start (free blocks may change).
    void start_reader(const rf::ext_info &layout)
    {
        // layout is captured by value, so the thread keeps its own copy of the block map. The test
        // body's layout may then go out of scope while the thread runs.
        reader_ = std::thread([this, layout] {
            int fd = ksim::sys_open("/dev/vzt" + std::to_string(id_), O_RDONLY);
            if (fd < 0) {
                reader_error_ = "cannot open the virtual device";
                return;
            }
            std::vector<uint8_t> buf(1 << 20);
            std::vector<uint64_t> first;
            uint64_t bytes = bridge_.partition_bytes();
            // Keeps reading until told to stop, but always finishes one whole pass first, so there
            // is always a first-pass hash to compare against.
            while (!reader_stop_ || reader_passes_ == 0) {
                size_t piece = 0;
                for (uint64_t pos = 0; pos < bytes && reader_error_.empty();
                     pos += buf.size(), ++piece) {
                    size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - pos));
                    if (ksim::sys_pread(fd, buf.data(), len, static_cast<int64_t>(pos)) !=
                        static_cast<ssize_t>(len)) {
                        reader_error_ = "read failed at " + std::to_string(pos);
                        break;
                    }
                    // Hashes only 8-byte words that lie in blocks allocated at the start. Free
                    // blocks may change under the workload and must not count. With 4 KiB blocks,
                    // the word at pos = 1 MiB, i = 8 falls in block 256. A MiB that holds no
                    // allocated block keeps the start value.
                    uint64_t h = 1469598103934665603ull;
                    for (size_t i = 0; i < len; i += 8) {
                        uint64_t block = (pos + i) / layout.block_size;
                        if (layout.map.is_allocated(block))
                            h = (h ^ *reinterpret_cast<uint64_t *>(buf.data() + i)) *
                                1099511628211ull;
                    }
                    // The first pass records one hash per MiB piece. Later passes compare piece by
                    // piece, and a mismatch names the pass and the MiB.
                    if (reader_passes_ == 0)
                        first.push_back(h);
                    else if (first[piece] != h)
                        reader_error_ = "pass " + std::to_string(reader_passes_) +
                                        " read other bytes at MiB " + std::to_string(piece);
                }
                if (!reader_error_.empty())
                    break;
                ++reader_passes_;
            }
            ksim::sys_close(fd);
        });
    }

    // dir_ is the per-case scratch root, holding fuse, mnt, frozen, src, the disk image and the
    // cow file. mounted_ and frozen_mounted_ tell TearDown which mounts are still up. id_ stays 0
    // until the session has started, so TearDown only stops a session that exists.
    std::string dir_;
    vzt::bridge::partition_bridge bridge_;
    std::vector<std::string> loops_;
    bool mounted_ = false, frozen_mounted_ = false;
    snap_shot_request request_{};
    int id_ = 0;
    std::thread reader_;
    // reader_stop_ and reader_passes_ are shared with the reader thread. reader_error_ is read
    // here only after join.
    std::atomic<bool> reader_stop_{false};
    std::atomic<unsigned> reader_passes_{0};
    std::string reader_error_;
};

} // namespace

TEST_P(host_kernel_test, FrozenImageHoldsEveryFileOfTheManifest)
{
    const host_case &c = GetParam();
    std::string mnt = dir_ + "/mnt";

    // The disk: the partition from 1 MiB on, made by the host's mkfs with its defaults.
    std::string disk = dir_ + "/disk.img";
    // Megabytes to 512-byte sectors, shifting left by 11: 600 MiB is 1228800 sectors. The file is
    // two MiB longer. The partition starts at sector 2048 (1 MiB), which leaves 1 MiB after it.
    uint64_t part_sectors = static_cast<uint64_t>(c.partition_mb) << 11;
    ASSERT_EQ(sh("truncate -s " + std::to_string(c.partition_mb + 2) + "M " + disk).status, 0);
    vzt::bridge::bridge_config cfg;
    cfg.image = disk;
    cfg.start = 2048;
    cfg.sectors = part_sectors;
    cfg.type = c.type;
    cfg.mountpoint = dir_ + "/fuse";
    std::string why;
    ASSERT_TRUE(bridge_.open(cfg, why)) << why;
    vzt::test::command_result made =
        sh(rf::tool("mkfs." + std::string(c.type)) + " -q -F " + bridge_.partition_file());
    ASSERT_EQ(made.status, 0) << made.out;

    // The host kernel reaches the simulated partition only through the FUSE-served file on a loop
    // device. Every write of the workload goes through the simulated origin.
    std::string loop = loop_attach(bridge_.partition_file(), false);
    ASSERT_FALSE(loop.empty());
    ASSERT_EQ(sh("mount -t " + std::string(c.type) + " " + loop + " " + mnt).status, 0);
    mounted_ = true;
    ASSERT_NO_FATAL_FAILURE(make_source(c.files));
    ASSERT_EQ(sh("cp -a " + dir_ + "/src/. " + mnt + "/ && sync").status, 0);

    // The snapshot of the frozen filesystem.
    ASSERT_EQ(sh("fsfreeze -f " + mnt).status, 0);
    std::string name = bridge_.partition_name();
    request_ =
        vzt::start_request(static_cast<int>(bridge_.major()), static_cast<int>(bridge_.minor()),
                           name, "/dev/" + name, dir_ + "/cow");
    // fsfreeze -f flushes the filesystem and blocks writers, so the session starts on a consistent
    // image. The thaw runs before the start result is asserted, so a failed start does not leave
    // the mount frozen.
    int started = ag->start(request_).value;
    EXPECT_EQ(sh("fsfreeze -u " + mnt).status, 0);
    ASSERT_EQ(started, 0) << ksim::log_text();
    id_ = request_.id;
    // Cleared right after the start, so written_chunks later counts only chunks written during the
    // session.
    bridge_.reset_written();
    std::string frozen_file = bridge_.serve_virtual(id_);
    // The allocation map is read from the frozen image, which is the filesystem as it stood at the
    // start. The reader and the final check both judge blocks by it.
    rf::ext_info layout = rf::ext_describe(frozen_file);
    ASSERT_TRUE(layout.error.empty()) << layout.error;
    start_reader(layout);

    // The workload, all through the host's driver.
    std::string fio = rf::tool("fio") + " --name=w --directory=" + mnt +
                      " --size=48M --rw=randwrite --bs=4k --ioengine=psync --numjobs=2"
                      " --fsync=64 --end_fsync=1 --randrepeat=1 --output=/dev/null";
    vzt::test::command_result load = sh(fio);
    EXPECT_EQ(load.status, 0) << load.out;
    EXPECT_EQ(sh("rm -rf " + mnt + "/d1 " + mnt + "/d2 " + mnt + "/d3 " + mnt + "/d4 " + mnt +
                 "/d5 " + mnt + "/d6 " + mnt + "/d7 " + mnt + "/d8 " + mnt + "/d9 && sync")
                  .status,
              0);
    EXPECT_EQ(sh("mkdir -p " + mnt +
                 "/new && for i in $(seq 1 200); do head -c $((i * 997)) "
                 "/dev/urandom > " +
                 mnt + "/new/n$i; done && sync")
                  .status,
              0);
    // The freed space taken again, all but a little.
    vzt::test::command_result df = sh("df -k --output=avail " + mnt + " | tail -1");
    // df reports KiB, and dividing by 1024 gives MiB. With 300 MiB free, dd writes 284 MiB and
    // leaves about 16 MiB, so the freed blocks of the removed files are almost all reused.
    uint64_t avail_mb = std::stoull(df.out) / 1024;
    ASSERT_GT(avail_mb, 24u);
    EXPECT_EQ(sh("dd if=/dev/urandom of=" + mnt +
                 "/fill bs=1M count=" + std::to_string(avail_mb - 16) + " status=none && sync")
                  .status,
              0);
    // Files of the manifest overwritten where they lie.
    EXPECT_EQ(sh("for f in " + mnt +
                 "/d1[0-9]/f*; do dd if=/dev/urandom of=$f bs=512 count=1 "
                 "conv=notrunc status=none; done && sync")
                  .status,
              0);
    // Unmounting and detaching first puts all the host's writes onto the origin before the reader
    // is stopped. Its last pass then sees the workload's full effect.
    EXPECT_EQ(sh("umount " + mnt).status, 0);
    mounted_ = false;
    loop_detach(loop);
    reader_stop_ = true;
    reader_.join();
    EXPECT_EQ(reader_error_, "");
    EXPECT_GE(reader_passes_.load(), 1u);

    // The frozen image, checked by the host's tools through its file.
    vzt::test::command_result fsck = sh(rf::tool("e2fsck") + " -fn " + frozen_file);
    // -fn forces a full check and answers no to every repair, so the frozen file is only read. The
    // output must not report journal data waiting for replay.
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(fsck.out.find("journal has data"), std::string::npos) << fsck.out;
    std::string frozen_loop = loop_attach(frozen_file, true);
    ASSERT_FALSE(frozen_loop.empty());
    std::string type = c.type;
    // noload keeps ext3/ext4 from replaying the journal on a read-only loop device. ext2 has no
    // journal and gets plain ro.
    vzt::test::command_result m = sh("mount -o ro" + std::string(type == "ext2" ? "" : ",noload") +
                                     " -t " + type + " " + frozen_loop + " " + dir_ + "/frozen");
    ASSERT_EQ(m.status, 0) << m.out;
    frozen_mounted_ = true;
    // The frozen tree must match the source tree taken before the start. This includes d1 to d9,
    // which were removed, and d10 to d19, which were overwritten after the start.
    EXPECT_EQ(rf::tree_difference(dir_ + "/src", dir_ + "/frozen"), "");
    EXPECT_EQ(sh("umount " + dir_ + "/frozen").status, 0);
    frozen_mounted_ = false;
    loop_detach(frozen_loop);

    auto *list =
        static_cast<list_head *>(ksim::module_symbol(vzt::test::module_name, "session_list_head"));
    cow_session *cs = vzt::check::find_session(list, id_);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->error, 0) << cs->errorMsg;
    // The written chunks minus those the session copied gives the writes that needed no copy. pos
    // is the count of copied chunks here. RecordProperty puts both counts into the test's XML
    // report.
    size_t written = bridge_.written_chunks().size();
    printf("%s: %zu chunks written after the start, %llu copied: %llu copies saved\n", c.type,
           written, static_cast<unsigned long long>(cs->pos),
           static_cast<unsigned long long>(written - cs->pos));
    RecordProperty("chunks_written", static_cast<int>(written));
    RecordProperty("chunks_copied", static_cast<int>(cs->pos));
}

// Each instantiation is named by its filesystem type: ext4, ext3, ext2.
INSTANTIATE_TEST_SUITE_P(Types, host_kernel_test, ::testing::ValuesIn(host_cases),
                         [](const ::testing::TestParamInfo<host_case> &info) {
                             return std::string(info.param.type);
                         });
