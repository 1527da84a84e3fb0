// Mounted filesystems and their freezing (the filesystem stops, the device does not), and files
// opened from kernel context over host files: flags, large offsets, end of file, the address
// limit, faults, writeback (the host's own included), shared inodes, free-space figures and the
// dirty-page throttle.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/block_support.h"
#include "platform/task_support.h"
#include "support/failing_host_disk.h"

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include <ksim/user.h>

#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/statfs.h>
#include <linux/writeback.h>
#include <asm/uaccess.h>

using vzt_test::task_thread;

namespace
{

// ---------------------------------------------------------------------------------------------
// Mounted filesystems

constexpr sector_t part1_start = 63;
// Filesystem block size in bytes; one block spans block / 512 = 8 sectors, which is how the tests
// turn block numbers into sector offsets.
constexpr size_t block = 4096;

// Two partitions: partition 1 starts at sector 63 and is 2048 sectors long, and partition 2
// follows at sector 2111 with 1024. Device index 0 is the whole disk. Filesystem offsets on
// partition 1 become absolute disk sectors by adding part1_start.
ksim::disk_config partitioned()
{
    ksim::disk_config cfg;
    cfg.partitions = {{part1_start, 2048}, {part1_start + 2048, 1024}};
    return cfg;
}

// Byte i is seed * 31 + i, taken mod 256. Seed 1 gives 31, 32, 33, and so on, wrapping every 256
// bytes. Different seeds start at different bytes, so blocks written with different seeds can be
// told apart.
std::vector<unsigned char> pattern(unsigned char seed, size_t len = block)
{
    std::vector<unsigned char> out(len);
    for (size_t i = 0; i < len; ++i)
        out[i] = static_cast<unsigned char>(seed * 31 + i);
    return out;
}

// Reads straight from the simulated disk, past any filesystem or cache. The sector is absolute, so
// partition 1 offsets need part1_start added.
std::vector<unsigned char> on_disk(ksim::disk *d, sector_t sector, size_t len = block)
{
    std::vector<unsigned char> out(len);
    ksim::disk_read(d, sector, out.data(), len);
    return out;
}

// Records every disk and mount a test creates, so that TearDown can unmount before destroying the
// disks under them. Tests that unmount early go through unmount() so that nothing is unmounted
// twice.
class Filesystems : public vzt_test::block_test
{
  protected:
    void SetUp() override
    {
        vzt_test::block_test::SetUp();
        ksim::clear_fs_events();
    }
    void TearDown() override
    {
        // A test's hook captures that test's locals by reference, and they are gone by now, so the
        // hook is removed before any unmount could call it.
        ksim::set_fs_event_hook({});
        for (auto *m : mounts_)
            ksim::umount_fs(m);
        for (auto *d : disks_)
            ksim::destroy_disk(d);
        ksim::clear_fs_events();
        vzt_test::block_test::TearDown();
    }

    ksim::disk *make_disk(ksim::disk_config cfg = partitioned())
    {
        ksim::disk *d = ksim::create_disk(cfg);
        EXPECT_NE(d, nullptr);
        disks_.push_back(d);
        return d;
    }
    // Only a mount that succeeds is recorded for TearDown. On failure, errno is shown next to the
    // expectation.
    ksim::mount *mount(dev_t dev, const char *type = "ext3")
    {
        ksim::mount *m = ksim::mount_fs(dev, type);
        EXPECT_NE(m, nullptr) << strerror(errno);
        if (m)
            mounts_.push_back(m);
        return m;
    }
    void unmount(ksim::mount *m)
    {
        // Drops the mount from the list before unmounting, so TearDown will not unmount it again.
        std::erase(mounts_, m);
        ksim::umount_fs(m);
    }
    // The block device object of dev (bdget never opens it; the reference is dropped at once,
    // the object stays).
    static struct block_device *bdev_of(dev_t dev)
    {
        struct block_device *bdev = bdget(dev);
        bdput(bdev);
        return bdev;
    }

