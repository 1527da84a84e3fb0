#pragma once

#include <linux/sched.h>

// The processors of the machine. A task runs on one CPU for its whole life, chosen when it starts.
#define NR_CPUS 8
#define smp_processor_id() ((int)(current->pid % NR_CPUS))
