#pragma once

// Platform internals shared by the kernel/src files; neither the driver nor tests see these.
#include <atomic>
#include <csetjmp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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
    files_struct files{};
    // A kernel thread: the loaded module its function belongs to (0: none), whether it has left
    // that code for good (complete_and_exit), and where complete_and_exit ends it.
    unsigned module = 0;
    std::atomic<bool> left_module{false};
    std::jmp_buf exit_jump;
};

namespace ksim::detail {

// Reports a kernel bug (the message goes to stderr and the log) and aborts.
[[noreturn]] void die(const std::string &what);
// Wakes task if its state is in mode; 1 when it was woken.
int try_to_wake_up(task_struct *task, long mode);
std::string format_kernel(const char *fmt, va_list args);
void append_log(const std::string &text);

// Loaded modules as the scheduler sees them. A module is known by the number its load got.
// The module whose code holds address, or 0.
unsigned module_of_code(const void *address);
// A kernel thread of that module returned from its function into the kernel.
void kernel_thread_returned(unsigned module, const std::string &comm);
// Kernel threads of that module that have not left its code.
std::vector<std::string> threads_in_module(unsigned module);

} // namespace ksim::detail