    std::vector<ksim::disk *> disks_;
    std::vector<ksim::mount *> mounts_;
};

TEST_F(Filesystems, MountOpensTheDeviceAndUnmountClosesIt)
{
    ksim::disk *d = make_disk();
    struct block_device *part = bdev_of(ksim::disk_dev(d, 1));
    struct block_device *whole = bdev_of(ksim::disk_dev(d, 0));
    // A null bd_disk means no one has the partition open yet, so any opening seen later is the
    // mount's doing.
    ASSERT_EQ(part->bd_disk, nullptr);

    ksim::mount *m = mount(ksim::disk_dev(d, 1), "reiserfs");
    ASSERT_NE(m, nullptr);
    // The mount's device is the same object that bdget returned before the mount.
    EXPECT_EQ(ksim::mount_bdev(m), part);
    EXPECT_EQ(part->bd_disk, ksim::disk_gendisk(d));
    EXPECT_NE(part->bd_part, nullptr);
    // Opening the partition also ties it to the whole-disk device that contains it.
    EXPECT_EQ(part->bd_contains, whole);
    struct super_block *sb = ksim::mount_super(m);
    EXPECT_STREQ(sb->s_type->name, "reiserfs");
    EXPECT_EQ(sb->s_bdev, part);
    // 1 << 12 = 4096, so the size and its bits agree.
    EXPECT_EQ(sb->s_blocksize, 4096UL);
    EXPECT_EQ(sb->s_blocksize_bits, 12);
    EXPECT_EQ(sb->s_frozen, SB_UNFROZEN);

    unmount(m);
    // Unmounting closes the partition, and the whole-disk open that the partition brought with it
    // is released too.
    EXPECT_EQ(part->bd_disk, nullptr);
    EXPECT_EQ(part->bd_contains, nullptr);
    EXPECT_EQ(whole->bd_disk, nullptr);
}

TEST_F(Filesystems, MountRefusesATakenDeviceAndOneWithoutDisk)
{
    ksim::disk *d = make_disk();
    ksim::mount *m = mount(ksim::disk_dev(d, 1));
    ASSERT_NE(m, nullptr);
    errno = 0;
    // The partition is already held by the ext3 mount, so a second mount of any type is refused
    // with EBUSY.
    EXPECT_EQ(ksim::mount_fs(ksim::disk_dev(d, 1), "xfs"), nullptr);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    // No disk is set up with major 250, so the open fails with ENXIO.
    EXPECT_EQ(ksim::mount_fs(MKDEV(250, 7), "ext3"), nullptr);
    EXPECT_EQ(errno, ENXIO);
    // The refused mount gave its open back: the device closes with the one real mount.
    unmount(m);
    // A refused mount that had kept its open would leave bd_disk set after the real mount is gone.
    EXPECT_EQ(bdev_of(ksim::disk_dev(d, 1))->bd_disk, nullptr);
}

// Partition 0 is the whole disk, which contains the mounted partition 1, yet only an exact device
// match yields the super block. Partition 2 has nothing mounted on it.
TEST_F(Filesystems, FreezeFindsOnlyTheFilesystemOnThatVeryDevice)
{
    ksim::disk *d = make_disk();
    ksim::mount *m = mount(ksim::disk_dev(d, 1));
    ASSERT_NE(m, nullptr);
    struct {
        int partno;
        struct super_block *expected;
    } cases[] = {{0, nullptr}, {2, nullptr}, {1, ksim::mount_super(m)}};
    for (auto &c : cases) {
        SCOPED_TRACE("partition " + std::to_string(c.partno));
        struct block_device *bdev = bdev_of(ksim::disk_dev(d, c.partno));
        struct super_block *sb = freeze_bdev(bdev);
        EXPECT_EQ(sb, c.expected);
        // Each freeze is thawed even when it returned null, since a freeze of a device with no
        // filesystem still has to be undone before the next case.
        thaw_bdev(bdev, sb);
    }
}

TEST_F(Filesystems, SecondFreezeOfTheDeviceWaitsForTheThaw)
{
    ksim::disk *d = make_disk();
    // Runs with a filesystem and then without one. The device freeze serialises freezers either
    // way.
    for (bool mounted : {true, false}) {
        SCOPED_TRACE(mounted ? "mounted" : "nothing mounted");
        ksim::mount *m = mounted ? mount(ksim::disk_dev(d, 1)) : nullptr;
        struct block_device *bdev = bdev_of(ksim::disk_dev(d, 1));
        struct super_block *sb = freeze_bdev(bdev);
        EXPECT_EQ(sb, m ? ksim::mount_super(m) : nullptr);

        std::atomic<bool> second_frozen{false};
        std::atomic<struct super_block *> second_sb{nullptr};
        // The second freezer runs in a task of its own. It may only finish after the first thaw,
        // and it then gets the same result the first freezer got.
        task_thread second([&] {
            struct super_block *s = freeze_bdev(bdev);
            second_sb = s;
            second_frozen = true;
            thaw_bdev(bdev, s);
        });
        EXPECT_TRUE(second.sleeping());
        EXPECT_FALSE(second_frozen);
        thaw_bdev(bdev, sb);
        ASSERT_TRUE(second.finished());
        // With nothing mounted, both freezes return null, and that is compared too.
        EXPECT_EQ(second_sb.load(), sb);
        if (m)
            unmount(m);
    }
}

TEST_F(Filesystems, FreezeStopsTheFilesystemWriterButNotRawBios)
{
    ksim::disk *d = make_disk();
    ksim::mount *m = mount(ksim::disk_dev(d, 1));
    ASSERT_NE(m, nullptr);
    struct block_device *bdev = ksim::mount_bdev(m);
    struct super_block *sb = freeze_bdev(bdev);
    ASSERT_EQ(sb, ksim::mount_super(m));
    // A freeze leaves the super block in SB_FREEZE_TRANS until the thaw.
    EXPECT_EQ(sb->s_frozen, SB_FREEZE_TRANS);

    auto fs_data = pattern(1);
    // Starts at 1, a value no fs_write of a whole block returns, so it shows that the write has
    // not returned yet.
    std::atomic<ssize_t> written{1};
    task_thread writer([&] { written = ksim::fs_write(m, 0, fs_data.data(), fs_data.size()); });
    EXPECT_TRUE(writer.sleeping()); // not ASSERT: the thaw below must still run

    // A raw write to the same device goes through while the filesystem is frozen.
    struct page *raw = alloc_page(GFP_KERNEL);
    vzt_test::fill_page(raw, 2);
    vzt_test::end_record rec;
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_bdev = bdev;
    // The sector is relative to partition 1. It is 16 sectors into the partition, so it lands on
    // disk sector 63 + 16 = 79, clear of the filesystem write at offset 0.
    bio->bi_sector = 16;
    bio->bi_end_io = vzt_test::record_end;
    bio->bi_private = &rec;
    ASSERT_EQ(bio_add_page(bio, raw, PAGE_SIZE, 0), static_cast<int>(PAGE_SIZE));
    submit_bio(WRITE, bio);
    // The raw bio completes while the filesystem stays frozen, so a freeze holds back filesystem
    // writers but not the block layer.
    wait_for_completion(&rec.done);
    EXPECT_EQ(rec.error.load(), 0);
    bio_put(bio);
    EXPECT_EQ(on_disk(d, part1_start + 16), vzt_test::page_bytes(raw));
    __free_page(raw);

    EXPECT_EQ(written.load(), 1);
    // The blocked filesystem write has not reached its block: the first block of the partition is
    // still all zeros.
    EXPECT_EQ(on_disk(d, part1_start), std::vector<unsigned char>(block, 0));
    thaw_bdev(bdev, sb);
    ASSERT_TRUE(writer.finished());
    // After the thaw the blocked writer completes the whole block and its data lands at the start
    // of the partition.
    EXPECT_EQ(written.load(), static_cast<ssize_t>(block));
    EXPECT_EQ(on_disk(d, part1_start), fs_data);
}

TEST_F(Filesystems, SyncAndFreezeWaitForWritesInFlight)
{
    ksim::disk *d = make_disk();
    ksim::mount *m = mount(ksim::disk_dev(d, 1));
    ASSERT_NE(m, nullptr);
    struct block_device *bdev = ksim::mount_bdev(m);
    // Completions are held, so the filesystem write stays in flight until they are released.
    ksim::disk_hold_completions(d, true);

    auto data = pattern(3);
    // Byte offset 8 * 512 is partition sector 8, which is absolute sector 71.
    task_thread writer([&] { ksim::fs_write(m, 8 * 512, data.data(), data.size()); });
    EXPECT_TRUE(writer.sleeping());
    std::atomic<bool> synced{false};
    task_thread syncer([&] {
        fsync_bdev(bdev);
        synced = true;
    });
    std::atomic<struct super_block *> frozen_sb{nullptr};
    task_thread freezer([&] { frozen_sb = freeze_bdev(bdev); });
    EXPECT_TRUE(syncer.sleeping());
    EXPECT_TRUE(freezer.sleeping());
    EXPECT_FALSE(synced);
    EXPECT_EQ(frozen_sb.load(), nullptr);
    // No fsync or freeze event is recorded while they still wait for the write in flight.
    EXPECT_TRUE(ksim::fs_events().empty());

    ksim::disk_release_completions(d);
    ASSERT_TRUE(writer.finished());
    ASSERT_TRUE(syncer.finished());
    ASSERT_TRUE(freezer.finished());
    EXPECT_TRUE(synced);
    // The freeze ends only after the held write completes, and it then finds the mounted
    // filesystem.
    EXPECT_EQ(frozen_sb.load(), ksim::mount_super(m));
    EXPECT_EQ(on_disk(d, part1_start + 8), data);
    thaw_bdev(bdev, frozen_sb);
    // Holding stops only after the thaw, so every write in this test runs with completions held.
    ksim::disk_hold_completions(d, false);
}

// Writes that overlap without end: each one ends, but another is always in flight. A sync waits
// for the writes that began before it and no longer; a freeze stops new writes and then waits
// only for those in flight. Neither waits for a moment with no write at all.
TEST_F(Filesystems, SyncAndFreezeEndWhileWritesOverlapWithoutPause)
{
    ksim::disk *d = make_disk();
    ksim::mount *m = mount(ksim::disk_dev(d, 1));
    ASSERT_NE(m, nullptr);
    struct block_device *bdev = ksim::mount_bdev(m);
    ksim::disk_hold_completions(d, true);

    auto data = pattern(5);
    // Each call starts a task that writes one block at block n. n is captured by value because the
    // tasks outlive the call that started them.
    auto write_block = [&](int n) {
        return std::make_unique<task_thread>(
            [&, n] { ksim::fs_write(m, n * static_cast<loff_t>(block), data.data(), block); });
    };
    auto first = write_block(0);
    // Waits until the first write's completion is held, so the write is surely in flight before
    // the sync begins.
    EXPECT_TRUE(vzt_test::eventually([&] { return ksim::disk_held_completions(d) == 1; }));
    std::atomic<bool> synced{false};
    task_thread syncer([&] {
        fsync_bdev(bdev);
        synced = true;
    });
    EXPECT_TRUE(syncer.sleeping());
    auto second = write_block(1);
    // The second write begins after the sync, so the sync must not wait for it.
    EXPECT_TRUE(vzt_test::eventually([&] { return ksim::disk_held_completions(d) == 2; }));

    // The older write ends while the younger is still in flight.
    EXPECT_EQ(ksim::disk_release_completions(d, 1), 1u);
    EXPECT_TRUE(first->finished());
    // Recorded rather than asserted, so that the cleanup below still runs if the sync hangs.
    bool sync_ended = vzt_test::eventually([&] { return synced.load(); });

    std::atomic<struct super_block *> frozen_sb{nullptr};
    task_thread freezer([&] { frozen_sb = freeze_bdev(bdev); });
    EXPECT_TRUE(freezer.sleeping());
    auto third = write_block(2);
    // The freezer is waiting, so a write that starts now must block before it reaches the disk.
    EXPECT_TRUE(third->sleeping()) << "a write entered the freezing filesystem";
    EXPECT_EQ(ksim::disk_release_completions(d, 1), 1u);
    EXPECT_TRUE(second->finished());
    bool freeze_ended = vzt_test::eventually([&] { return frozen_sb.load() != nullptr; });
    // Zero held completions means the third write did not get as far as the disk.
    EXPECT_EQ(ksim::disk_held_completions(d), 0u) << "a write entered the frozen filesystem";

    // Whatever the outcome, everything is let go, so that a failure does not hang the run.
    ksim::disk_hold_completions(d, false);
    ksim::disk_release_completions(d);
    EXPECT_TRUE(syncer.finished());
    EXPECT_TRUE(freezer.finished());
    // Thawing lets the third write through to block 2.
    thaw_bdev(bdev, frozen_sb);
    EXPECT_TRUE(third->finished());
    EXPECT_TRUE(sync_ended) << "the sync waited for a write that began after it";
    EXPECT_TRUE(freeze_ended) << "the freeze waited for more than the writes in flight";
    std::vector<unsigned char> three_blocks;
    for (int i = 0; i < 3; ++i)
        three_blocks.insert(three_blocks.end(), data.begin(), data.end());
    // Blocks 0, 1 and 2 each end up with the same pattern.
    EXPECT_EQ(on_disk(d, part1_start, 3 * block), three_blocks);
}

TEST_F(Filesystems, EventsComeInCallOrderAndTheHookSeesTheFrozenFilesystem)
{
    ksim::disk *d = make_disk();
    ksim::mount *m = mount(ksim::disk_dev(d, 1));
    ASSERT_NE(m, nullptr);
    struct block_device *part = ksim::mount_bdev(m);
    struct block_device *whole = bdev_of(ksim::disk_dev(d, 0));
    std::vector<int> frozen_in_hook;
    // Records s_frozen only for events that carry a super block. Whole-disk events and fsync
    // events carry none.
    ksim::set_fs_event_hook([&](const ksim::fs_event &ev) {
        if (ev.sb)
            frozen_in_hook.push_back(ev.sb->s_frozen);
    });

    for (int i = 0; i < 3; ++i)
        fsync_bdev(part);
    struct super_block *sb = freeze_bdev(part);
    thaw_bdev(part, sb);
    // The whole disk has no filesystem on it, so its freeze returns null and the thaw is given
    // null.
    thaw_bdev(whole, freeze_bdev(whole));

    using k = ksim::fs_event_kind;
    dev_t p = part->bd_dev, w = whole->bd_dev;
    std::vector<std::tuple<k, dev_t, struct super_block *>> expected = {
        {k::fsync, p, nullptr}, {k::fsync, p, nullptr},  {k::fsync, p, nullptr}, {k::freeze, p, sb},
        {k::thaw, p, sb},       {k::freeze, w, nullptr}, {k::thaw, w, nullptr}};
    std::vector<std::tuple<k, dev_t, struct super_block *>> seen;
    for (auto &ev : ksim::fs_events())
        seen.emplace_back(ev.kind, ev.dev, ev.sb);
    EXPECT_EQ(seen, expected);
    // The freeze event already sees the filesystem frozen and the thaw event sees it unfrozen, so
    // each event comes after its state change.
    EXPECT_EQ(frozen_in_hook, (std::vector<int>{SB_FREEZE_TRANS, SB_UNFROZEN}));
}

// Writers keep writing their own blocks while the filesystem is frozen and thawed over and over:
// nothing of the filesystem changes on the disk while it is frozen, and each block ends with the
// last data its writer wrote.
TEST_F(Filesystems, FrozenFilesystemStaysUnchangedUnderConcurrentWriters)
{
    ksim::disk_config cfg = partitioned();
    // Completions come in irq mode with delays bounded by max_delay_us, so writes finish at varied
    // times while freezes come and go.
    cfg.completion = ksim::completion_mode::irq;
    cfg.max_delay_us = 100;
    ksim::disk *d = make_disk(cfg);
    ksim::mount *m = mount(ksim::disk_dev(d, 1));
    ASSERT_NE(m, nullptr);
    struct block_device *bdev = ksim::mount_bdev(m);

    constexpr int writers = 4;
    std::atomic<bool> stop{false};
    // -1 until the writer's first full write. After that it holds the seed of the last write that
    // returned the whole block.
    std::atomic<int> last_seed[writers];
    std::vector<std::unique_ptr<task_thread>> threads;
    for (int w = 0; w < writers; ++w) {
        last_seed[w] = -1;
        threads.push_back(std::make_unique<task_thread>([&, w] {
            for (int i = 0; !stop; ++i) {
                // Writer w uses seeds w * 64 to w * 64 + 63; writer 3, for example, uses 192 to
                // 255. No two writers share a seed.
                auto seed = static_cast<unsigned char>(w * 64 + i % 64);
                auto data = pattern(seed);
                // Writer w writes only block w, so each block's final contents depend on one
                // writer alone.
                if (ksim::fs_write(m, w * static_cast<loff_t>(block), data.data(), block) ==
                    static_cast<ssize_t>(block))
                    last_seed[w] = seed;
            }
        }));
    }
    // The four writers' blocks together: 4 * 4096 bytes from the start of partition 1.
    auto region = [&] { return on_disk(d, part1_start, writers * block); };
    // The freezer is a task of its own, so that a freeze that never ends shows as a hung task.
    task_thread freezer([&] {
        for (int round = 0; round < 30; ++round) {
            struct super_block *sb = freeze_bdev(bdev);
            // The ASSERT returns only from this lambda. The freezer task then ends early, and that
            // is seen through finished() below.
            ASSERT_NE(sb, nullptr);
            auto before = region();
            for (int i = 0; i < 20; ++i)
                yield();
            // Between the two reads the writers had 20 yields to run, yet none of their data may
            // reach the frozen filesystem.
            EXPECT_EQ(region(), before) << "round " << round;
            thaw_bdev(bdev, sb);
            for (int i = 0; i < 20; ++i)
                yield();
        }
    });
    ASSERT_TRUE(freezer.finished());
    // stop is set before the writer tasks are destroyed, so their loops end.
    stop = true;
    threads.clear();
    for (int w = 0; w < writers; ++w) {
        // Each writer must have completed at least one full write somewhere in the 30 thaws.
        ASSERT_GE(last_seed[w].load(), 0);
        // Block w starts at sector 63 + w * 8.
        EXPECT_EQ(on_disk(d, part1_start + w * (block / 512)),
                  pattern(static_cast<unsigned char>(last_seed[w].load())))
            << "writer " << w;
    }
}

// ---------------------------------------------------------------------------------------------
// Files from kernel context

constexpr int backing_flags = O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE;
static_assert(backing_flags == 0x8242, "the i386 flag values");

// 2^30 bytes.
constexpr loff_t GiB = 1LL << 30;

// vfs_statfs takes a dentry from 2.6.18 on and a super block before that. Both forms reach the
// filesystem that holds the file.
int statfs_of(struct file *file, struct kstatfs *st)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
    return vfs_statfs(file->f_dentry, st);
#else
    return vfs_statfs(file->f_dentry->d_inode->i_sb, st);
#endif
}

