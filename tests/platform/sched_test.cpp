// Tasks and the scheduler: schedule()'s dependence on the task state, the big kernel lock given
// up while its holder sleeps, the "scheduling while atomic" checks, and kernel threads.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/tasks.h>

#include <linux/completion.h>
#include <linux/highmem.h>
#include <linux/slab.h>
#include <linux/smp_lock.h>
#include <linux/wait.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>

using vzt_test::eventually;
using vzt_test::task_thread;

using Schedule = vzt_test::platform_test;

TEST_F(Schedule, RunningTaskOnlyYields)
{
    set_current_state(TASK_RUNNING);
    // Passing is simply getting past this call in TASK_RUNNING.
    schedule(); // would never return if it slept
    EXPECT_EQ(current->state, TASK_RUNNING);
}

TEST_F(Schedule, InterruptibleTaskWithASignalPendingReturnsAtOnce)
{
    ksim::send_signal(current);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(signal_pending(current));
}

TEST_F(Schedule, SleepingTaskIsWokenByWakeUpProcess)
{
    std::atomic<bool> woke{false};
    task_thread sleeper([&] {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
        woke = true;
    });
    // Waits until the sleeper has really blocked, so the signal and the wake-up reach a sleeping
    // task.
    ASSERT_TRUE(sleeper.sleeping());
    ksim::send_signal(sleeper.task()); // an uninterruptible sleep ignores it
    EXPECT_EQ(vzt_test::task_state(sleeper.task()), TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(wake_up_process(sleeper.task()), 1);
    ASSERT_TRUE(sleeper.finished());
    EXPECT_TRUE(woke);
    EXPECT_EQ(wake_up_process(current), 0) << "a running task is not woken";
}

using BigKernelLock = vzt_test::platform_test;

TEST_F(BigKernelLock, NestsPerTask)
{
    EXPECT_FALSE(kernel_locked());
    lock_kernel();
    lock_kernel();
    // A task that does not hold the lock has depth -1, so two nested lock_kernel calls give 1.
    EXPECT_EQ(current->lock_depth, 1);
    unlock_kernel();
    // One nesting level remains, so the lock is still held.
    EXPECT_TRUE(kernel_locked());
    unlock_kernel();
    EXPECT_FALSE(kernel_locked());
}

// A task holding the lock (twice, as nested entries do) sleeps in one of the sleeping calls;
// another task must get the lock meanwhile, and the sleeper has its whole nesting back after.
struct sleeper_case {
    const char *name;
    // Sleep and wake get the same four objects, and each case touches only the ones its call
    // needs.
    std::function<void(struct semaphore *, struct completion *, wait_queue_head_t *,
                       std::atomic<bool> *)>
        sleep;
    std::function<void(struct semaphore *, struct completion *, wait_queue_head_t *,
                       std::atomic<bool> *)>
        wake;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const sleeper_case &c, std::ostream *os)
{
    *os << c.name;
}

class BigKernelLockSleep : public vzt_test::platform_test,
                           public ::testing::WithParamInterface<sleeper_case>
{
};

TEST_P(BigKernelLockSleep, IsDroppedWhileItsHolderSleepsAndRetakenAfter)
{
    struct semaphore sem;
    // Starts locked, so down() in the holder sleeps until the other task's up().
    init_MUTEX_LOCKED(&sem);
    DECLARE_COMPLETION(done);
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<bool> flag{false};
    std::atomic<int> depth_after{-2};
    std::atomic<bool> locked_after{false};
    task_thread holder([&] {
        lock_kernel();
        lock_kernel();
        // Enters the sleeping call at lock depth 1.
        GetParam().sleep(&sem, &done, &q, &flag);
        locked_after = kernel_locked();
        depth_after = current->lock_depth;
        unlock_kernel();
        unlock_kernel();
    });
    task_thread other([&] {
        lock_kernel(); // blocks for good if the sleeper kept the lock
        // The wake runs while this task holds the big kernel lock, which it could only take
        // because the sleeper gave it up.
        GetParam().wake(&sem, &done, &q, &flag);
        unlock_kernel();
    });
    // The other task is checked first because the holder cannot return until that task has woken
    // it.
    ASSERT_TRUE(other.finished());
    ASSERT_TRUE(holder.finished());
    EXPECT_TRUE(locked_after);
    // Depth 1 after the sleep shows that both nesting levels were restored, not just one.
    EXPECT_EQ(depth_after, 1);
}

// Each case pairs a sleeping call with the call that ends it; the suite names come from the case
// names.
INSTANTIATE_TEST_SUITE_P(
    SleepingCalls, BigKernelLockSleep,
    ::testing::Values(
        sleeper_case{"down", [](auto *sem, auto *, auto *, auto *) { down(sem); },
                     [](auto *sem, auto *, auto *, auto *) { up(sem); }},
        sleeper_case{
            "down_interruptible",
            [](auto *sem, auto *, auto *, auto *) { EXPECT_EQ(down_interruptible(sem), 0); },
            [](auto *sem, auto *, auto *, auto *) { up(sem); }},
        sleeper_case{"wait_for_completion",
                     [](auto *, auto *done, auto *, auto *) { wait_for_completion(done); },
                     [](auto *, auto *done, auto *, auto *) { complete(done); }},
        sleeper_case{"wait_event_interruptible",
                     [](auto *, auto *, auto *q, auto *flag) {
                         // Returns 0 because the flag ended the wait, not a signal.
                         EXPECT_EQ(wait_event_interruptible(*q, flag->load()), 0);
                     },
                     [](auto *, auto *, auto *q, auto *flag) {
                         *flag = true;
                         wake_up_interruptible(q);
                     }},
        // The stop command polls with schedule() in TASK_RUNNING: a yield must drop it too.
        sleeper_case{"schedule_yield",
                     [](auto *, auto *, auto *, auto *flag) {
                         // Loops in TASK_RUNNING, so the flag can only be set if each schedule()
                         // lets the other task take the lock.
                         while (!flag->load())
                             schedule();
                     },
                     [](auto *, auto *, auto *, auto *flag) { *flag = true; }},
        sleeper_case{"cond_resched",
                     [](auto *, auto *, auto *, auto *flag) {
                         while (!flag->load())
                             cond_resched();
                     },
                     [](auto *, auto *, auto *, auto *flag) { *flag = true; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BigKernelLock, ExcludesOtherHoldersEvenAcrossYields)
{
    constexpr int tasks_n = 4, rounds = 1000;
    // A plain long: only the big kernel lock orders the tasks' access to it.
    long counter = 0; // guarded by the big kernel lock only
    std::atomic<int> inside{0}, overlaps{0};
    // inside is nonzero on entry exactly when another task is counting at the same time.
    auto count_alone = [&] {
        if (inside++ != 0)
            ++overlaps;
        ++counter;
        --inside;
    };
    vzt_test::run_concurrently(tasks_n, [&](int) {
        for (int r = 0; r < rounds; ++r) {
            lock_kernel();
            count_alone();
            // The lock is given up here and taken back before returning, so the second count still
            // runs alone.
            schedule(); // others take the lock in here
            count_alone();
            unlock_kernel();
        }
    });
    EXPECT_EQ(overlaps, 0);
    // 2 counts × 4 tasks × 1000 rounds = 8000.
    EXPECT_EQ(counter, 2L * tasks_n * rounds);
}

using AtomicContextDeathTest = vzt_test::platform_test;

// Every sleeping call the driver makes, in every context where sleeping is a bug.
const std::vector<std::pair<const char *, std::function<void()>>> &sleeping_calls()
{
    // Statics are shared by every death-test run, so each call initialises its object again before
    // using it.
    static struct semaphore sem;
    static struct completion done;
    static const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"down", [] { init_MUTEX(&sem), down(&sem); }},
        {"wait_for_completion",
         [] { init_completion(&done), complete(&done), wait_for_completion(&done); }},
        {"schedule", [] { schedule(); }},
        {"kmalloc_GFP_KERNEL", [] { kfree(kmalloc(16, GFP_KERNEL)); }},
        {"copy_from_user",
         [] {
             char buf[4];
             copy_from_user(buf, reinterpret_cast<const void *>(0x10000), sizeof(buf));
         }},
    };
    return calls;
}

TEST_F(AtomicContextDeathTest, SleepingUnderASpinlockAborts)
{
    // The threadsafe style re-executes the test binary for each death test instead of forking the
    // current multithreaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &[name, call] : sleeping_calls()) {
        SCOPED_TRACE(name);
        // The child must die with a message matching either pattern.
        EXPECT_DEATH(
            {
                DEFINE_SPINLOCK(lock);
                unsigned long flags;
                spin_lock_irqsave(&lock, flags);
                (void)flags;
                call();
            },
            "while atomic|invalid context");
    }
}

TEST_F(AtomicContextDeathTest, SleepingInsideAnAtomicMappingAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &[name, call] : sleeping_calls()) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(
            {
                struct page *page = alloc_page(GFP_HIGHUSER);
                kmap_atomic(page, KM_USER0);
                call();
            },
            "while atomic|invalid context");
    }
}

