#pragma once

// Host threads that act as kernel tasks, and bounded waits that turn a hang into a failure
// instead of a stuck test run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ksim/fault.h>
#include <ksim/tasks.h>

#include <linux/sched.h>

namespace vzt_test
{

// Far longer than any wait here should take, also in a sanitizer build on a loaded two-core
// machine; reaching it means the code under test hung.
constexpr std::chrono::milliseconds hang_bound{180000};

// Polls pred until it holds; false when the bound passed first.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds bound = hang_bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// True once no kernel thread is left. A thread's last act is to signal whoever waits for its
// end; it still has to return after that, so a look right after that wait gives it the time.
inline bool kernel_threads_ended()
{
    return eventually([] { return ksim::live_kernel_threads().empty(); });
}

inline long task_state(const task_struct *t)
{
    return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
}

// A host thread running fn as a task of its own (a user task, as the agent's threads are).
// The task pointer is valid while fn runs.
class task_thread
{
  public:
    explicit task_thread(std::function<void()> fn)
    {
        thread_ = std::thread([this, fn = std::move(fn)] {
            started_ = current;
            fn();
            done_ = true;
        });
        if (!eventually([this] { return started_.load() != nullptr; })) {
            fprintf(stderr, "task_thread: the thread did not start\n");
            std::abort();
        }
        task_ = started_;
    }
    task_thread(const task_thread &) = delete;
    task_thread &operator=(const task_thread &) = delete;

    // A thread that never ends cannot be joined: the run is aborted so that the hang shows.
    ~task_thread()
    {
        if (!finished()) {
            fprintf(stderr, "task_thread: the task hung\n");
            std::abort();
        }
        thread_.join();
    }

    task_struct *task() const { return task_; }
    // True once fn returned; waits for it up to the hang bound.
    bool finished() const
    {
        return eventually([this] { return done_.load(); });
    }
    // True once the task went to sleep (its state is no longer TASK_RUNNING).
    bool sleeping() const
    {
        return eventually([this] { return done_ || task_state(task_) != TASK_RUNNING; }) && !done_;
    }

  private:
    std::thread thread_;
    std::atomic<task_struct *> started_{nullptr};
    task_struct *task_ = nullptr;
    std::atomic<bool> done_{false};
};

// Lets calls paused at a fault point go on when a test ends early, before the tasks that stand
// in them are joined: declare it after those tasks.
struct release_paused_at_exit {
    ~release_paused_at_exit() { ksim::release_paused(); }
};

// Runs fn(i) for i in [0, n) on n tasks at once; returns when every one has ended.
inline void run_concurrently(int n, const std::function<void(int)> &fn)
{
    std::vector<std::unique_ptr<task_thread>> tasks;
    for (int i = 0; i < n; ++i)
        tasks.push_back(std::make_unique<task_thread>([&fn, i] { fn(i); }));
}

// Every platform test starts and ends with no faults armed, no signal pending on the test's own
// task, and nothing held: a test that leaks a lock or an atomic section is caught here.
class platform_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ksim::clear_faults();
        ksim::clear_signal(current);
    }
    void TearDown() override
    {
        ksim::clear_faults();
        ksim::clear_signal(current);
        EXPECT_EQ(current->preempt_count, 0) << "a spinlock or atomic mapping was left held";
        EXPECT_EQ(current->lock_depth, -1) << "the big kernel lock was left held";
        EXPECT_EQ(current->state, TASK_RUNNING);
    }
};

} // namespace vzt_test