// Returns -1 when stat fails, so a missing file is told apart from an empty one.
off_t host_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each test gets its own temporary directory and runs with the address limit at KERNEL_DS, so
// plain host buffers pass as user pointers. TearDown restores the limit, removes any statfs
// override, and checks that no file or inode is left live before it removes the directory.
class KernelFiles : public vzt_test::platform_test
{
  protected:
    void SetUp() override
    {
        platform_test::SetUp();
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created name
        // afterwards.
        char tmpl[] = "/tmp/vzt-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The limit is saved before it is raised, so TearDown can put it back.
        saved_fs_ = get_fs();
        set_fs(KERNEL_DS);
    }
    void TearDown() override
    {
        set_fs(saved_fs_);
        ksim::clear_statfs_override();
        EXPECT_EQ(ksim::files_live(), 0) << "files left open";
        EXPECT_EQ(ksim::file_inodes_live(), 0) << "inodes left";
        std::filesystem::remove_all(dir_);
        platform_test::TearDown();
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Returns nullptr after reporting the error number, so callers only need to check for null.
    struct file *open(const std::string &p, int flags = backing_flags, int mode = 0)
    {
        struct file *f = filp_open(p.c_str(), flags, mode);
        EXPECT_FALSE(IS_ERR(f)) << p << ": " << PTR_ERR(f);
        return IS_ERR(f) ? nullptr : f;
    }
    void close(struct file *f) { EXPECT_EQ(filp_close(f, current->files), 0); }

    // The position is a copy, so the transfer happens at pos and the file's own f_pos is left
    // alone.
    static ssize_t write_at(struct file *f, const void *buf, size_t n, loff_t pos)
    {
        return f->f_op->write(f, static_cast<const char *>(buf), n, &pos);
    }
    static ssize_t read_at(struct file *f, void *buf, size_t n, loff_t pos)
    {
        return f->f_op->read(f, static_cast<char *>(buf), n, &pos);
    }

    std::string dir_;
    mm_segment_t saved_fs_{};
};

TEST_F(KernelFiles, NewFileHasNoPermissionBitsAndReopeningTruncatesIt)
{
    std::string p = path("a.cow_vzt1");
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A mode of 0 at creation leaves no permission bits at all.
    EXPECT_EQ(st.st_mode & 07777, 0u);
    auto data = pattern(5, 100);
    EXPECT_EQ(write_at(f, data.data(), data.size(), 0), 100);
    close(f);
    EXPECT_EQ(host_size(p), 100);

    f = open(p); // root reopens a mode-0 file for writing
    ASSERT_NE(f, nullptr);
    // O_TRUNC in backing_flags empties the 100-byte file on reopen.
    EXPECT_EQ(host_size(p), 0);
    close(f);
}

TEST_F(KernelFiles, OpenFailuresGiveTheErrorNumber)
{
    std::string existing = path("exists");
    std::ofstream(existing) << "x";
    struct {
        std::string name;
        int flags;
        long error;
    } cases[] = {
        {path("no/such/dir"), backing_flags, -ENOENT},
        {path("missing"), O_RDWR | O_LARGEFILE, -ENOENT},
        {dir_, O_RDWR | O_LARGEFILE, -EISDIR},
        {existing, O_RDWR | O_CREAT | O_EXCL, -EEXIST},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct file *f = filp_open(c.name.c_str(), c.flags, 0);
        ASSERT_TRUE(IS_ERR(f));
        EXPECT_EQ(PTR_ERR(f), c.error);
    }
    // Failed opens leave no file object behind.
    EXPECT_EQ(ksim::files_live(), 0);
}

TEST_F(KernelFiles, RelativePathsResolveAgainstTheWorkingDirectory)
{
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    struct file *f = open("rel.cow_vzt2");
    // The old directory is restored before the assert, so a failure cannot leave the process
    // inside the directory that TearDown removes.
    std::filesystem::current_path(cwd);
    ASSERT_NE(f, nullptr);
    close(f);
    EXPECT_TRUE(std::filesystem::exists(path("rel.cow_vzt2")));
}

TEST_F(KernelFiles, TransfersBeyondTwoAndFourGiBWithLargeFileOffsets)
{
    std::string p = path("big");
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    // The first and third positions write 64 bytes across 2^31 and 2^32. The others start exactly
    // on 2 GiB and just past 4 GiB.
    const loff_t positions[] = {2 * GiB - 3, 2 * GiB, 4 * GiB - 5, 4 * GiB + 4096};
    unsigned char seed = 10;
    for (loff_t at : positions) {
        SCOPED_TRACE(at);
        auto data = pattern(seed++, 64);
        loff_t pos = at;
        EXPECT_EQ(f->f_op->write(f, reinterpret_cast<const char *>(data.data()), 64, &pos), 64);
        EXPECT_EQ(pos, at + 64);
        std::vector<unsigned char> back(64);
        pos = at;
        EXPECT_EQ(f->f_op->read(f, reinterpret_cast<char *>(back.data()), 64, &pos), 64);
        EXPECT_EQ(pos, at + 64);
        EXPECT_EQ(back, data);
    }
    // Every transfer used an explicit position, so f_pos never moved.
    EXPECT_EQ(f->f_pos, 0);
    close(f);
    // The last write ends at 4 GiB + 4096 + 64 = 4294971456 bytes.
    EXPECT_EQ(host_size(p), 4 * GiB + 4096 + 64);
    std::ifstream in(p, std::ios::binary);
    in.seekg(4 * GiB - 5);
    std::vector<unsigned char> host(64);
    in.read(reinterpret_cast<char *>(host.data()), 64);
    // Seeds go 10, 11, 12 in position order, so seed 12 belongs to the write at 4 GiB - 5.
    EXPECT_EQ(host, pattern(12, 64));
}

TEST_F(KernelFiles, WithoutLargeFileTheFileEndsAtTwoGiB)
{
    std::string p = path("small");
    struct file *f = open(p, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_NE(f, nullptr);
    auto data = pattern(7, 16);
    // Without O_LARGEFILE no byte may be written at or past 2 GiB.
    EXPECT_EQ(write_at(f, data.data(), 16, 2 * GiB), -EFBIG);
    // MAX_NON_LFS is 2^31 - 1. Starting 4 bytes below it, only 4 of the 16 bytes fit.
    EXPECT_EQ(write_at(f, data.data(), 16, static_cast<loff_t>(MAX_NON_LFS) - 4), 4);
    close(f);

    f = open(p);
    ASSERT_NE(f, nullptr);
    // Opened with O_LARGEFILE, the write at 3 GiB succeeds and makes the file larger than 2 GiB.
    EXPECT_EQ(write_at(f, data.data(), 16, 3 * GiB), 16);
    close(f);
    struct file *g = filp_open(p.c_str(), O_RDWR, 0);
    ASSERT_TRUE(IS_ERR(g));
    // A file larger than 2 GiB cannot be opened without O_LARGEFILE.
    EXPECT_EQ(PTR_ERR(g), -EOVERFLOW);
}

TEST_F(KernelFiles, ReadsAtAndAcrossTheEndOfFile)
{
    struct file *f = open(path("eof"));
    ASSERT_NE(f, nullptr);
    auto data = pattern(9, 1000);
    ASSERT_EQ(write_at(f, data.data(), data.size(), 0), 1000);
    std::vector<unsigned char> buf(200, 0xee);
    struct {
        loff_t pos;
        ssize_t result;
    } cases[] = {{1000, 0}, {5000, 0}, {900, 100}, {0, 200}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.pos);
        loff_t pos = c.pos;
        EXPECT_EQ(f->f_op->read(f, reinterpret_cast<char *>(buf.data()), buf.size(), &pos),
                  c.result);
        EXPECT_EQ(pos, c.pos + c.result);
        if (c.result > 0) {
            // Only the bytes actually read are compared. The rest of buf keeps older contents.
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.result, data.begin() + c.pos));
        }
    }
    close(f);
}

