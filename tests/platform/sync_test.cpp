// Semaphores, read-write semaphores, completions and wait queues as the driver uses them: tasks
// that really sleep, are woken from other tasks and get signals while they wait.
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/tasks.h>

#include <linux/completion.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/wait.h>
#include <asm/semaphore.h>

using vzt_test::eventually;
using vzt_test::task_thread;

using Semaphore = vzt_test::platform_test;

TEST_F(Semaphore, CountsDownToZeroAndTrylockReportsBusyAsOne)
{
    struct semaphore sem;
    sema_init(&sem, 2);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
    up(&sem);
    up(&sem);
    up(&sem); // the count may rise above its initial value
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
}

TEST_F(Semaphore, LockedMutexIsReleasedByAnotherTask)
{
    struct semaphore sem;
    init_MUTEX_LOCKED(&sem);
    std::atomic<bool> got{false};
    task_thread waiter([&] {
        down(&sem);
        got = true;
    });
    ASSERT_TRUE(waiter.sleeping());
    EXPECT_FALSE(got);
    up(&sem); // not the task that will hold it: semaphores have no owner
    ASSERT_TRUE(waiter.finished());
    EXPECT_TRUE(got);
    up(&sem); // and the holder's release comes from yet another task
    EXPECT_EQ(down_trylock(&sem), 0);
}

TEST_F(Semaphore, DownInterruptibleFailsWithEintrWhenASignalIsAlreadyPending)
{
    struct semaphore sem;
    init_MUTEX_LOCKED(&sem);
    ksim::send_signal(current);
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    ksim::clear_signal(current);
    up(&sem);
    EXPECT_EQ(down_trylock(&sem), 0) << "the interrupted down must not have consumed the count";
}

