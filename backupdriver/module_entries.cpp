// Requests inside the module, counted at its entry points per processor, as the kernel keeps a
// module's reference count: entering and leaving touch only the running processor's counters, on
// a cache line of its own. A request may leave on another processor than the one it entered on,
// so each processor counts entries and leaves apart, and both counts only ever grow.
#include <linux/cache.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include <asm/atomic.h>

#include "module_entries.h"

struct cpu_requests {
    atomic_t entered;
    atomic_t left;
} ____cacheline_aligned_in_smp;

static struct cpu_requests cpu_requests[NR_CPUS];

void request_enters_module(void)
{
    atomic_inc(&cpu_requests[smp_processor_id()].entered);
}

// The count is the last thing a request touches: leaving costs it no more than that.
void request_leaves_module(void)
{
    atomic_inc(&cpu_requests[smp_processor_id()].left);
}

// The leaves are summed before the entries. Both only grow, so equal sums mean that every request
// that had entered when the leaves were summed had also left by then: nobody was inside. (Sums
// wrap as the counters do; they are compared, never ordered.)
static bool requests_inside_module(void)
{
    unsigned int left = 0, entered = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        left += (unsigned int)atomic_read(&cpu_requests[cpu].left);
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        entered += (unsigned int)atomic_read(&cpu_requests[cpu].entered);
    return entered != left;
}

// Runs once per shutdown, and requests inside a module whose hooks are off leave soon: it looks
// again every tick rather than have every request wake it.
void wait_for_requests_inside_module(void)
{
    while (requests_inside_module()) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(1);
    }
}