TEST_F(KernelFiles, UserLimitRefusesKernelBuffersAndTakesUserOnes)
{
    std::string p = path("limits");
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    auto data = pattern(4, 256);
    std::vector<unsigned char> host_buf(256);

    set_fs(USER_DS);
    // Under USER_DS a host buffer is outside the limit, so the write fails with EFAULT before
    // anything reaches the host file.
    EXPECT_EQ(write_at(f, data.data(), data.size(), 0), -EFAULT);
    EXPECT_EQ(host_size(p), 0);

    // Buffers in simulated user space. user_ptr gives the host-side view for filling and checking
    // them, and the uaddr value itself is passed as the user pointer.
    ksim::uaddr src = ksim::user_alloc(256), dst = ksim::user_alloc(256);
    memcpy(ksim::user_ptr(src, 256), data.data(), 256);
    auto *usrc = reinterpret_cast<const char *>(static_cast<uintptr_t>(src));
    auto *udst = reinterpret_cast<char *>(static_cast<uintptr_t>(dst));
    loff_t pos = 0;
    EXPECT_EQ(f->f_op->write(f, usrc, 256, &pos), 256);
    pos = 0;
    EXPECT_EQ(f->f_op->read(f, udst, 256, &pos), 256);
    EXPECT_EQ(memcmp(ksim::user_ptr(dst, 256), data.data(), 256), 0);
    ksim::user_free(src);
    ksim::user_free(dst);
    // With bytes to read, a kernel buffer is refused too.
    EXPECT_EQ(read_at(f, host_buf.data(), host_buf.size(), 0), -EFAULT);

    set_fs(KERNEL_DS);
    // Back at KERNEL_DS, the same host buffer reads the 256 bytes that were written through user
    // memory.
    EXPECT_EQ(read_at(f, host_buf.data(), host_buf.size(), 0), 256);
    EXPECT_EQ(host_buf, data);
    close(f);
}

