// Tasks, the scheduler's sleep and wake-up, the big kernel lock, kernel threads and signals.
//
// Every sleeping primitive ends in schedule(): it is the one place that checks the caller may
// sleep and that drops the big kernel lock while its holder sleeps or yields.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <memory>

#include <ksim/fault.h>
#include <ksim/tasks.h>
#include "internal.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include <linux/smp_lock.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

std::mutex task_registry_mutex;
// Every kernel thread started, until forgotten. Never destroyed: detached threads may still be
// leaving when the program ends, and their records stay reachable from here.
std::vector<task_struct *> &kernel_threads = *new std::vector<task_struct *>;
std::atomic<int> next_pid{100};

std::mutex big_kernel_lock;

long load_state(const task_struct *t) { return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST); }
void store_state(task_struct *t, long s) { __atomic_store_n(&t->state, s, __ATOMIC_SEQ_CST); }

task_struct *new_task(const char *comm, bool kthread)
{
    auto *t = new task_struct{};
    t->priv = new task_private;
    t->priv->kthread = kthread;
    t->state = TASK_RUNNING;
    t->pid = next_pid++;
    snprintf(t->comm, sizeof(t->comm), "%s", comm);
    t->lock_depth = -1;
    t->addr_limit = USER_DS;
    t->files = &t->priv->files;
    if (kthread)
        t->flags |= PF_KTHREAD_K;
    return t;
}

void delete_task(task_struct *t)
{
    delete t->priv;
    delete t;
}

// A harness thread gets its task on first use and loses it when the thread ends.
struct user_task_holder {
    task_struct *task = nullptr;
    ~user_task_holder()
    {
        if (task)
            delete_task(task);
    }
};

thread_local task_struct *tl_current = nullptr;
thread_local user_task_holder tl_user_task;

int release_bkl(task_struct *t)
{
    int depth = t->lock_depth;
    if (depth >= 0) {
        t->lock_depth = -1;
        big_kernel_lock.unlock();
    }
    return depth;
}

void reacquire_bkl(task_struct *t, int depth)
{
    if (depth >= 0) {
        big_kernel_lock.lock();
        t->lock_depth = depth;
    }
}

bool signal_wakes(task_struct *t)
{
    return __atomic_load_n(&t->sigpending, __ATOMIC_SEQ_CST) &&
           !__atomic_load_n(&t->signals_ignored, __ATOMIC_SEQ_CST);
}

void check_schedule_allowed(task_struct *t)
{
    if (t->hardirq || t->preempt_count > 0)
        ksim::detail::die(std::string("BUG: scheduling while atomic: ") + t->comm + "/" +
                          std::to_string(t->pid) + " preempt_count " +
                          std::to_string(t->preempt_count) +
                          (t->hardirq ? " in interrupt" : ""));
}

} // namespace

KAPI struct task_struct *get_current(void)
{
    if (!tl_current) {
        tl_user_task.task = new_task("user", false);
        tl_current = tl_user_task.task;
    }
    return tl_current;
}

namespace ksim::detail {

std::mutex &cpu_irq_lock(int cpu)
{
    static std::mutex locks[NR_CPUS];
    return locks[cpu];
}

} // namespace ksim::detail

// Interrupts off on the task's CPU: its lock keeps every other task of that CPU out, and the
// task is atomic until they are on again.
KAPI unsigned long local_irq_save_k(void)
{
    task_struct *t = current;
    if (t->priv->irqs_off)
        return 1;
    ksim::detail::cpu_irq_lock(smp_processor_id()).lock();
    t->priv->irqs_off = true;
    ++t->preempt_count;
    return 0;
}

KAPI void local_irq_restore_k(unsigned long flags)
{
    task_struct *t = current;
    if (flags || !t->priv->irqs_off)
        return;
    --t->preempt_count;
    t->priv->irqs_off = false;
    ksim::detail::cpu_irq_lock(smp_processor_id()).unlock();
}

KAPI int in_interrupt(void) { return current->hardirq > 0; }
KAPI int in_atomic(void) { return current->preempt_count > 0 || current->hardirq > 0; }

KAPI void __might_sleep(const char *file, int line)
{
    task_struct *t = current;
    if (t->hardirq || t->preempt_count > 0)
        ksim::detail::die(std::string("BUG: sleeping function called from invalid context at ") +
                          file + ":" + std::to_string(line) +
                          "\nin_atomic(): " + std::to_string(t->preempt_count > 0) +
                          ", in_interrupt(): " + std::to_string(t->hardirq > 0) +
                          ", name: " + t->comm);
}

KAPI void set_task_state_k(struct task_struct *task, long state) { store_state(task, state); }

namespace ksim::detail {

int try_to_wake_up(task_struct *t, long mode)
{
    std::lock_guard lock(t->priv->m);
    long s = load_state(t);
    if (!(s & mode))
        return 0;
    store_state(t, TASK_RUNNING);
    t->priv->cv.notify_all();
    return 1;
}

} // namespace ksim::detail

KAPI int wake_up_process(struct task_struct *task)
{
    return ksim::detail::try_to_wake_up(task, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE);
}