TEST_F(Semaphore, DownInterruptibleTakesAFreeSemaphoreEvenWithASignalPending)
{
    struct semaphore sem;
    init_MUTEX(&sem);
    ksim::send_signal(current);
    EXPECT_EQ(down_interruptible(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
}

TEST_F(Semaphore, SignalWakesATaskSleepingInDownInterruptible)
{
    struct semaphore sem;
    init_MUTEX_LOCKED(&sem);
    std::atomic<int> result{1};
    task_thread agent([&] { result = down_interruptible(&sem); });
    ASSERT_TRUE(agent.sleeping());
    ksim::send_signal(agent.task());
    ASSERT_TRUE(agent.finished());
    EXPECT_EQ(result, -EINTR);
    // The interrupted waiter left the queue: the next up raises the count instead of handing it
    // to a task that is gone.
    up(&sem);
    EXPECT_EQ(down_trylock(&sem), 0);
}

TEST_F(Semaphore, UpHandsTheCountToWaitersInArrivalOrder)
{
    constexpr int waiters = 4;
    struct semaphore sem;
    init_MUTEX_LOCKED(&sem);
    // A waiter notes its place, then counts itself served: the count seen means the place is
    // written.
    std::atomic<int> taken{0}, served{0};
    std::atomic<int> order[waiters];
    std::vector<std::unique_ptr<task_thread>> tasks;
    for (int i = 0; i < waiters; ++i) {
        tasks.push_back(std::make_unique<task_thread>([&, i] {
            down(&sem);
            order[taken++] = i;
            ++served;
        }));
        ASSERT_TRUE(tasks.back()->sleeping()); // queued before the next one arrives
    }
    for (int k = 1; k <= waiters; ++k) {
        up(&sem);
        // The count went to the first waiter, so nobody can take it in between.
        EXPECT_EQ(down_trylock(&sem), 1);
        ASSERT_TRUE(eventually([&] { return served.load() == k; }));
        EXPECT_EQ(order[k - 1], k - 1);
    }
}

TEST_F(Semaphore, MutualExclusionUnderContention)
{
    constexpr int tasks_n = 6, rounds = 2000;
    struct semaphore sem;
    init_MUTEX(&sem);
    long counter = 0; // guarded by sem only: the sanitizer build sees a missing exclusion
    std::atomic<int> inside{0}, overlaps{0};
    vzt_test::run_concurrently(tasks_n, [&](int) {
        for (int r = 0; r < rounds; ++r) {
            down(&sem);
            if (inside++ != 0)
                ++overlaps;
            ++counter;
            --inside;
            up(&sem);
        }
    });
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(counter, long{tasks_n} * rounds);
}

using RwSemaphore = vzt_test::platform_test;

TEST_F(RwSemaphore, ReadersShareAndAWaitingWriterHoldsBackNewReaders)
{
    DECLARE_RWSEM(sem);
    down_read(&sem);
    std::atomic<bool> second_reader_in{false}, writer_in{false}, late_reader_in{false};
    {
        task_thread reader([&] {
            down_read(&sem); // a second reader while the first holds it
            second_reader_in = true;
            up_read(&sem);
        });
        ASSERT_TRUE(reader.finished());
        EXPECT_TRUE(second_reader_in);
    }
    task_thread writer([&] {
        down_write(&sem);
        writer_in = true;
        up_write(&sem);
    });
    ASSERT_TRUE(writer.sleeping());
    task_thread late_reader([&] {
        down_read(&sem);
        late_reader_in = true;
        EXPECT_TRUE(writer_in) << "a reader overtook the waiting writer";
        up_read(&sem);
    });
    ASSERT_TRUE(late_reader.sleeping());
    EXPECT_FALSE(writer_in);
    up_read(&sem);
    ASSERT_TRUE(writer.finished());
    ASSERT_TRUE(late_reader.finished());
    EXPECT_TRUE(late_reader_in);
}

TEST_F(RwSemaphore, WritersExcludeEveryoneUnderStress)
{
    constexpr int readers = 4, writers = 2, rounds = 1500;
    DECLARE_RWSEM(sem);
    long a = 0, b = 0; // written together by writers; readers must never see them differ
    std::atomic<int> readers_in{0}, writers_in{0}, torn{0}, clashes{0};
    auto writer = [&] {
        for (int r = 0; r < rounds; ++r) {
            down_write(&sem);
            if (writers_in++ != 0 || readers_in != 0)
                ++clashes;
            ++a;
            ++b;
            --writers_in;
            up_write(&sem);
        }
    };
    auto reader = [&] {
        for (int r = 0; r < rounds; ++r) {
            down_read(&sem);
            ++readers_in;
            if (writers_in != 0)
                ++clashes;
            if (a != b)
                ++torn;
            --readers_in;
            up_read(&sem);
        }
    };
    vzt_test::run_concurrently(writers + readers,
                               [&](int i) { i < writers ? writer() : reader(); });
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(a, long{writers} * rounds);
}

using Completion = vzt_test::platform_test;

TEST_F(Completion, EachCompleteLetsExactlyOneWaitPass)
{
    DECLARE_COMPLETION(done);
    complete(&done);
    complete(&done);
    std::atomic<int> passed{0};
    task_thread waiter([&] {
        wait_for_completion(&done); // the session start's signal
        ++passed;
        wait_for_completion(&done); // the stop's signal
        ++passed;
        wait_for_completion(&done); // no third signal yet
        ++passed;
    });
    ASSERT_TRUE(waiter.sleeping());
    EXPECT_EQ(passed, 2);
    complete(&done);
    ASSERT_TRUE(waiter.finished());
    EXPECT_EQ(passed, 3);
}

TEST_F(Completion, CompleteAllLetsEveryCurrentAndLaterWaitPass)
{
    DECLARE_COMPLETION(done);
    std::atomic<int> passed{0};
    auto waits = [&] {
        wait_for_completion(&done);
        ++passed;
    };
    task_thread first(waits), second(waits);
    ASSERT_TRUE(first.sleeping());
    ASSERT_TRUE(second.sleeping());
    complete_all(&done);
    ASSERT_TRUE(first.finished());
    ASSERT_TRUE(second.finished());
    for (int i = 0; i < 5; ++i)
        wait_for_completion(&done); // signalled for good: later waits never block
    complete(&done);                // and a complete after it does not undo that
    wait_for_completion(&done);
    EXPECT_EQ(passed, 2);
}

// A test stops complete_all before it signals, and lets it go apart from a call paused elsewhere.
TEST_F(Completion, CompleteAllPausesBeforeItSignalsAndIsReleasedApart)
{
    DECLARE_COMPLETION(done);
    task_thread waiter([&] { wait_for_completion(&done); });
    ASSERT_TRUE(waiter.sleeping());
    ksim::pause_next(ksim::fault_kind::complete_all);
    ksim::pause_next(ksim::fault_kind::kmalloc);
    void *object = nullptr;
    task_thread signaller([&] { complete_all(&done); });
    task_thread allocator([&] { object = kmalloc(16, GFP_KERNEL); });
    vzt_test::release_paused_at_exit release;
    ASSERT_TRUE(eventually([] { return ksim::paused_calls() == 2; }));
    EXPECT_EQ(ksim::paused_calls(ksim::fault_kind::complete_all), 1);
    EXPECT_EQ(ksim::paused_calls(ksim::fault_kind::kmalloc), 1);
    EXPECT_TRUE(waiter.sleeping()) << "the completion was signalled before its pause";

    ksim::release_paused(ksim::fault_kind::complete_all);
    ASSERT_TRUE(signaller.finished());
    ASSERT_TRUE(waiter.finished());
    EXPECT_EQ(ksim::paused_calls(), 1) << "the release let the other paused call go too";
    EXPECT_EQ(ksim::paused_calls(ksim::fault_kind::kmalloc), 1);
    EXPECT_EQ(object, nullptr);

    ksim::release_paused();
    ASSERT_TRUE(allocator.finished());
    EXPECT_NE(object, nullptr);
    kfree(object);
}

TEST_F(Completion, TimedWaitReportsTimeoutAsZeroAndSuccessAsTimeLeft)
{
    DECLARE_COMPLETION(done);
    EXPECT_EQ(wait_for_completion_timeout(&done, 1), 0UL);
    complete(&done);
    EXPECT_GT(wait_for_completion_timeout(&done, 100), 0UL);
    EXPECT_EQ(wait_for_completion_timeout(&done, 1), 0UL) << "the count was consumed";
}

TEST_F(Completion, InterruptibleWaitEndsOnASignal)
{
    DECLARE_COMPLETION(done);
    std::atomic<int> result{1};
    task_thread agent([&] { result = wait_for_completion_interruptible(&done); });
    ASSERT_TRUE(agent.sleeping());
    ksim::send_signal(agent.task());
    ASSERT_TRUE(agent.finished());
    EXPECT_EQ(result, -ERESTARTSYS);
    complete(&done); // the interrupted waiter left the queue; the count stays for the next one
    EXPECT_GT(wait_for_completion_timeout(&done, 100), 0UL);
}

// The waiter frees its completion the moment its wait returns (as a completion on the waiter's
// stack disappears); complete() must be done with it by then. The address sanitizer build turns
// a late touch into a use-after-free report.
TEST_F(Completion, WaiterMayFreeTheCompletionAsSoonAsItsWaitReturns)
{
    constexpr int rounds = 3000;
    std::atomic<struct completion *> handed{nullptr};
    std::atomic<bool> stop{false};
    task_thread completer([&] {
        while (!stop) {
            struct completion *c = handed.exchange(nullptr);
            if (c)
                complete(c);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        auto *c = static_cast<struct completion *>(kmalloc(sizeof(struct completion), GFP_KERNEL));
        if (!c) {
            ADD_FAILURE() << "kmalloc failed";
            break;
        }
        init_completion(c);
        handed = c;
        wait_for_completion(c);
        kfree(c);
    }
    for (int i = 0; i < rounds; ++i) {
        DECLARE_COMPLETION_ONSTACK(on_stack);
        handed = &on_stack;
        wait_for_completion(&on_stack);
    }
    stop = true;
}

TEST_F(Completion, CompleteFromInterruptContextWakesTheWaiter)
{
    DECLARE_COMPLETION(done);
    task_thread waiter([&] { wait_for_completion(&done); });
    ASSERT_TRUE(waiter.sleeping());
    ksim::run_in_irq([&] { complete(&done); });
    EXPECT_TRUE(waiter.finished());
}

using WaitQueue = vzt_test::platform_test;

// Two tasks hand a token back and forth through two wait queues. A wake-up that comes between a
// task's condition test and its sleep must not be lost, or the ping-pong stops.
TEST_F(WaitQueue, NoWakeUpIsLostInAPingPong)
{
    constexpr int rounds = 5000;
    DECLARE_WAIT_QUEUE_HEAD(ping_q);
    DECLARE_WAIT_QUEUE_HEAD(pong_q);
    std::atomic<int> ping{0}, pong{0};
    std::atomic<int> errors{0};
    task_thread ponger([&] {
        for (int i = 1; i <= rounds; ++i) {
            if (wait_event_interruptible(ping_q, ping.load() >= i) != 0)
                ++errors;
            pong = i;
            wake_up(&pong_q);
        }
    });
    task_thread pinger([&] {
        for (int i = 1; i <= rounds; ++i) {
            ping = i;
            wake_up_interruptible(&ping_q);
            wait_event(pong_q, pong.load() >= i);
        }
    });
    ASSERT_TRUE(pinger.finished());
    ASSERT_TRUE(ponger.finished());
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(pong, rounds);
}

TEST_F(WaitQueue, SignalEndsWaitEventInterruptibleWithRestartsys)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<bool> never{false};
    std::atomic<int> result{1};
    task_thread agent([&] { result = wait_event_interruptible(q, never.load()); });
    ASSERT_TRUE(agent.sleeping());
    ksim::send_signal(agent.task());
    ASSERT_TRUE(agent.finished());
    EXPECT_EQ(result, -ERESTARTSYS);
    EXPECT_FALSE(waitqueue_active(&q)) << "the interrupted waiter is still queued";
}

// The records wait: prepare_to_wait, test, schedule, finish_wait, with signals checked by hand.
TEST_F(WaitQueue, PrepareScheduleFinishLoopEndsOnWakeUpOrSignal)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<int> records{0};
    std::atomic<int> seen{-1};
    std::atomic<bool> interrupted{false};
    auto records_wait = [&] {
        DEFINE_WAIT(wait);
        for (;;) {
            prepare_to_wait(&q, &wait, TASK_INTERRUPTIBLE);
            if (records.load() > 0)
                break;
            if (signal_pending(current)) {
                interrupted = true;
                break;
            }
            schedule();
        }
        finish_wait(&q, &wait);
        seen = records.load();
    };
    {
        task_thread agent(records_wait);
        ASSERT_TRUE(agent.sleeping());
        records = 3;
        wake_up_interruptible(&q);
        ASSERT_TRUE(agent.finished());
        EXPECT_EQ(seen, 3);
        EXPECT_FALSE(interrupted);
    }
    records = 0;
    {
        task_thread agent(records_wait);
        ASSERT_TRUE(agent.sleeping());
        ksim::send_signal(agent.task());
        ASSERT_TRUE(agent.finished());
        EXPECT_TRUE(interrupted);
        EXPECT_EQ(seen, 0);
    }
    EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(WaitQueue, WakeUpInterruptibleLeavesUninterruptibleSleepersAsleep)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<bool> go{false};
    task_thread sleeper([&] { wait_event(q, go.load()); });
    ASSERT_TRUE(sleeper.sleeping());
    wake_up_interruptible(&q);
    // A wake-up takes effect on the sleeper's state before the waker returns.
    EXPECT_EQ(vzt_test::task_state(sleeper.task()), TASK_UNINTERRUPTIBLE);
    go = true;
    wake_up(&q);
    EXPECT_TRUE(sleeper.finished());
}

TEST_F(WaitQueue, WakeUpIsCallableUnderTheWakersSpinlock)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    DEFINE_SPINLOCK(list_lock);
    std::atomic<int> length{0};
    task_thread sleeper([&] { wait_event_interruptible(q, length.load() > 0); });
    ASSERT_TRUE(sleeper.sleeping());
    unsigned long flags;
    spin_lock_irqsave(&list_lock, flags);
    length = 1;
    wake_up_interruptible(&q); // still under the lock, as the record list does
    spin_unlock_irqrestore(&list_lock, flags);
    EXPECT_TRUE(sleeper.finished());
}

// A task about to sleep first watches for its wake-up for a short while, then blocks on the host.
// Every wake-up must reach it in both phases, and a wait whose event has come already must not
// sleep at all.
class WakeUp : public vzt_test::platform_test,
               public ::testing::WithParamInterface<std::chrono::nanoseconds>
{
  protected:
    void SetUp() override
    {
        vzt_test::platform_test::SetUp();
        ksim::set_wake_spin(GetParam());
    }
    void TearDown() override
    {
        ksim::set_wake_spin(default_spin);
        vzt_test::platform_test::TearDown();
    }

    static constexpr std::chrono::nanoseconds default_spin = std::chrono::microseconds(50);
};

TEST_P(WakeUp, WaitsForWhatHasAlreadyHappenedReturnAtOnce)
{
    long sleeps = ksim::host_sleeps(current);
    DECLARE_COMPLETION(done);
    complete(&done);
    wait_for_completion(&done);
    complete(&done);
    EXPECT_EQ(wait_for_completion_interruptible(&done), 0);
    complete(&done);
    EXPECT_GT(wait_for_completion_timeout(&done, 100), 0UL);
    struct semaphore sem;
    sema_init(&sem, 1);
    down(&sem);
    up(&sem);
    DECLARE_WAIT_QUEUE_HEAD(q);
    wait_event(q, true);
    EXPECT_EQ(ksim::host_sleeps(current), sleeps);
}

struct wake_case {
    const char *name;
    // Sleeps until woken; the result is what the wait returned.
    std::function<int(struct completion *, struct semaphore *, wait_queue_head_t *,
                      std::atomic<bool> *)>
        sleep;
    // Wakes the sleeper, which is task t.
    std::function<void(struct completion *, struct semaphore *, wait_queue_head_t *,
                       std::atomic<bool> *, task_struct *t)>
        wake;
    int result; // what the sleeper's wait returns
};

void PrintTo(const wake_case &c, std::ostream *os)
{
    *os << c.name;
}

const wake_case wake_cases[] = {
    {"complete",
     [](auto *done, auto *, auto *, auto *) {
         wait_for_completion(done);
         return 0;
     },
     [](auto *done, auto *, auto *, auto *, auto *) { complete(done); }, 0},
    {"complete_in_irq",
     [](auto *done, auto *, auto *, auto *) {
         return static_cast<int>(wait_for_completion_timeout(done, 1000000) > 0);
     },
     [](auto *done, auto *, auto *, auto *, auto *) { ksim::run_in_irq([&] { complete(done); }); },
     1},
    {"up",
     [](auto *, auto *sem, auto *, auto *) {
         down(sem);
         return 0;
     },
     [](auto *, auto *sem, auto *, auto *, auto *) { up(sem); }, 0},
    {"wake_up",
     [](auto *, auto *, auto *q, auto *flag) { return wait_event_interruptible(*q, flag->load()); },
     [](auto *, auto *, auto *q, auto *flag, auto *) {
         *flag = true;
         wake_up(q);
     },
     0},
    {"wake_up_process",
     [](auto *, auto *, auto *, auto *flag) {
         while (!flag->load()) {
             set_current_state(TASK_UNINTERRUPTIBLE);
             if (!flag->load())
                 schedule();
             __set_current_state(TASK_RUNNING);
         }
         return 0;
     },
     [](auto *, auto *, auto *, auto *flag, auto *t) {
         *flag = true;
         wake_up_process(t);
     },
     0},
    {"signal",
     [](auto *done, auto *, auto *, auto *) { return wait_for_completion_interruptible(done); },
     [](auto *, auto *, auto *, auto *, auto *t) { ksim::send_signal(t); }, -ERESTARTSYS},
};

class HostBlock : public WakeUp
{
};

// The sleeper has blocked on the host before the wake-up comes.
TEST_P(HostBlock, WakeUpEndsIt)
{
    for (const wake_case &c : wake_cases) {
        SCOPED_TRACE(c.name);
        DECLARE_COMPLETION(done);
        struct semaphore sem;
        init_MUTEX_LOCKED(&sem);
        DECLARE_WAIT_QUEUE_HEAD(q);
        std::atomic<bool> flag{false};
        std::atomic<int> result{99};
        task_thread sleeper([&] { result = c.sleep(&done, &sem, &q, &flag); });
        ASSERT_TRUE(eventually([&] { return ksim::host_sleeps(sleeper.task()) > 0; }));
        c.wake(&done, &sem, &q, &flag, sleeper.task());
        ASSERT_TRUE(sleeper.finished());
        EXPECT_EQ(result, c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(Spin, WakeUp,
                         ::testing::Values(std::chrono::nanoseconds(0),
                                           std::chrono::nanoseconds(std::chrono::microseconds(50))),
                         [](const auto &info) { return info.param.count() ? "spin" : "no_spin"; });
INSTANTIATE_TEST_SUITE_P(Spin, HostBlock,
                         ::testing::Values(std::chrono::nanoseconds(0),
                                           std::chrono::nanoseconds(std::chrono::microseconds(50))),
                         [](const auto &info) { return info.param.count() ? "spin" : "no_spin"; });

// Two tasks hand a token back and forth through completions as fast as they can, so that
// wake-ups land in every phase of the sleeper: before it looks, while it watches, while it
// announces its host block, and after.
TEST_P(WakeUp, NoWakeUpIsLostBetweenWatchingAndBlocking)
{
    constexpr int rounds = 5000;
    DECLARE_COMPLETION(ping);
    DECLARE_COMPLETION(pong);
    std::atomic<int> returned{0};
    task_thread ponger([&] {
        for (int i = 0; i < rounds; ++i) {
            wait_for_completion(&ping);
            complete(&pong);
        }
    });
    task_thread pinger([&] {
        for (int i = 0; i < rounds; ++i) {
            complete(&ping);
            wait_for_completion(&pong);
            ++returned;
        }
    });
    ASSERT_TRUE(pinger.finished());
    ASSERT_TRUE(ponger.finished());
    EXPECT_EQ(returned, rounds);
}