TEST_F(KernelFiles, InjectedTransferFaults)
{
    struct {
        ksim::fault_kind kind;
        bool write;
        ssize_t result;
    } cases[] = {
        {ksim::fault_kind::file_write, true, -EIO},
        {ksim::fault_kind::file_short_write, true, 2048},
        {ksim::fault_kind::file_read, false, -EIO},
        {ksim::fault_kind::file_short_read, false, 2048},
    };
    // Each case reopens this file with O_TRUNC, so the read cases first write a block to have
    // something to read.
    std::string p = path("faults");
    auto data = pattern(6);
    std::vector<unsigned char> buf(block);
    for (auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        struct file *f = open(p);
        ASSERT_NE(f, nullptr);
        if (!c.write) {
            ASSERT_EQ(write_at(f, data.data(), block, 0), static_cast<ssize_t>(block));
        }
        // The rule for another path is set first, and the single hit counted below shows that it
        // does not fire on this file.
        ksim::fail_next(c.kind, 1, path("other"));
        ksim::fail_next(c.kind, 1, p);
        loff_t pos = 0;
        ssize_t got =
            c.write ? f->f_op->write(f, reinterpret_cast<const char *>(data.data()), block, &pos)
                    : f->f_op->read(f, reinterpret_cast<char *>(buf.data()), block, &pos);
        EXPECT_EQ(got, c.result);
        // The position advances only by bytes actually moved. An error leaves it at 0.
        EXPECT_EQ(pos, c.result > 0 ? c.result : 0);
        EXPECT_EQ(ksim::faults_hit(c.kind), 1);
        if (c.write) {
            EXPECT_EQ(host_size(p), c.result > 0 ? c.result : 0);
        }
        // The rule was used up: the next transfer is whole.
        EXPECT_EQ(write_at(f, data.data(), block, 0), static_cast<ssize_t>(block));
        close(f);
        // Each case expects exactly one hit, so the counts start over after clear_faults, which
        // also removes the unused rule for the other path.
        ksim::clear_faults();
    }
}

