#pragma once

#include <linux/types.h>

// The kernel's coarse clock: it moves once per tick, and tests may set it.
KAPI struct timespec current_kernel_time(void);
KAPI unsigned long get_seconds(void);
extern "C" KSYM_EXPORT struct timespec xtime;
#define NSEC_PER_SEC 1000000000L
