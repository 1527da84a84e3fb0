#pragma once

// Tasks as the harness sees them: the kernel threads a module started, signals, and interrupt
// context for completions.
#include <chrono>
#include <string>
#include <vector>
#include <functional>

struct task_struct;

namespace ksim
{

struct task_info {
    std::string comm;
    int nice;
    unsigned long flags;
    bool kernel_thread;
    bool alive;
};

std::vector<task_info> tasks(); // every kernel thread started, live or exited
std::vector<task_info> live_kernel_threads();
void forget_exited_tasks();

// Makes a signal pending on a task and wakes it where it sleeps interruptibly. Kernel threads
// ignore signals once daemonized.
void send_signal(task_struct *task);
void clear_signal(task_struct *task);

// A task about to sleep watches for its wake-up this long before it blocks on the host (50 us
// unless set; 0: it blocks at once).
void set_wake_spin(std::chrono::nanoseconds spin);
// How often a task has blocked on the host: sleeps that a wake-up ended while the task still
// watched for it do not count.
long host_sleeps(task_struct *task);
// Tasks inside synchronize_sched (synchronize_kernel) that wait for tasks which stood between
// reading a make_request function and entering it when the wait began.
int grace_period_waiters();

// Runs fn in interrupt context on the calling thread: in_interrupt() is true and sleeping aborts.
void run_in_irq(const std::function<void()> &fn);

} // namespace ksim
