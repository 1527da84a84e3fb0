// Sessions started and stopped on several disks while other tasks read and write through the
// hooked queues, with completions racing on interrupt threads: every request completes, every
// byte read is what was written, every hook ends restored and nothing leaks. The driver unloaded
// while writes go through its hooks: every write reaches its disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ksim/syscalls.h>

#include "platform/block_support.h"
#include "platform/task_support.h"
#include "session_fixture.h"

using namespace vzt::test;

namespace
{

constexpr int disk_count = 3;
constexpr int partitions = 2;
constexpr size_t block = 4096;
constexpr int blocks_written = 32;     // the writer's area: the partition's first blocks
constexpr loff_t fixed_area = 2 << 20; // an area that only readers touch
constexpr int fixed_blocks = 64;
constexpr int cycles = 40;          // session starts
constexpr size_t live_sessions = 3; // at most this many at once
constexpr int unload_cycles = 5;

// The contents of a block: who wrote it and which write it was.
std::vector<char> pattern(int partition, int block_no, unsigned generation)
{
    std::vector<char> data(block);
    for (size_t i = 0; i < block; i += sizeof(unsigned) * 3) {
        unsigned words[3] = {unsigned(partition), unsigned(block_no), generation};
        memcpy(&data[i], words, std::min(sizeof(words), block - i));
    }
    return data;
}

struct partition_io {
    ksim::disk *disk;
    int partno;
    ksim::mount *mount;
    std::string node;
    std::vector<unsigned> generation = std::vector<unsigned>(blocks_written, 0);
    std::atomic<long> writes{0}, reads{0}, failures{0};
};

class SessionStress : public session_test
{
  protected:
    void make_partitions()
    {
        for (int i = 0; i < disk_count; ++i) {
            ksim::disk_config cfg = two_partition_disk(std::string("sd") + char('a' + i), 8);
            cfg.first_minor = unsigned(16 * i);
            cfg.completion = ksim::completion_mode::irq;
            cfg.max_delay_us = 200;
            ksim::disk *d = make_disk(cfg);
            ASSERT_NE(d, nullptr);
            for (int p = 1; p <= partitions; ++p) {
                auto io = std::make_unique<partition_io>();
                io->disk = d;
                io->partno = p;
                io->mount = mount(d, p);
                ASSERT_NE(io->mount, nullptr);
                dev_t dev = ksim::disk_dev(d, p);
                io->node = dir + "-node" + std::to_string(MINOR(dev));
                ASSERT_EQ(ksim::mknod(io->node, ksim::node_type::blk, MAJOR(dev), MINOR(dev)), 0);
                int index = int(io_.size());
                for (int b = 0; b < fixed_blocks; ++b) {
                    std::vector<char> data = pattern(index, 1000 + b, 0);
                    sector_t at = sector_t(fixed_area / 512 + b * 8);
                    ksim::disk_write(d, partition_start(p) + at, data.data(), block);
                }
                io_.push_back(std::move(io));
            }
        }
    }

    static sector_t partition_start(int partno) { return partno == 1 ? 63 : 8063; }

    static bool read_matches(int fd, int64_t pos, const std::vector<char> &expected)
    {
        std::vector<char> back(block);
        return ksim::sys_pread(fd, back.data(), block, pos) == ssize_t(block) && back == expected;
    }

    // Runs step with the partition's block node open until the sessions are done cycling.
    template <typename Step> void until_done(partition_io &io, Step step)
    {
        int fd = ksim::sys_open(io.node);
        ASSERT_GE(fd, 0);
        while (!done_.load())
            step(fd);
        ksim::sys_close(fd);
    }

    // Writes through the filesystem, then reads back through the block node.
    void write_and_check(int index, std::mt19937 &rng)
    {
        partition_io &io = *io_[index];
        until_done(io, [&](int fd) {
            int b = int(rng() % blocks_written);
            std::vector<char> data = pattern(index, b, ++io.generation[b]);
            if (ksim::fs_write(io.mount, loff_t(b) * block, data.data(), block) != ssize_t(block) ||
                !read_matches(fd, int64_t(b) * block, data))
                ++io.failures;
            ++io.writes;
        });
    }