KAPI void schedule(void)
{
    task_struct *t = current;
    check_schedule_allowed(t);
    int depth = release_bkl(t);
    {
        std::unique_lock lock(t->priv->m);
        if (load_state(t) == TASK_RUNNING) {
            lock.unlock();
            std::this_thread::yield();
        } else {
            t->priv->cv.wait(lock, [t] {
                long s = load_state(t);
                return s == TASK_RUNNING || (s == TASK_INTERRUPTIBLE && signal_wakes(t));
            });
            store_state(t, TASK_RUNNING);
        }
    }
    reacquire_bkl(t, depth);
}

static constexpr long HZ_K = 250;

KAPI long schedule_timeout(long timeout)
{
    task_struct *t = current;
    check_schedule_allowed(t);
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    int depth = release_bkl(t);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout * 1000 / HZ_K);
    bool woken = true;
    {
        std::unique_lock lock(t->priv->m);
        if (load_state(t) != TASK_RUNNING) {
            woken = t->priv->cv.wait_until(lock, deadline, [t] {
                long s = load_state(t);
                return s == TASK_RUNNING || (s == TASK_INTERRUPTIBLE && signal_wakes(t));
            });
            store_state(t, TASK_RUNNING);
        }
    }
    reacquire_bkl(t, depth);
    if (!woken)
        return 0;
    auto left = deadline - std::chrono::steady_clock::now();
    long ticks = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() * HZ_K / 1000;
    return ticks > 0 ? ticks : 1;
}

KAPI void yield(void)
{
    set_current_state(TASK_RUNNING);
    schedule();
}

KAPI int cond_resched(void)
{
    might_sleep();
    yield();
    return 1;
}

KAPI int signal_pending(struct task_struct *task) { return signal_wakes(task) ? 1 : 0; }

// The big kernel lock.
KAPI void lock_kernel(void)
{
    task_struct *t = current;
    if (++t->lock_depth == 0)
        big_kernel_lock.lock();
}

KAPI void unlock_kernel(void)
{
    task_struct *t = current;
    if (t->lock_depth < 0)
        ksim::detail::die("BUG: unlock_kernel without the big kernel lock");
    if (--t->lock_depth < 0)
        big_kernel_lock.unlock();
}

KAPI int kernel_locked(void) { return current->lock_depth >= 0; }

// Kernel threads.
KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    (void)flags; // the threads share everything here anyway
    if (ksim::should_fail(ksim::fault_kind::kernel_thread))
        return -ENOMEM;
    task_struct *parent = current;
    task_struct *t = new_task(parent->comm, true);
    t->nice = parent->nice;
    {
        std::lock_guard lock(task_registry_mutex);
        kernel_threads.push_back(t);
    }
    int pid = t->pid;
    std::thread([t, fn, arg] {
        tl_current = t;
        fn(arg);
        __atomic_fetch_or(&t->flags, (unsigned long)PF_EXITING, __ATOMIC_SEQ_CST);
        store_state(t, TASK_DEAD);
        t->priv->alive = false;
        tl_current = nullptr;
    }).detach();
    return pid;
}

KAPI void daemonize(const char *fmt, ...)
{
    task_struct *t = current;
    va_list args;
    va_start(args, fmt);
    vsnprintf(t->comm, sizeof(t->comm), fmt, args);
    va_end(args);
    __atomic_store_n(&t->signals_ignored, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&t->sigpending, 0UL, __ATOMIC_SEQ_CST);
}

KAPI void set_user_nice(struct task_struct *task, long nice)
{
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    __atomic_store_n(&task->nice, static_cast<int>(nice), __ATOMIC_SEQ_CST);
}

KAPI int task_nice(const struct task_struct *task)
{
    return __atomic_load_n(&task->nice, __ATOMIC_SEQ_CST);
}

namespace ksim {

namespace {
task_info info_of(const task_struct *t)
{
    char comm[TASK_COMM_LEN];
    memcpy(comm, t->comm, sizeof(comm));
    comm[TASK_COMM_LEN - 1] = 0;
    return {comm, task_nice(t), __atomic_load_n(&t->flags, __ATOMIC_SEQ_CST), t->priv->kthread,
            t->priv->alive.load()};
}
} // namespace

std::vector<task_info> tasks()
{
    std::lock_guard lock(task_registry_mutex);
    std::vector<task_info> out;
    for (auto *t : kernel_threads)
        out.push_back(info_of(t));
    return out;
}

std::vector<task_info> live_kernel_threads()
{
    std::vector<task_info> out;
    for (auto &i : tasks())
        if (i.alive)
            out.push_back(i);
    return out;
}

void forget_exited_tasks()
{
    std::lock_guard lock(task_registry_mutex);
    std::erase_if(kernel_threads, [](task_struct *t) {
        if (t->priv->alive)
            return false;
        delete_task(t);
        return true;
    });
}

void send_signal(task_struct *task)
{
    std::lock_guard lock(task->priv->m);
    if (__atomic_load_n(&task->signals_ignored, __ATOMIC_SEQ_CST))
        return;
    __atomic_store_n(&task->sigpending, 1UL, __ATOMIC_SEQ_CST);
    if (load_state(task) == TASK_INTERRUPTIBLE)
        store_state(task, TASK_RUNNING);
    task->priv->cv.notify_all();
}

void clear_signal(task_struct *task) { __atomic_store_n(&task->sigpending, 0UL, __ATOMIC_SEQ_CST); }

void run_in_irq(const std::function<void()> &fn)
{
    task_struct *t = current;
    ++t->hardirq;
    fn();
    --t->hardirq;
}

} // namespace ksim
