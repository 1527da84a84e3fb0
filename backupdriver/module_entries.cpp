// Requests inside the module, counted at its entry points.
#include <linux/kernel.h>
#include <linux/sched.h>
#include <asm/atomic.h>

#include "module_entries.h"

static atomic_t requests_inside = ATOMIC_INIT(0);

void request_enters_module(void)
{
    atomic_inc(&requests_inside);
}

// The count is the last thing a request touches: leaving costs it no more than that.
void request_leaves_module(void)
{
    atomic_dec(&requests_inside);
}

// Runs once per shutdown, and requests inside a module whose hooks are off leave soon: it looks
// again every tick rather than have every request wake it.
void wait_for_requests_inside_module(void)
{
    while (atomic_read(&requests_inside) != 0) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_timeout(1);
    }
}