TEST_F(AtomicContextDeathTest, SleepingInInterruptContextAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &[name, call] : sleeping_calls()) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(ksim::run_in_irq(call), "while atomic|invalid context");
    }
    // kmap may sleep, so calling it from interrupt context must abort with "invalid context".
    EXPECT_DEATH(ksim::run_in_irq([] { kmap(alloc_page(GFP_ATOMIC)); }), "invalid context");
}

TEST_F(AtomicContextDeathTest, UnlockingABigKernelLockNotHeldAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unlocking without holding the lock must abort with a message naming unlock_kernel.
    EXPECT_DEATH(unlock_kernel(), "unlock_kernel");
}

using AtomicContext = vzt_test::platform_test;

TEST_F(AtomicContext, NonSleepingCallsAreAllowed)
{
    DEFINE_SPINLOCK(lock);
    struct semaphore sem;
    init_MUTEX(&sem);
    DECLARE_COMPLETION(done);
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    // Holding a spinlock with interrupts saved counts as atomic.
    EXPECT_TRUE(in_atomic());
    void *p = kmalloc(64, GFP_ATOMIC); // never sleeps
    EXPECT_NE(p, nullptr);
    kfree(p);
    // Takes a free mutex without sleeping, and returns 0 on success.
    EXPECT_EQ(down_trylock(&sem), 0);
    up(&sem);
    complete(&done);
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(in_atomic());
    ksim::run_in_irq([&] {
        EXPECT_TRUE(in_interrupt());
        complete(&done);
        void *q = kmalloc(64, GFP_ATOMIC);
        EXPECT_NE(q, nullptr);
        kfree(q);
    });
    EXPECT_FALSE(in_interrupt());
    wait_for_completion(&done);
    // Consumes the count from the interrupt-context complete. Two completes and two waits, so
    // neither wait blocks.
    wait_for_completion(&done);
}