// Written pages reach the device when written back. A page whose writeback fails is noted in the
// mapping for the next wait, which reports it once; the page is clean but lost: it reads as
// written while cached and as the device holds it (zeros) once dropped. A rewrite dirties it
// again.
TEST_F(KernelFiles, WritebackReachesTheDeviceOrIsReportedAndLost)
{
    std::string p = path("pages");
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    struct address_space *mapping = f->f_mapping;
    auto first = pattern(1), second = pattern(2);
    ASSERT_EQ(write_at(f, first.data(), block, 0), static_cast<ssize_t>(block));
    ASSERT_EQ(write_at(f, second.data(), block, block), static_cast<ssize_t>(block));
    // Both written pages are still dirty in the cache and have not reached the device.
    EXPECT_EQ(ksim::file_pages_off_device(p), 2u);
    EXPECT_EQ(filemap_write_and_wait(mapping), 0);
    EXPECT_EQ(ksim::file_pages_off_device(p), 0u);

    // The flusher meets the failure; the next wait reports it, the one after has nothing to say.
    ASSERT_EQ(write_at(f, second.data(), block, 0), static_cast<ssize_t>(block));
    ASSERT_EQ(write_at(f, first.data(), block, block), static_cast<ssize_t>(block));
    ksim::fail_next(ksim::fault_kind::file_writeback, 1, p);
    // The flusher runs over the file's pages and returns true because a kernel-opened file has
    // them.
    EXPECT_TRUE(ksim::write_back_file_pages(p));
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::file_writeback), 1);
    EXPECT_EQ(ksim::file_pages_off_device(p), 1u) << "the lost page";
    std::vector<unsigned char> buf(block);
    EXPECT_EQ(read_at(f, buf.data(), block, 0), static_cast<ssize_t>(block));
    EXPECT_EQ(buf, second) << "still cached";
    // The failure noted during the flusher's writeback comes out on the first wait, and the second
    // wait reports nothing.
    EXPECT_EQ(filemap_write_and_wait(mapping), -EIO);
    EXPECT_EQ(filemap_write_and_wait(mapping), 0);
    EXPECT_EQ(ksim::file_pages_off_device(p), 1u) << "a lost page is not written again";

    // Dropping the cache makes later reads come from the device, which shows which page was lost.
    EXPECT_TRUE(ksim::drop_file_pages(p));
    EXPECT_EQ(read_at(f, buf.data(), block, 0), static_cast<ssize_t>(block));
    EXPECT_EQ(buf, std::vector<unsigned char>(block, 0)) << "the device never had the page";
    EXPECT_EQ(read_at(f, buf.data(), block, block), static_cast<ssize_t>(block));
    EXPECT_EQ(buf, first);

    // Rewriting the lost page dirties it, so this writeback succeeds and the data survives the
    // next drop.
    ASSERT_EQ(write_at(f, second.data(), block, 0), static_cast<ssize_t>(block));
    EXPECT_EQ(filemap_write_and_wait(mapping), 0);
    EXPECT_TRUE(ksim::drop_file_pages(p));
    EXPECT_EQ(read_at(f, buf.data(), block, 0), static_cast<ssize_t>(block));
    EXPECT_EQ(buf, second);
    close(f);
    EXPECT_FALSE(ksim::drop_file_pages(p)) << "no kernel-opened file has it any more";
}

// A writeback that hands pages to the host ends with one host sync of the file, however many pages
// it hands over; one that hands none over (nothing dirty, or every page lost) needs none.
TEST_F(KernelFiles, WritebackEndsWithOneHostSyncOfWhatItHandedOver)
{
    std::string p = path("synced");
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    auto data = pattern(3, 8 * block);
    // The three ways a writeback starts: an explicit fdatawrite, the flusher, and memory pressure,
    // the last of which drops the cache.
    enum class by { wait, flusher, pressure };
    struct {
        const char *what;
        by how;
        // The pages are written from offset 0, over whatever earlier cases left.
        size_t pages;   // written before the writeback
        int lost_pages; // of them, failed by the injected fault
        int result;     // what the wait after it reports
        long syncs;     // host syncs it made
    } cases[] = {
        {"a wait", by::wait, 8, 0, 0, 1},
        {"a wait with nothing dirty", by::wait, 0, 0, 0, 0},
        {"the flusher", by::flusher, 3, 0, 0, 1},
        {"memory pressure", by::pressure, 2, 0, 0, 1},
        {"a wait whose every page is lost", by::wait, 2, 2, -EIO, 0},
        {"a wait with one page lost", by::wait, 4, 1, -EIO, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.pages) {
            ASSERT_EQ(write_at(f, data.data(), c.pages * block, 0),
                      static_cast<ssize_t>(c.pages * block));
        }
        if (c.lost_pages)
            ksim::fail_next(ksim::fault_kind::file_writeback, c.lost_pages, p);
        long before = ksim::host_file_syncs();
        // Picks the writeback path for the case. All three calls report success even when pages
        // are lost; loss shows only in the wait below.
        EXPECT_TRUE(c.how == by::wait      ? filemap_fdatawrite(f->f_mapping) == 0
                    : c.how == by::flusher ? ksim::write_back_file_pages(p)
                                           : ksim::drop_file_pages(p));
        // One sync per writeback that handed anything over. If every page was lost, nothing was
        // handed over and no sync happens.
        EXPECT_EQ(ksim::host_file_syncs() - before, c.syncs);
        EXPECT_EQ(filemap_fdatawait(f->f_mapping), c.result);
        EXPECT_EQ(ksim::host_file_syncs() - before, c.syncs) << "a wait alone syncs nothing";
        ksim::clear_faults();
        // Dropping the cache after each case makes sure every page is written and clean before the
        // next case writes.
        EXPECT_TRUE(ksim::drop_file_pages(p)) << "nothing left for the next case";
    }
    close(f);
}