    // Reads an area nobody writes and checks it never changes.
    void read_and_check(int index, std::mt19937 &rng)
    {
        partition_io &io = *io_[index];
        until_done(io, [&](int fd) {
            int b = int(rng() % fixed_blocks);
            if (!read_matches(fd, fixed_area + int64_t(b) * block, pattern(index, 1000 + b, 0)))
                ++io.failures;
            ++io.reads;
        });
    }

    // Starts sessions in turn on every partition, in both modes, keeping a few running.
    void cycle_sessions()
    {
        std::deque<int> running;
        for (int i = 0; i < cycles; ++i) {
            partition_io &io = *io_[i % io_.size()];
            int id = start(request(io.disk, io.partno, i % 5 == 0 ? 1 : 0));
            ASSERT_GT(id, 0);
            running.push_back(id);
            if (running.size() > live_sessions) {
                EXPECT_EQ(stop(running.front()).value, 0) << ksim::log_text();
                running.pop_front();
            }
        }
        for (int id : running)
            EXPECT_EQ(stop(id).value, 0);
        EXPECT_EQ(session_count(), 0);
    }

    // Writes one-page bios of its own to the partition, each waited for, until done_.
    void write_raw_bios(int index, std::mt19937 &rng)
    {
        partition_io &io = *io_[index];
        struct block_device *bdev = ksim::mount_bdev(io.mount);
        struct page *page = alloc_page(GFP_KERNEL);
        while (!done_) {
            int b = int(rng() % blocks_written);
            unsigned generation = io.generation[b] + 1;
            std::vector<char> data = pattern(index, b, generation);
            memcpy(kmap(page), data.data(), block);
            kunmap(page);
            vzt_test::end_record rec;
            struct bio *bio = vzt_test::page_bio(bdev, sector_t(b) * 8, page, &rec, WRITE);
            submit_bio(WRITE, bio);
            wait_for_completion(&rec.done);
            if (rec.error == 0)
                io.generation[b] = generation;
            else
                ++io.failures;
            bio_put(bio);
            ++io.writes;
        }
        __free_page(page);
    }

    // Waits until every partition's writer has made `more` further writes.
    void writes_go_on(long more)
    {
        std::vector<long> from;
        for (const auto &io : io_)
            from.push_back(io->writes.load());
        EXPECT_TRUE(vzt_test::eventually([&] {
            for (size_t i = 0; i < io_.size(); ++i)
                if (io_[i]->writes.load() < from[i] + more)
                    return false;
            return true;
        }));
    }

    // Each block of partition i holds its writer's last write.
    void expect_last_writes_on_medium(size_t i)
    {
        partition_io &io = *io_[i];
        ksim::disk_wait_idle(io.disk);
        std::vector<char> medium(block);
        for (int b = 0; b < blocks_written; ++b) {
            ksim::disk_read(io.disk, partition_start(io.partno) + sector_t(b) * 8, medium.data(),
                            block);
            // A block the writer never chose (a short run on a loaded machine) holds the zeros
            // the disk was made with.
            std::vector<char> expected = io.generation[b] == 0
                                             ? std::vector<char>(block, 0)
                                             : pattern(int(i), b, io.generation[b]);
            EXPECT_EQ(medium, expected) << "partition " << i << " block " << b;
        }
    }

    std::vector<std::unique_ptr<partition_io>> io_;
    std::atomic<bool> done_{false};
};

// Holds the next make_request call for a random moment, over and over, until stopped.
void hold_calls_now_and_then(const std::atomic<bool> &stop)
{
    std::mt19937 rng{11};
    while (!stop) {
        ksim::pause_next(ksim::fault_kind::make_request_call);
        while (!stop && ksim::paused_calls() == 0)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        ksim::release_paused();
    }
    ksim::clear_faults();
}

} // namespace

