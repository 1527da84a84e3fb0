// Semaphores and read-write semaphores taken by many tasks at once, through every way in, while
// signals interrupt the waiters: no more tasks inside than the count admits, nothing written
// inside is torn, no waiter is left asleep, and the count comes back whole.
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/tasks.h>

#include <linux/rwsem.h>
#include <linux/sched.h>
#include <asm/semaphore.h>

namespace
{

constexpr int tasks_n = 6;
constexpr int rounds = 4000;

// Keeps a holder inside for a moment, so that the others find the semaphore taken and wait.
void stay_inside(std::mt19937 &rng)
{
    if (rng() % 4 == 0)
        std::this_thread::yield();
}

// Tasks that run a loop each and stay until the signaller stopped, so that no signal reaches a
// task that is gone.
class signalled_tasks
{
  public:
    explicit signalled_tasks(std::function<void(int)> body) : body_(std::move(body)) {}

    void run()
    {
        std::vector<std::unique_ptr<vzt_test::task_thread>> tasks;
        for (int i = 0; i < tasks_n; ++i)
            tasks.push_back(std::make_unique<vzt_test::task_thread>([this, i] {
                body_(i);
                ++finished_;
                while (!signaller_stopped_)
                    std::this_thread::yield();
            }));
        std::mt19937 rng(12345);
        while (finished_ < tasks_n) {
            ksim::send_signal(tasks[rng() % tasks_n]->task());
            std::this_thread::yield();
        }
        signaller_stopped_ = true;
    }

  private:
    std::function<void(int)> body_;
    std::atomic<int> finished_{0};
    std::atomic<bool> signaller_stopped_{false};
};

// Marks a free one of two slots taken and returns it; -1 when both are taken.
int take_slot(std::atomic<unsigned> &taken)
{
    unsigned seen = taken.load();
    for (;;) {
        int slot = (seen & 1u) == 0 ? 0 : (seen & 2u) == 0 ? 1 : -1;
        if (slot < 0 || taken.compare_exchange_weak(seen, seen | (1u << slot)))
            return slot;
    }
}

using SemaphoreStress = vzt_test::platform_test;

TEST_F(SemaphoreStress, CountOfTwoAdmitsTwoAndComesBackWholeWhileSignalsInterruptWaiters)
{
    constexpr unsigned slots = 2;
    struct semaphore sem;
    sema_init(&sem, slots);
    long written[slots] = {}; // each written only by the holder of its slot
    std::atomic<unsigned> taken_slots{0};
    std::atomic<int> overfull{0}, entered{0}, interrupted{0};
    signalled_tasks tasks([&](int t) {
        std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
        for (int r = 0; r < rounds; ++r) {
            switch (rng() % 3) {
            case 0:
                down(&sem);
                break;
            case 1:
                if (down_interruptible(&sem) != 0) {
                    ksim::clear_signal(current);
                    ++interrupted;
                    continue;
                }
                break;
            default:
                if (down_trylock(&sem) != 0)
                    continue;
            }
            ++entered;
            int slot = take_slot(taken_slots);
            if (slot < 0) {
                ++overfull; // both slots held: a third task is inside
            } else {
                ++written[slot];
                stay_inside(rng);
                taken_slots.fetch_and(~(1u << slot));
            }
            up(&sem);
        }
    });
    tasks.run();
    EXPECT_EQ(overfull, 0);
    EXPECT_GT(entered, 0);
    EXPECT_EQ(written[0] + written[1], entered.load() - overfull.load());
    // Every down was matched by one up and every interrupted down took nothing: the count is
    // exactly what it was.
    for (unsigned i = 0; i < slots; ++i)
        EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
}

// Two tasks pass turns through two locked semaphores, each up coming just as the other task goes
// to wait: an up that slips in while the waiter queues itself must still reach it.
TEST_F(SemaphoreStress, PingPongThroughLockedSemaphoresLosesNoUp)
{
    constexpr int turns = 20000;
    struct semaphore ping, pong;
    init_MUTEX_LOCKED(&ping);
    init_MUTEX_LOCKED(&pong);
    long passed = 0; // written by each side in its turn only
    vzt_test::run_concurrently(2, [&](int side) {
        for (int i = 0; i < turns; ++i) {
            if (side == 0) {
                ++passed;
                up(&ping);
                down(&pong);
            } else {
                down(&ping);
                ++passed;
                up(&pong);
            }
        }
    });
    EXPECT_EQ(passed, 2L * turns);
    EXPECT_EQ(down_trylock(&ping), 1);
    EXPECT_EQ(down_trylock(&pong), 1);
}

using RwSemaphoreStress = vzt_test::platform_test;

TEST_F(RwSemaphoreStress, ReadersNeverSeeAHalfDoneWriteAndEveryWaiterGetsIn)
{
    constexpr int writers = 2;
    DECLARE_RWSEM(sem);
    long a = 0, b = 0; // written together by writers; readers must never see them differ
    std::atomic<int> readers_in{0}, writers_in{0}, torn{0}, clashes{0};
    signalled_tasks tasks([&](int t) { // signals must not matter to these uninterruptible waits
        std::mt19937 rng(static_cast<unsigned>(t) * 104729u + 3);
        for (int r = 0; r < rounds; ++r) {
            if (t < writers || rng() % 8 == 0) {
                down_write(&sem);
                if (writers_in++ != 0 || readers_in != 0)
                    ++clashes;
                ++a;
                stay_inside(rng);
                ++b;
                --writers_in;
                up_write(&sem);
            } else {
                down_read(&sem);
                ++readers_in;
                if (writers_in != 0)
                    ++clashes;
                long seen_a = a;
                stay_inside(rng);
                if (seen_a != b || a != b)
                    ++torn;
                --readers_in;
                up_read(&sem);
            }
        }
    });
    tasks.run();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(a, b);
    EXPECT_GE(a, long{writers} * rounds);
    // Left free: a writer and then two readers at once get in.
    vzt_test::task_thread writer([&] {
        down_write(&sem);
        up_write(&sem);
    });
    ASSERT_TRUE(writer.finished());
    down_read(&sem);
    vzt_test::task_thread reader([&] {
        down_read(&sem);
        up_read(&sem);
    });
    ASSERT_TRUE(reader.finished());
    up_read(&sem);
}

} // namespace