// One host file written through several kernel opens at once, each task waiting for its own writes
// to reach the device while the flusher writes pages back beside them: every wait succeeds, every
// page holds the last bytes written to it once the caches are dropped, and the host is asked to
// sync no more often than pages were handed over.
TEST_F(KernelFiles, ConcurrentWritesWaitsAndFlushesKeepEveryPage)
{
    constexpr int writers = 3, rounds = 120, wait_every = 4;
    constexpr size_t region_pages = 16;
    // The page's bytes in a round, and whether the round writes it.
    auto mark = [](int writer, int round, size_t page) {
        // Values run from 1 to 251 and are never 0. For example, writer 1, round 2, page 3 gives 1
        // + (53 + 14 + 3) % 251 = 71.
        return static_cast<unsigned char>(1 + (writer * 53 + round * 7 + page) % 251);
    };
    // Round r writes every step-th page from page first onwards. Round 0 writes every page; round
    // 1 writes pages 1, 3, 5 and so on; round 5 writes 2, 4, 6 and so on.
    auto writes = [](int round, size_t page) {
        size_t first = round % 3, step = 1 + round % 2;
        return page >= first && (page - first) % step == 0;
    };
    std::string p = path("shared");
    std::atomic<int> writing{writers};
    std::atomic<long> writebacks{0};
    std::atomic<int> failures{0};
    long syncs_before = ksim::host_file_syncs();

    // Tasks 0 to 2 are writers; task 3 is the flusher, which loops until the writing count reaches
    // zero.
    vzt_test::run_concurrently(writers + 1, [&](int task) {
        // Each task runs in its own task context, so each one raises its own address limit.
        set_fs(KERNEL_DS);
        if (task == writers) {
            while (writing.load() > 0) {
                // Counts only flusher calls that found the file's pages. Together with the
                // writers' waits, this is the most writebacks that could have synced the host.
                writebacks += ksim::write_back_file_pages(p) ? 1 : 0;
                cond_resched();
            }
            return;
        }
        // No O_TRUNC, so the writers do not wipe each other's regions as they open.
        struct file *f = open(p, O_RDWR | O_CREAT | O_LARGEFILE);
        for (int round = 0; f && round < rounds; ++round) {
            for (size_t page = 0; page < region_pages; ++page) {
                if (!writes(round, page))
                    continue;
                std::vector<unsigned char> bytes(block, mark(task, round, page));
                // Writer t owns pages t * 16 to t * 16 + 15, so no two writers write the same
                // page.
                loff_t pos = static_cast<loff_t>((task * region_pages + page) * block);
                failures += write_at(f, bytes.data(), block, pos) != static_cast<ssize_t>(block);
            }
            // Waits after every 4th round, and always after the last round.
            if (round % wait_every == wait_every - 1 || round == rounds - 1) {
                failures += filemap_write_and_wait(f->f_mapping) != 0;
                ++writebacks;
            }
        }
        failures += !f;
        if (f)
            close(f);
        --writing;
    });
    EXPECT_EQ(failures.load(), 0);
    long syncs = ksim::host_file_syncs() - syncs_before;
    // The last round, 119, writes pages 2, 4, ..., 14 of each region, so each writer's final wait
    // has something to hand over.
    EXPECT_GE(syncs, writers) << "every writer's last wait had pages to hand over";
    EXPECT_LE(syncs, writebacks.load()) << "more host syncs than writebacks";

    struct file *f = open(p, O_RDWR | O_LARGEFILE);
    ASSERT_NE(f, nullptr);
    // Drops the cache so the checks read what reached the host file.
    EXPECT_TRUE(ksim::drop_file_pages(p));
    std::vector<unsigned char> bytes(block);
    for (int task = 0; task < writers; ++task) {
        for (size_t page = 0; page < region_pages; ++page) {
            int last = rounds - 1;
            // Walks back to the last round that wrote this page. Page 0 skips rounds 119 and 118
            // and stops at 117; page 1 stops at 118. Round 0 writes every page, so the loop always
            // stops.
            while (!writes(last, page))
                --last;
            loff_t pos = static_cast<loff_t>((task * region_pages + page) * block);
            ASSERT_EQ(read_at(f, bytes.data(), block, pos), static_cast<ssize_t>(block));
            EXPECT_EQ(bytes, std::vector<unsigned char>(block, mark(task, last, page)))
                << "writer " << task << " page " << page;
        }
    }
    close(f);
}

// The host's own writeback of the file fails once the disk under its filesystem fails writes: the
// wait reports the host's error once, as the mapping's (AS_ENOSPC for ENOSPC, AS_EIO for any
// other), and before the disk failed the same wait found nothing wrong.
TEST_F(KernelFiles, FailedHostWritebackIsReportedOnceByTheWait)
{
    vzt::test::failing_host_disk disk;
    // An empty string means the disk was made. Otherwise it holds the reason it could not be.
    std::string why = disk.make(16, 128);
    if (!why.empty())
        GTEST_SKIP() << "needs a host filesystem on a loop device: " << why;
    std::string p = disk.mountpoint() + "/file";
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    // Run inside a lambda so that a failed ASSERT returns only from it, and the file is still
    // closed and the disk removed.
    [&] {
        struct address_space *mapping = f->f_mapping;
        auto mib = pattern(9, 1 << 20);
        ASSERT_EQ(write_at(f, mib.data(), mib.size(), 0), static_cast<ssize_t>(mib.size()));
        EXPECT_EQ(filemap_write_and_wait(mapping), 0) << "the disk had room for it";

        // Far more than the disk under the filesystem holds.
        for (loff_t pos = 1 << 20; pos < 48 << 20; pos += 1 << 20)
            ASSERT_EQ(write_at(f, mib.data(), mib.size(), pos), static_cast<ssize_t>(mib.size()));
        ksim::clear_log();
        // The host's failure does not come back from fdatawrite itself; it is noted in the
        // mapping's flags.
        EXPECT_EQ(filemap_fdatawrite(mapping), 0);
        bool eio = test_bit(AS_EIO, &mapping->flags);
        bool enospc = test_bit(AS_ENOSPC, &mapping->flags);
        ASSERT_NE(eio, enospc) << "one error, noted once";
        int err = enospc ? -ENOSPC : -EIO;
        EXPECT_TRUE(ksim::log_contains("<3>I/O error writing back " + p + " on the host: error " +
                                       std::to_string(err)))
            << "the host said otherwise: " << ksim::log_text();
        // The wait turns the noted flag into its error once, and the second wait finds nothing.
        EXPECT_EQ(filemap_fdatawait(mapping), err);
        EXPECT_EQ(filemap_fdatawait(mapping), 0) << "reported once";
        EXPECT_EQ(filemap_write_and_wait(mapping), 0) << "nothing written since";
        // The error came from the host disk alone; no injected writeback fault played a part.
        EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::file_writeback), 0)
            << "the host's failure alone";
    }();
    close(f);
    EXPECT_EQ(disk.remove(), "");
}

// A bad spot of a file fails what reaches it, whatever the calls around it: a transfer moves the
// bytes before it, one that starts in it fails, one past it is whole.
TEST_F(KernelFiles, FailingRangeStopsTransfersThatReachIt)
{
    std::string p = path("bad_spot");
    auto data = pattern(7, 2 * block);
    std::vector<unsigned char> buf(2 * block);
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    // Block 3 is written first, making the file 4 blocks long, so reads in the cases below stay
    // inside the file.
    ASSERT_EQ(write_at(f, data.data(), block, 3 * block), static_cast<ssize_t>(block));
    ksim::fail_file_range(path("other"), 0, 1 << 20);
    // The bad spot covers bytes block + 512 up to block + 1536, which is 4608 up to 5632.
    ksim::fail_file_range(p, block + 512, 1024);
    struct {
        loff_t pos;
        size_t count;
        ssize_t result;
    } cases[] = {
        {0, 2 * block, block + 512}, // reaches it: stops there
        {block, 512, 512},           // ends right before it
        {block + 512, 512, -EIO},    // starts in it
        {block + 1024, block, -EIO}, {block + 1536, block, static_cast<ssize_t>(block)}, // past it
    };
    // Writes run before reads, so the reads see the bytes the writes put there.
    for (bool write : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(write) + " at " + std::to_string(c.pos));
            loff_t pos = c.pos;
            ssize_t got =
                write
                    ? f->f_op->write(f, reinterpret_cast<const char *>(data.data()), c.count, &pos)
                    : f->f_op->read(f, reinterpret_cast<char *>(buf.data()), c.count, &pos);
            EXPECT_EQ(got, c.result);
            EXPECT_EQ(pos, c.pos + (c.result > 0 ? c.result : 0));
        }
    }
    // Three cases reach the spot: the partial transfer and the two that start inside it. The cases
    // for the other path's range count nothing.
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::file_write), 3);
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::file_read), 3);
    ksim::clear_faults();
    loff_t pos = block;
    EXPECT_EQ(f->f_op->write(f, reinterpret_cast<const char *>(data.data()), block, &pos),
              static_cast<ssize_t>(block))
        << "clear_faults removes the range";
    close(f);
}

