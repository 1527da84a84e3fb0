// Tasks, the scheduler's sleep and wake-up, the big kernel lock, kernel threads and signals.
//
// Every sleeping primitive ends in schedule(): it is the one place that checks the caller may
// sleep and that drops the big kernel lock while its holder sleeps or yields.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <memory>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ksim/fault.h>
#include <ksim/tasks.h>
#include "internal.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include <linux/smp_lock.h>
#include <asm/system.h>
#include <linux/completion.h>
#include <linux/rcupdate.h>
#include <asm/uaccess.h>

namespace
{

std::mutex task_registry_mutex;
// Every kernel thread started, until forgotten. Never destroyed: detached threads may still be
// leaving when the program ends, and their records stay reachable from here.
std::vector<task_struct *> &kernel_threads = *new std::vector<task_struct *>;
std::atomic<int> next_pid{100};

std::mutex big_kernel_lock;

// Every task, kernel thread or harness thread, from its creation to its deletion: grace-period
// waiters look at each. Never destroyed: harness threads may end after the program's statics.
struct task_list {
    std::mutex mutex;
    std::vector<task_struct *> tasks;
};

task_list &every_task()
{
    static task_list *const list = new task_list;
    return *list;
}

void enlist_task(task_struct *t)
{
    task_list &all = every_task();
    std::lock_guard lock(all.mutex);
    all.tasks.push_back(t);
}

void unlist_task(task_struct *t)
{
    task_list &all = every_task();
    std::lock_guard lock(all.mutex);
    std::erase(all.tasks, t);
}

long load_state(const task_struct *t)
{
    return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
}
void store_state(task_struct *t, long s)
{
    __atomic_store_n(&t->state, s, __ATOMIC_SEQ_CST);
}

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
    enlist_task(t);
    return t;
}

// Wakers hold the task's wake lock while they touch it, so a task is deleted only once no
// waker is still inside it.
void take_wake_lock(task_private *p)
{
    while (p->wake_lock.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
}

void drop_wake_lock(task_private *p)
{
    p->wake_lock.store(false, std::memory_order_release);
}

void delete_task(task_struct *t)
{
    unlist_task(t);
    take_wake_lock(t->priv);
    drop_wake_lock(t->priv);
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
                          std::to_string(t->preempt_count) + (t->hardirq ? " in interrupt" : ""));
}

} // namespace

__thread struct task_struct *current_task = nullptr;

KAPI struct task_struct *first_current(void)
{
    if (!current_task) {
        tl_user_task.task = new_task("user", false);
        current_task = tl_user_task.task;
    }
    return current_task;
}

