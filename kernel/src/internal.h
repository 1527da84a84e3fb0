#pragma once

// Platform internals shared by the kernel/src files; neither the driver nor tests see these.
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csetjmp>
#include <mutex>
#include <string>
#include <vector>

#include <linux/sched.h>
#include <linux/highmem.h>
#include <linux/smp.h>

// A task's open-file table; only its identity matters (filp_close's owner argument).
struct files_struct {
    int unused;
};

struct task_private {
    // The host futex the task blocks on: 1 while it is blocked or about to block, set back to 0
    // by whoever wakes it. Wakers that find 0 make no system call.
    std::atomic<int> blocked{0};
    std::atomic<bool> wake_lock{false}; // held by a waker while it touches the task
    std::atomic<long> host_sleeps{0};   // how often the task blocked on the host
    long spin_ns = LONG_MAX;            // how long it watches for a wake-up before it blocks
    int sleeps_since_probe = 0;
    // Host wake-ups this task owes for tasks it woke while holding a spinlock, made once it holds
    // none: the system call would otherwise lengthen the critical section.
    static constexpr int max_deferred_wakes = 8;
    std::atomic<int> *deferred_wakes[max_deferred_wakes] = {};
    int deferred_n = 0;
    std::chrono::steady_clock::time_point slice_start{}; // when it last slept or yielded
    std::atomic<bool> alive{true};
    bool kthread = false;
    void *kmap_slot[KM_TYPE_NR] = {}; // atomic mappings open on this task, by slot
    bool irqs_off = false;            // holds its CPU's interrupt lock
    files_struct files{};
    // A kernel thread: the loaded module its function belongs to (0: none), whether it has left
    // that code for good (complete_and_exit), and where complete_and_exit ends it.
    unsigned module = 0;
    std::atomic<bool> left_module{false};
    std::jmp_buf exit_jump;
    // Odd while the task may stand between generic_make_request's read of a queue's
    // make_request_fn and its entry into that function, which a kernel without preemption runs
    // without a context switch. It moves on when the call returns and when the task passes
    // through schedule(). Only the task changes it; a grace-period waiter adds 0 to it, so that
    // the two read-modify-writes order the task's read of the function against the waiter's
    // earlier write of it.
    std::atomic<unsigned long> make_request_stretch{0};
};

namespace ksim::detail
{

// A count kept per processor, as the kernel keeps its allocation statistics: a change touches
// only the running processor's cache line, so that a page or an object freed on another processor
// than the one that took it moves no shared line; a reading sums the processors'. A host thread
// that never became a task counts on the first processor.
class cpu_counter
{
  public:
    void operator+=(long n) { cells_[this_cpu()].n.fetch_add(n); }
    void operator-=(long n) { cells_[this_cpu()].n.fetch_sub(n); }
    void operator++() { *this += 1; }
    void operator--() { *this -= 1; }
    long load() const
    {
        long sum = 0;
        for (const cell &c : cells_)
            sum += c.n.load();
        return sum;
    }

  private:
    struct alignas(64) cell {
        std::atomic<long> n{0};
    };
    // Not `current`: that would make a task for a thread that has none, from inside allocators.
    static unsigned this_cpu()
    {
        struct task_struct *t = current_task;
        return t ? static_cast<unsigned>(t->pid) % NR_CPUS : 0;
    }
    cell cells_[NR_CPUS];
};

// Fresh memory is not zeroed in the kernel; poisoning it makes code that assumes zeroes fail.
constexpr int alloc_poison = 0x5a;

// The page allocator's free lists (page_alloc.cpp). take_free_pages gives 2^order contiguous
// pages of the zone, poisoned, with one reference and no owner; give_free_pages takes them back.
constexpr unsigned max_page_order = 10;
struct page *take_free_pages(bool highmem, unsigned order);
void give_free_pages(struct page *page, unsigned order);
// Host memory the page allocator has taken for pages: the pages out and those on its free lists.
long page_memory_bytes();

// Reports a kernel bug (the message goes to stderr and the log) and aborts.
[[noreturn]] void die(const std::string &what);
// Held while a CPU's interrupts are off (local_irq_save): taking it waits until they are on.
std::mutex &cpu_irq_lock(int cpu);
// Wakes task if its state is in mode; 1 when it was woken.
int try_to_wake_up(task_struct *task, long mode);
// Called when a task leaves its last spinlock or atomic mapping: makes the host wake-ups it owes.
void left_atomic(task_struct *task);

// The task is about to read a queue's make_request_fn (generic_make_request). A task already in
// such a stretch calls from inside the function it entered: that stretch is over, a new one starts.
inline void make_request_stretch_begins(task_struct *task)
{
    std::atomic<unsigned long> &stretch = task->priv->make_request_stretch;
    unsigned long now = stretch.load(std::memory_order_relaxed);
    stretch.fetch_add((now & 1) ? 2 : 1, std::memory_order_seq_cst);
}

// The task has returned from the make_request call, or passes a quiescent state (schedule()).
inline void make_request_stretch_ends(task_struct *task)
{
    std::atomic<unsigned long> &stretch = task->priv->make_request_stretch;
    unsigned long now = stretch.load(std::memory_order_relaxed);
    if (now & 1)
        stretch.store(now + 1, std::memory_order_release);
}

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