using KernelThread = vzt_test::platform_test;

namespace
{

// State shared between the test and the probe thread. Several atomics start at values the thread
// must overwrite (pending_after_daemonize true, wait_result 1), so a step it never reached fails
// the checks.
struct thread_probe {
    struct completion started; // the thread reached its wait
    struct completion go;      // the test lets it finish
    wait_queue_head_t wait;
    std::atomic<bool> flag{false};
    std::atomic<task_struct *> task{nullptr};
    std::atomic<bool> pending_after_daemonize{true};
    std::atomic<int> wait_result{1};
    std::atomic<bool> flag_at_return{false};
    const char *name = "";
};

// The driver's thread pattern: daemonize, nice -20, no freezing, then sleep until told.
int probe_thread(void *arg)
{
    auto *p = static_cast<thread_probe *>(arg);
    // Publishes the thread's task so the test can signal it and read its state.
    p->task = current;
    // The test signals before sending go, so the signal is already pending when daemonize runs.
    wait_for_completion(&p->go); // a signal may be sent before daemonize
    // With name "vztdriver" this formats to "vztdriver_submit/8.1".
    daemonize("%s_submit/%d.%d", p->name, 8, 1);
    p->pending_after_daemonize = signal_pending(current);
    set_user_nice(current, -20);
    current->flags |= PF_NOFREEZE;
    // Sent only after the nice value and flags are set, so the test reads them once its wait
    // returns.
    complete(&p->started);
    p->wait_result = wait_event_interruptible(p->wait, p->flag.load());
    p->flag_at_return = p->flag.load();
    return 1;
}

// Returns a pointer into all, valid only while that vector lives; the first match wins.
const ksim::task_info *find_task(const std::vector<ksim::task_info> &all, const std::string &comm)
{
    for (const auto &t : all)
        if (t.comm == comm)
            return &t;
    return nullptr;
}

} // namespace