namespace ksim::detail
{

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

KAPI int in_interrupt(void)
{
    return current->hardirq > 0;
}
KAPI int in_atomic(void)
{
    return current->preempt_count > 0 || current->hardirq > 0;
}

KAPI void __might_sleep(const char *file, int line)
{
    task_struct *t = current;
    if (t->hardirq || t->preempt_count > 0)
        ksim::detail::die(
            std::string("BUG: sleeping function called from invalid context at ") + file + ":" +
            std::to_string(line) + "\nin_atomic(): " + std::to_string(t->preempt_count > 0) +
            ", in_interrupt(): " + std::to_string(t->hardirq > 0) + ", name: " + t->comm);
}

KAPI void set_task_state_k(struct task_struct *task, long state)
{
    store_state(task, state);
}

namespace
{

using std::chrono::steady_clock;

// A task about to sleep first watches for its wake-up for up to this long before it blocks on
// the host. Most sleeps here are short hand-offs between threads (a read passed to the submit
// thread, a completion from a disk): a wake-up that comes while the sleeper watches costs
// neither side a system call nor the host's wake-up latency. 0 blocks at once.
std::atomic<long> wake_spin_ns{50'000};
const bool several_cpus = std::thread::hardware_concurrency() > 1;

// need_resched: a task that has had its CPU for a tick since it last slept or yielded.
constexpr auto timeslice = std::chrono::milliseconds(4);

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool woken(task_struct *t)
{
    long s = load_state(t);
    return s == TASK_RUNNING || (s == TASK_INTERRUPTIBLE && signal_wakes(t));
}

long futex(std::atomic<int> *word, int op, int value, const timespec *timeout)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(word), op | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// How long this task watches before it blocks: the full time while watching pays off, a quarter
// of the last time each time the wake-up did not come in time (a thread woken only to find
// nothing to do stops burning a CPU on it), and the full time again every eighth sleep.
long spin_budget(task_private *p)
{
    long spin = wake_spin_ns.load(std::memory_order_relaxed);
    if (spin <= 0 || !several_cpus)
        return 0;
    if (++p->sleeps_since_probe >= 8) {
        p->sleeps_since_probe = 0;
        return spin;
    }
    return std::min(spin, p->spin_ns);
}

bool watch_for_wake_up(task_struct *t, const steady_clock::time_point *deadline)
{
    task_private *p = t->priv;
    long spin = spin_budget(p);
    if (spin <= 0)
        return false;
    auto until = steady_clock::now() + std::chrono::nanoseconds(spin);
    if (deadline && *deadline < until)
        until = *deadline;
    for (unsigned i = 1;; ++i) {
        if (woken(t)) {
            p->spin_ns = wake_spin_ns.load(std::memory_order_relaxed);
            return true;
        }
        cpu_relax();
        if (i % 64 == 0 && steady_clock::now() >= until)
            break;
    }
    p->spin_ns = spin / 4;
    return false;
}

// Watches for the wake-up for a short while, then blocks on the host until woken or, with a
// deadline, until it passes; false when the time ran out first.
bool wait_to_be_woken(task_struct *t, const steady_clock::time_point *deadline)
{
    if (watch_for_wake_up(t, deadline))
        return true;
    std::atomic<int> &blocked = t->priv->blocked;
    for (;;) {
        if (woken(t))
            return true;
        if (deadline && steady_clock::now() >= *deadline)
            return false;
        // Announced before the last look at the state; a waker changes the state before it
        // looks at `blocked`, so one of the two sees the other.
        blocked.store(1);
        if (woken(t)) {
            blocked.store(0);
            return true;
        }
        ++t->priv->host_sleeps;
        if (deadline) {
            auto since_epoch = deadline->time_since_epoch();
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
            timespec at{static_cast<time_t>(secs.count()),
                        static_cast<long>((since_epoch - secs).count())};
            futex(&blocked, FUTEX_WAIT_BITSET, 1, &at); // absolute, on the monotonic clock
        } else {
            futex(&blocked, FUTEX_WAIT, 1, nullptr);
        }
        blocked.store(0);
    }
}

// Ends t's host block, if it is in one; called after a change that wakes it, under its wake lock.
// A waker inside a spinlock leaves the system call for when it holds none. (Only the futex's
// address is kept: were t to end meanwhile, a late wake-up of that address wakes nobody, or
// someone who looks again and goes back to sleep.)
void end_host_block(task_struct *t)
{
    if (t->priv->blocked.exchange(0) != 1)
        return;
    task_struct *waker = current_task;
    if (waker && waker->preempt_count > 0) {
        task_private *w = waker->priv;
        if (w->deferred_n < task_private::max_deferred_wakes) {
            w->deferred_wakes[w->deferred_n++] = &t->priv->blocked;
            return;
        }
    }
    futex(&t->priv->blocked, FUTEX_WAKE, 1, nullptr);
}

void start_timeslice(task_struct *t)
{
    t->priv->slice_start = steady_clock::now();
}

} // namespace

namespace ksim::detail
{

void left_atomic(task_struct *t)
{
    task_private *p = t->priv;
    for (int i = 0; i < p->deferred_n; ++i)
        futex(p->deferred_wakes[i], FUTEX_WAKE, 1, nullptr);
    p->deferred_n = 0;
}

int try_to_wake_up(task_struct *t, long mode)
{
    take_wake_lock(t->priv);
    long s = load_state(t);
    bool wakes = (s & mode) && __atomic_compare_exchange_n(&t->state, &s, TASK_RUNNING, false,
                                                           __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (wakes)
        end_host_block(t);
    drop_wake_lock(t->priv);
    return wakes ? 1 : 0;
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
    ksim::detail::make_request_stretch_ends(t);
    int depth = release_bkl(t);
    if (load_state(t) == TASK_RUNNING)
        std::this_thread::yield();
    else
        wait_to_be_woken(t, nullptr);
    store_state(t, TASK_RUNNING);
    start_timeslice(t);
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
    ksim::detail::make_request_stretch_ends(t);
    int depth = release_bkl(t);
    auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout * 1000 / HZ_K);
    bool was_woken = true;
    if (load_state(t) != TASK_RUNNING) {
        was_woken = wait_to_be_woken(t, &deadline);
        store_state(t, TASK_RUNNING);
        start_timeslice(t);
    }
    reacquire_bkl(t, depth);
    if (!was_woken)
        return 0;
    auto left = deadline - steady_clock::now();
    long ticks = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() * HZ_K / 1000;
    return ticks > 0 ? ticks : 1;
}

KAPI void yield(void)
{
    set_current_state(TASK_RUNNING);
    schedule();
}

// Gives the CPU up only when the task has used its timeslice, as the kernel does when
// need_resched is set.
KAPI int cond_resched(void)
{
    might_sleep();
    task_struct *t = current;
    if (steady_clock::now() - t->priv->slice_start < timeslice)
        return 0;
    yield();
    return 1;
}

// Grace periods. A task passes a quiescent state in schedule(); a kernel without preemption
// switches tasks nowhere else, so a task between generic_make_request's read of a make_request_fn
// and its entry into it passes none. The wait is for every such task of its start to have passed
// one, or to have returned from that call.
namespace
{

std::atomic<int> grace_period_waiting{0};

struct task_in_stretch {
    task_struct *task;
    pid_t pid; // tells a deleted task from a new one made at the same address
    unsigned long stretch;
};

// Tasks other than self that may stand between reading a make_request_fn and entering it.
std::vector<task_in_stretch> tasks_in_stretch(task_struct *self)
{
    task_list &all = every_task();
    std::lock_guard lock(all.mutex);
    std::vector<task_in_stretch> found;
    for (task_struct *t : all.tasks) {
        if (t == self)
            continue;
        unsigned long stretch =
            t->priv->make_request_stretch.fetch_add(0, std::memory_order_seq_cst);
        if (stretch & 1)
            found.push_back({t, t->pid, stretch});
    }
    return found;
}

// Forgets the tasks that have left their stretch, ended or been deleted since they were found.
void forget_tasks_out_of_stretch(std::vector<task_in_stretch> &waiting)
{
    task_list &all = every_task();
    std::lock_guard lock(all.mutex);
    std::erase_if(waiting, [&all](const task_in_stretch &w) {
        if (std::find(all.tasks.begin(), all.tasks.end(), w.task) == all.tasks.end())
            return true;
        task_struct *t = w.task;
        return t->pid != w.pid || !t->priv->alive ||
               t->priv->make_request_stretch.load(std::memory_order_acquire) != w.stretch;
    });
}

void wait_for_quiescent_states()
{
    might_sleep();
    task_struct *self = current;
    std::vector<task_in_stretch> waiting = tasks_in_stretch(self);
    if (waiting.empty())
        return;
    ++grace_period_waiting;
    while (!waiting.empty()) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(1);
        forget_tasks_out_of_stretch(waiting);
    }
    --grace_period_waiting;
}

} // namespace

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 12)
KAPI void synchronize_sched(void)
{
    wait_for_quiescent_states();
}
#endif

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 16)
KAPI void synchronize_kernel(void)
{
    wait_for_quiescent_states();
}
#endif