TEST_F(KernelFiles, InjectedOpenFailureCreatesNothing)
{
    std::string p = path("never");
    ksim::fail_next(ksim::fault_kind::filp_open, 1, p);
    struct file *f = filp_open(p.c_str(), backing_flags, 0);
    // The injected failure comes before any host file is created.
    ASSERT_TRUE(IS_ERR(f));
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::filp_open), 1);
    // The rule was for one open only, so the next open creates the file.
    f = open(p);
    ASSERT_NE(f, nullptr);
    close(f);
}

TEST_F(KernelFiles, OpensOfOneHostFileShareTheInode)
{
    std::string p = path("shared");
    struct file *a = open(p);
    struct file *b = open(p, O_RDWR | O_LARGEFILE);
    // The hard link names the same host file under another path, so its open must find the same
    // inode.
    ASSERT_EQ(link(p.c_str(), path("hardlink").c_str()), 0);
    struct file *linked = open(path("hardlink"), O_RDWR | O_LARGEFILE);
    struct file *other = open(path("other"));
    ASSERT_TRUE(a && b && linked && other);

    struct inode *inode = a->f_mapping->host;
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(b->f_mapping->host, inode);
    EXPECT_EQ(linked->f_mapping->host, inode);
    EXPECT_NE(other->f_mapping->host, inode);
    EXPECT_EQ(a->f_dentry->d_inode, inode);
    EXPECT_EQ(inode->i_mapping, a->f_mapping);
    EXPECT_NE(inode->i_sb, nullptr);
    // All files in the directory share one super block even though their inodes differ.
    EXPECT_EQ(other->f_mapping->host->i_sb, inode->i_sb);
    // One inode per distinct host file: the shared one and the one for "other".
    EXPECT_EQ(ksim::file_inodes_live(), 2);

    // A page of the file's page cache is recognised through its mapping, whichever open it came by.
    struct page *page = alloc_page(GFP_KERNEL);
    // The page is attached through b's mapping, yet page_mapping leads to the inode that a's
    // mapping also points to.
    page->mapping = b->f_mapping;
    EXPECT_EQ(page_mapping(page)->host, a->f_mapping->host);
    page->mapping = nullptr;
    __free_page(page);

    for (struct file *f : {a, b, linked, other})
        close(f);
    EXPECT_EQ(ksim::file_inodes_live(), 0);
}

TEST_F(KernelFiles, CloseDropsOneReferenceAndLeavesTheFile)
{
    std::string p = path("kept");
    struct file *f = open(p);
    ASSERT_NE(f, nullptr);
    // The extra reference keeps the file alive when close drops the one from the open.
    get_file(f);
    close(f);
    EXPECT_EQ(ksim::files_live(), 1);
    auto data = pattern(8, 512);
    EXPECT_EQ(write_at(f, data.data(), data.size(), 0), 512);
    fput(f);
    // The last fput releases the file; the earlier write had already reached the host file.
    EXPECT_EQ(ksim::files_live(), 0);
    EXPECT_EQ(host_size(p), 512);
}

TEST_F(KernelFiles, EveryTaskHasAnOpenFileTable)
{
    struct files_struct *mine = current->files, *theirs = nullptr;
    task_thread other([&] { theirs = current->files; });
    ASSERT_TRUE(other.finished());
    EXPECT_NE(mine, nullptr);
    EXPECT_NE(theirs, nullptr);
    // Each task has a files table of its own, not shared with the test's task.
    EXPECT_NE(mine, theirs);
}

TEST_F(KernelFiles, StatfsGivesTheHostFiguresOrTheTestsOverride)
{
    struct file *f = open(path("space"));
    ASSERT_NE(f, nullptr);
    struct statfs host;
    ASSERT_EQ(statfs(dir_.c_str(), &host), 0);
    struct kstatfs st;
    long calls = ksim::statfs_calls();
    ASSERT_EQ(statfs_of(f, &st), 0);
    // With no override, the figures match those the host reports for the temporary directory.
    EXPECT_EQ(st.f_type, static_cast<long>(host.f_type));
    EXPECT_EQ(st.f_bsize, static_cast<long>(host.f_bsize));
    EXPECT_EQ(st.f_blocks, host.f_blocks);
    EXPECT_EQ(st.f_namelen, static_cast<long>(host.f_namelen));
    EXPECT_GT(st.f_bavail, 0u);

    // The override replaces only the fields it names; f_blocks still comes from the host.
    ksim::set_statfs_override({.bavail = 7, .bsize = 1024});
    ASSERT_EQ(statfs_of(f, &st), 0);
    EXPECT_EQ(st.f_bavail, 7u);
    EXPECT_EQ(st.f_bsize, 1024);
    EXPECT_EQ(st.f_blocks, host.f_blocks);

    ksim::set_statfs_override({.error = -EIO});
    EXPECT_EQ(statfs_of(f, &st), -EIO);
    ksim::clear_statfs_override();
    ASSERT_EQ(statfs_of(f, &st), 0);
    EXPECT_EQ(st.f_bsize, static_cast<long>(host.f_bsize));
    // Four calls: the plain one, the overridden one, the failing one and the one after clearing.
    // The failing call counts too.
    EXPECT_EQ(ksim::statfs_calls() - calls, 4);
    close(f);
}

using KernelFilesDeathTest = KernelFiles;

// The DeathTest suffix makes googletest run this test ahead of the others.
TEST_F(KernelFilesDeathTest, DirtyPageThrottleIsCountedAndMaySleep)
{
    struct file *f = open(path("dirty"));
    ASSERT_NE(f, nullptr);
    long calls = ksim::dirty_balance_calls();
    unsigned long pages = ksim::dirty_balance_pages();
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
    // Either branch throttles 3 pages: one call for 3 pages, or three calls of one page each. The
    // call after it makes 4.
    balance_dirty_pages_ratelimited_nr(f->f_mapping, 3);
#else
    balance_dirty_pages_ratelimited(f->f_mapping);
    balance_dirty_pages_ratelimited(f->f_mapping);
    balance_dirty_pages_ratelimited(f->f_mapping);
#endif
    balance_dirty_pages_ratelimited(f->f_mapping);
    // Only at least 2 calls, because the branch above makes 2 calls in all on newer kernels and 4
    // on older ones.
    EXPECT_GE(ksim::dirty_balance_calls() - calls, 2);
    EXPECT_EQ(ksim::dirty_balance_pages() - pages, 4u);
    // The throttle may sleep, so calling it from irq context must die with the
    // sleeping-in-invalid-context message.
    EXPECT_DEATH(ksim::run_in_irq([&] { balance_dirty_pages_ratelimited(f->f_mapping); }),
                 "sleeping function called from invalid context");
    close(f);
}

} // namespace
