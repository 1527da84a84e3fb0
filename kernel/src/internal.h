#pragma once

// Platform internals shared by the kernel/src files; neither the driver nor tests see these.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <linux/sched.h>
#include <linux/highmem.h>

// A task's open-file table; only its identity matters (filp_close's owner argument).
struct files_struct {
    int unused;
};

struct task_private {
    std::mutex m;               // guards the sleep: state changes that wake and the wait itself
    std::condition_variable cv;
    std::atomic<bool> alive{true};
    bool kthread = false;
    void *kmap_slot[KM_TYPE_NR] = {}; // atomic mappings open on this task, by slot
    bool irqs_off = false;            // holds its CPU's interrupt lock
    files_struct files{};
};

namespace ksim::detail {

// Reports a kernel bug (the message goes to stderr and the log) and aborts.
[[noreturn]] void die(const std::string &what);
// Held while a CPU's interrupts are off (local_irq_save): taking it waits until they are on.
std::mutex &cpu_irq_lock(int cpu);
// Wakes task if its state is in mode; 1 when it was woken.
int try_to_wake_up(task_struct *task, long mode);
std::string format_kernel(const char *fmt, va_list args);
void append_log(const std::string &text);

} // namespace ksim::detail