KAPI int signal_pending(struct task_struct *task)
{
    return signal_wakes(task) ? 1 : 0;
}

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

KAPI int kernel_locked(void)
{
    return current->lock_depth >= 0;
}

// Kernel threads.
KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    (void)flags; // the threads share everything here anyway
    if (ksim::should_fail(ksim::fault_kind::kernel_thread))
        return -ENOMEM;
    task_struct *parent = current;
    task_struct *t = new_task(parent->comm, true);
    t->nice = parent->nice;
    t->priv->module = ksim::detail::module_of_code(reinterpret_cast<const void *>(fn));
    {
        std::lock_guard lock(task_registry_mutex);
        kernel_threads.push_back(t);
    }
    int pid = t->pid;
    std::thread([t, fn, arg] {
        current_task = t;
        if (setjmp(t->priv->exit_jump) == 0) {
            fn(arg);
            // Back from the function: the thread ran its code up to here.
            if (!t->priv->left_module)
                ksim::detail::kernel_thread_returned(t->priv->module, t->comm);
        }
        __atomic_fetch_or(&t->flags, (unsigned long)PF_EXITING, __ATOMIC_SEQ_CST);
        store_state(t, TASK_DEAD);
        t->priv->alive = false;
        current_task = nullptr;
    }).detach();
    return pid;
}

KAPI void complete_and_exit(struct completion *comp, long code)
{
    (void)code;
    task_struct *t = current;
    if (!t->priv->kthread)
        ksim::detail::die("BUG: complete_and_exit outside a kernel thread");
    // Out of the module's code for good before anyone can see the completion.
    t->priv->left_module = true;
    if (comp)
        complete(comp);
    std::longjmp(t->priv->exit_jump, 1);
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

namespace ksim
{

namespace
{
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

namespace detail
{

std::vector<std::string> threads_in_module(unsigned module)
{
    std::lock_guard lock(task_registry_mutex);
    std::vector<std::string> out;
    for (auto *t : kernel_threads)
        if (t->priv->module == module && t->priv->alive && !t->priv->left_module)
            out.push_back(info_of(t).comm);
    return out;
}

} // namespace detail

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
    if (__atomic_load_n(&task->signals_ignored, __ATOMIC_SEQ_CST))
        return;
    __atomic_store_n(&task->sigpending, 1UL, __ATOMIC_SEQ_CST);
    detail::try_to_wake_up(task, TASK_INTERRUPTIBLE);
}

void set_wake_spin(std::chrono::nanoseconds spin)
{
    wake_spin_ns = static_cast<long>(spin.count());
}

long host_sleeps(task_struct *task)
{
    return task->priv->host_sleeps.load();
}

int grace_period_waiters()
{
    return grace_period_waiting.load();
}

void clear_signal(task_struct *task)
{
    __atomic_store_n(&task->sigpending, 0UL, __ATOMIC_SEQ_CST);
}

void run_in_irq(const std::function<void()> &fn)
{
    task_struct *t = current;
    ++t->hardirq;
    fn();
    --t->hardirq;
}

} // namespace ksim
