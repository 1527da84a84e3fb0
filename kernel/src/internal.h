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
    files_struct files{};
};

namespace ksim::detail {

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
// Wakes task if its state is in mode; 1 when it was woken.
int try_to_wake_up(task_struct *task, long mode);
std::string format_kernel(const char *fmt, va_list args);
void append_log(const std::string &text);

} // namespace ksim::detail
