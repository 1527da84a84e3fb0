#pragma once

#include <linux/sched.h>

// The big kernel lock. It nests per task, and schedule() drops it while its holder sleeps or
// yields and takes it back before the holder goes on.
KAPI void lock_kernel(void);
KAPI void unlock_kernel(void);
KAPI int kernel_locked(void);
