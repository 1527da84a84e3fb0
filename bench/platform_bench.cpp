// What the platform's primitives cost on the paths the driver takes most: a semaphore and a
// read-write semaphore nobody else holds, reading `current`, a page taken and freed by one task,
// a page freed by another task than the one that took it and wrote it (as the copy thread frees
// the pages a writer's chunk copy filled), and a one-vector bio. Each figure is per operation.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

#include <linux/bio.h>
#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <asm/semaphore.h>

namespace
{

using namespace vzt::bench;

// Pages a batch of the cross-task case holds: as many as the copies of a few dozen chunks.
constexpr int pages_per_batch = 512;

driver drv;

void semaphore_down_up(benchmark::State &state)
{
    struct semaphore sem;
    sema_init(&sem, 1);
    for (auto _ : state) {
        down(&sem);
        up(&sem);
    }
}

void rwsem_read(benchmark::State &state)
{
    DECLARE_RWSEM(sem);
    for (auto _ : state) {
        down_read(&sem);
        up_read(&sem);
    }
}

void rwsem_write(benchmark::State &state)
{
    DECLARE_RWSEM(sem);
    for (auto _ : state) {
        down_write(&sem);
        up_write(&sem);
    }
}

void current_task(benchmark::State &state)
{
    for (auto _ : state) {
        struct task_struct *t = current;
        benchmark::DoNotOptimize(t->pid);
    }
}

void page_same_task(benchmark::State &state)
{
    for (auto _ : state) {
        struct page *page = alloc_page(GFP_NOIO);
        benchmark::DoNotOptimize(page);
        __free_page(page);
    }
}

// A task of its own that takes pages and fills them, a batch at a time, for the benchmark's task
// to free.
class page_taker
{
  public:
    page_taker() : thread_([this] { run(); }) {}
    ~page_taker()
    {
        request(-1);
        thread_.join();
    }

    // A batch of pages written by the other task.
    std::vector<struct page *> take(int n)
    {
        request(n);
        while (asked_.load(std::memory_order_acquire) != 0)
            std::this_thread::yield();
        return std::move(pages_);
    }

  private:
    void request(int n) { asked_.store(n, std::memory_order_release); }

    void run()
    {
        for (;;) {
            int n;
            while ((n = asked_.load(std::memory_order_acquire)) == 0)
                std::this_thread::yield();
            if (n < 0)
                return;
            for (int i = 0; i < n; ++i) {
                struct page *page = alloc_page(GFP_NOIO);
                memset(kmap(page), i, PAGE_SIZE);
                kunmap(page);
                pages_.push_back(page);
            }
            asked_.store(0, std::memory_order_release);
        }
    }

    std::atomic<int> asked_{0};
    std::vector<struct page *> pages_;
    std::thread thread_;
};

void page_freed_by_another_task(benchmark::State &state)
{
    page_taker taker;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<struct page *> pages = taker.take(pages_per_batch);
        state.ResumeTiming();
        for (struct page *page : pages)
            __free_page(page);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * pages_per_batch);
}

void bio_one_vector(benchmark::State &state)
{
    for (auto _ : state) {
        struct bio *bio = bio_alloc(GFP_NOIO, 1);
        benchmark::DoNotOptimize(bio);
        bio_put(bio);
    }
}

struct case_info {
    const char *name;
    void (*run)(benchmark::State &);
    int operations; // per iteration
};
const case_info cases[] = {
    {"platform/semaphore_down_up", semaphore_down_up, 1},
    {"platform/rwsem_down_read_up_read", rwsem_read, 1},
    {"platform/rwsem_down_write_up_write", rwsem_write, 1},
    {"platform/current", current_task, 1},
    {"platform/page_alloc_free_same_task", page_same_task, 1},
    {"platform/page_freed_by_another_task", page_freed_by_another_task, pages_per_batch},
    {"platform/bio_alloc_put_one_vector", bio_one_vector, 1},
};

} // namespace

int main(int argc, char **argv)
{
    if (!start_benchmarks(argc, argv, drv, "platform_bench"))
        return 1;
    for (const auto &c : cases)
        with_spread(benchmark::RegisterBenchmark(c.name, c.run))
            ->Unit(benchmark::kNanosecond)
            ->UseRealTime();
    spread_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bool clean = drv.unload();

    std::printf("\nTime per operation, median (min, max) over the repetitions:\n");
    for (const auto &c : cases) {
        const spread *t = reporter.time(c.name);
        if (!t)
            continue;
        spread per_op{t->median / c.operations, t->min / c.operations, t->max / c.operations};
        std::printf("  %-38s %s\n", c.name + std::strlen("platform/"),
                    describe(per_op, " ns").c_str());
    }
    return reporter.failed() || !clean ? 1 : 0;
}