TEST_F(KernelThread, DaemonizedThreadIsNamedNicedAndDeafToSignals)
{
    thread_probe p;
    init_completion(&p.started);
    init_completion(&p.go);
    init_waitqueue_head(&p.wait);
    p.name = "vztdriver";
    int pid = kernel_thread(probe_thread, &p, CLONE_KERNEL);
    ASSERT_GT(pid, 0);
    // Waits until the thread has stored its task pointer.
    ASSERT_TRUE(eventually([&] { return p.task.load() != nullptr; }));
    EXPECT_NE(p.task.load(), current) << "the thread must have its own current";
    EXPECT_EQ(p.task.load()->pid, pid);
    ksim::send_signal(p.task); // before daemonize: to be flushed by it
    complete(&p.go);
    wait_for_completion(&p.started);
    EXPECT_FALSE(p.pending_after_daemonize);

    // "vztdriver_submit/8.1" keeps its first 15 characters.
    const std::string comm = "vztdriver_submi";
    auto all = ksim::tasks();
    const ksim::task_info *info = find_task(all, comm);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->nice, -20);
    EXPECT_TRUE(info->flags & PF_NOFREEZE);
    EXPECT_TRUE(info->kernel_thread);
    EXPECT_TRUE(info->alive);

    // Waits until the thread sleeps in its wait, so the signal hits a sleeping task.
    ASSERT_TRUE(eventually([&] { return vzt_test::task_state(p.task) == TASK_INTERRUPTIBLE; }));
    ksim::send_signal(p.task);
    EXPECT_EQ(vzt_test::task_state(p.task), TASK_INTERRUPTIBLE) << "a signal woke the thread";
    EXPECT_FALSE(signal_pending(p.task));
    p.flag = true;
    wake_up_interruptible(&p.wait);

    // The thread exits after returning 1; this waits until its record shows it no longer alive.
    ASSERT_TRUE(eventually([&] {
        auto now = ksim::tasks();
        const ksim::task_info *t = find_task(now, comm);
        return t && !t->alive;
    }));
    EXPECT_EQ(p.wait_result, 0);
    EXPECT_TRUE(p.flag_at_return);
    // Drops the records of exited tasks, so the name is no longer found.
    ksim::forget_exited_tasks();
    EXPECT_EQ(find_task(ksim::tasks(), comm), nullptr);
}

TEST_F(KernelThread, UndaemonizedThreadInheritsNameAndNiceOfItsParent)
{
    struct completion done;
    init_completion(&done);
    std::string parent_comm = current->comm;
    // Nice is 5 only while the thread is created and reset afterwards, so a recorded 5 must come
    // from creation time.
    set_user_nice(current, 5);
    int pid = kernel_thread(
        [](void *arg) {
            complete(static_cast<struct completion *>(arg));
            return 0;
        },
        &done, CLONE_KERNEL);
    set_user_nice(current, 0);
    ASSERT_GT(pid, 0);
    wait_for_completion(&done);
    ASSERT_TRUE(eventually([] { return ksim::live_kernel_threads().empty(); }));
    bool found = false;
    // Looks for an exited task that has the parent's name and nice 5.
    for (const auto &t : ksim::tasks())
        if (t.comm == parent_comm && t.nice == 5 && !t.alive)
            found = true;
    EXPECT_TRUE(found);
    ksim::forget_exited_tasks();
}

TEST_F(KernelThread, InjectedFailureReturnsANegativeResultAndStartsNothing)
{
    std::atomic<int> runs{0};
    auto count_run = [](void *arg) {
        ++*static_cast<std::atomic<int> *>(arg);
        return 0;
    };
    ksim::fail_next(ksim::fault_kind::kernel_thread);
    EXPECT_LT(kernel_thread(count_run, &runs, CLONE_KERNEL), 0);
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::kernel_thread), 1);
    EXPECT_GT(kernel_thread(count_run, &runs, CLONE_KERNEL), 0) << "only one call was to fail";
    ASSERT_TRUE(eventually([] { return ksim::live_kernel_threads().empty(); }));
    // One run in total: the failed call started no thread.
    EXPECT_EQ(runs, 1);
    ksim::forget_exited_tasks();
}

TEST_F(KernelThread, SetUserNiceClampsToTheKernelsRange)
{
    // -40 clamps to -20 and 40 clamps to 19. The reset to 0 leaves the nice value at its default
    // for later tests.
    set_user_nice(current, -40);
    EXPECT_EQ(task_nice(current), -20);
    set_user_nice(current, 40);
    EXPECT_EQ(task_nice(current), 19);
    set_user_nice(current, 0);
}
