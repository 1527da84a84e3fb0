// A queue hooked and unhooked over and over while tasks write through it, one of them held for a
// moment after reading the queue's function now and then (as an interrupt would hold its CPU):
// after each unhooking, the grace-period wait ends only when no task can still enter the hook,
// and every write reaches the medium with its data.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/block_support.h"

#include <ksim/disk.h>
#include <ksim/fault.h>

#include <linux/blkdev.h>
#include <linux/rcupdate.h>
#include <linux/version.h>

namespace
{

constexpr int writers = 4;
constexpr int rounds = 200;

// Hooks used in turn, so that a write that enters one after its grace period is seen while the
// next ones are on the queue.
constexpr int hook_count = 4;
std::atomic<bool> retired[hook_count];
std::atomic<long> entries{0}, late_entries{0};

template <int N> int hook(struct request_queue *q, struct bio *bio)
{
    if (retired[N].load())
        ++late_entries;
    ++entries;
    return ksim::disk_make_request(q, bio);
}

make_request_fn *const hooks[hook_count] = {hook<0>, hook<1>, hook<2>, hook<3>};

void wait_for_grace_period()
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 12)
    synchronize_sched();
#else
    synchronize_kernel();
#endif
}

struct writer_state {
    unsigned generation = 0; // the last write that completed
    long failures = 0;
};

class GracePeriodStress : public vzt_test::block_test
{
};

} // namespace

TEST_F(GracePeriodStress, NoWriteEntersAnUnhookedFunctionAfterTheWait)
{
    ksim::disk_config cfg;
    cfg.sectors = writers * 8 + 64;
    ksim::disk *d = ksim::create_disk(cfg);
    ASSERT_NE(d, nullptr);
    struct request_queue *q = ksim::disk_queue(d);
    struct block_device *bdev = ksim::open_bdev(ksim::disk_dev(d));
    ASSERT_NE(bdev, nullptr);
    for (std::atomic<bool> &r : retired)
        r = false;
    entries = 0;
    late_entries = 0;

    std::atomic<bool> done{false};
    std::vector<writer_state> state(writers);
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
        for (int w = 0; w < writers; ++w)
            tasks.push_back(std::make_unique<vzt_test::task_thread>([&, w] {
                struct page *page = alloc_page(GFP_KERNEL);
                while (!done) {
                    unsigned generation = state[w].generation + 1;
                    vzt_test::fill_page(page, static_cast<unsigned char>(w * 64 + generation));
                    vzt_test::end_record rec;
                    struct bio *bio =
                        vzt_test::page_bio(bdev, static_cast<sector_t>(w) * 8, page, &rec, WRITE);
                    submit_bio(WRITE, bio);
                    wait_for_completion(&rec.done);
                    if (rec.error != 0)
                        ++state[w].failures;
                    else
                        state[w].generation = generation;
                    bio_put(bio);
                }
                __free_page(page);
            }));

        // Lets each held write go on after a random moment.
        std::atomic<bool> writers_done{false};
        vzt_test::task_thread releaser([&] {
            std::mt19937 rng{7};
            while (!writers_done) {
                if (ksim::paused_calls() > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
                    ksim::release_paused();
                }
                std::this_thread::yield();
            }
        });
        for (int r = 0; r < rounds; ++r) {
            int h = r % hook_count;
            retired[h] = false;
            long before = entries.load();
            rcu_assign_pointer(q->make_request_fn, hooks[h]);
            ksim::pause_next(ksim::fault_kind::make_request_call, cfg.name);
            bool entered = vzt_test::eventually([&] { return entries.load() > before; });
            rcu_assign_pointer(q->make_request_fn, &ksim::disk_make_request);
            if (!entered) {
                ADD_FAILURE() << "no write entered the hook in round " << r;
                break;
            }
            wait_for_grace_period();
            retired[h] = true;
        }
        // Writes go on past the last unhooking before the writers stop.
        long before = ksim::disk_bios_received(d);
        EXPECT_TRUE(vzt_test::eventually(
            [&] { return ksim::disk_bios_received(d) > static_cast<unsigned long>(before + 8); }));
        done = true;
        tasks.clear();
        writers_done = true;
    }

    EXPECT_EQ(late_entries.load(), 0) << "writes entered the hook after the grace period";
    EXPECT_GE(entries.load(), rounds);
    struct page *expected = alloc_page(GFP_KERNEL);
    std::vector<unsigned char> medium(PAGE_SIZE);
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(state[w].failures, 0) << "writer " << w;
        ASSERT_GT(state[w].generation, 0u) << "writer " << w;
        vzt_test::fill_page(expected, static_cast<unsigned char>(w * 64 + state[w].generation));
        ksim::disk_read(d, static_cast<sector_t>(w) * 8, medium.data(), PAGE_SIZE);
        EXPECT_TRUE(medium == vzt_test::page_bytes(expected)) << "writer " << w;
    }
    __free_page(expected);
    ksim::close_bdev(bdev);
    ksim::destroy_disk(d);
}