TEST_F(SessionStress, StartsAndStopsWhileRequestsFlowThroughHookedQueues)
{
    make_partitions();
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
        for (int i = 0; i < int(io_.size()); ++i) {
            tasks.push_back(std::make_unique<vzt_test::task_thread>([this, i] {
                std::mt19937 rng{unsigned(i)};
                write_and_check(i, rng);
            }));
            tasks.push_back(std::make_unique<vzt_test::task_thread>([this, i] {
                std::mt19937 rng{unsigned(100 + i)};
                read_and_check(i, rng);
            }));
        }
        cycle_sessions();
        // Every task did its work while sessions came and went; let each finish a few more, all
        // in one wait, so that tasks that stopped cost the wait's bound once.
        std::vector<std::pair<long, long>> from;
        for (auto &io : io_)
            from.emplace_back(io->writes.load(), io->reads.load());
        auto stalled = [&] {
            for (size_t i = 0; i < io_.size(); ++i)
                if (io_[i]->writes.load() <= from[i].first + 2 ||
                    io_[i]->reads.load() <= from[i].second + 2)
                    return int(i);
            return -1;
        };
        EXPECT_TRUE(vzt_test::eventually([&] { return stalled() < 0; }))
            << "partition " << stalled() << "'s tasks stopped";
        done_ = true;
    }

    for (size_t i = 0; i < io_.size(); ++i) {
        partition_io &io = *io_[i];
        EXPECT_EQ(io.failures.load(), 0) << "partition " << i;
        EXPECT_GT(io.writes.load(), 0);
        EXPECT_GT(io.reads.load(), 0);
        expect_last_writes_on_medium(i);
        ksim::unlink_node(io.node);
    }

    // Change tracking keeps its disks hooked until the shutdown; then every hook is restored.
    ASSERT_EQ(ag->unload().value, 0);
    for (ksim::disk *d : disks)
        EXPECT_FALSE(hooked(d));
    // Session threads have signalled their end when the shutdown returns; they may still be
    // returning.
    auto session_threads_left = [] {
        std::vector<std::string> left;
        for (const ksim::task_info &t : ksim::live_kernel_threads())
            if (t.comm.find('/') != std::string::npos)
                left.push_back(t.comm);
        return left;
    };
    vzt_test::eventually([&] { return session_threads_left().empty(); });
    for (const std::string &comm : session_threads_left())
        ADD_FAILURE() << comm << " outlived the shutdown";
}

// The driver loaded and unloaded while tasks write raw bios through its hooks, a write now and
// then held between the block layer's read of the queue's function and the call: every write
// reaches its disk, on the module's way out as on the disk's own.
TEST_F(SessionStress, UnloadsWhileWritesAreHeldAtTheHooksEntry)
{
    make_partitions();
    std::atomic<bool> holding_done{false};
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> writers;
        for (int i = 0; i < int(io_.size()); ++i)
            writers.push_back(std::make_unique<vzt_test::task_thread>([this, i] {
                std::mt19937 rng{unsigned(i)};
                write_raw_bios(i, rng);
            }));
        std::thread holder([&] { hold_calls_now_and_then(holding_done); });
        // The writers stop, then the holding, however the block is left.
        struct stop_io {
            std::function<void()> stop;
            ~stop_io() { stop(); }
        } stop_writers_and_holding{[&] {
            done_ = true;
            writers.clear();
            holding_done = true;
            holder.join();
        }};
        for (int cycle = 0; cycle < unload_cycles; ++cycle) {
            SCOPED_TRACE("load " + std::to_string(cycle + 1));
            if (cycle > 0) {
                ASSERT_EQ(ksim::insmod(module_path), 0) << ksim::log_text();
                ag = std::make_unique<vzt::agent>();
            }
            // sda is hooked by change tracking alone, sdb by two running snapshots, sdc not.
            ASSERT_EQ(start(request(io_[0]->disk, 1, 1)), 1);
            ASSERT_EQ(stop(1).value, 0);
            ASSERT_GT(start(request(io_[2]->disk, 1)), 0);
            ASSERT_GT(start(request(io_[3]->disk, 2)), 0);
            writes_go_on(20);
            ag.reset();
            EXPECT_EQ(ksim::rmmod(module_name), 0);
            // Writes go on to the disks themselves for a while.
            writes_go_on(5);
        }
    }

    EXPECT_FALSE(ksim::log_contains("<3>vzt: ERROR: could not find MRF."));
    for (size_t i = 0; i < io_.size(); ++i) {
        EXPECT_EQ(io_[i]->failures.load(), 0) << "partition " << i;
        expect_last_writes_on_medium(i);
        ksim::unlink_node(io_[i]->node);
    }
    for (ksim::disk *d : disks)
        EXPECT_FALSE(hooked(d));
}
