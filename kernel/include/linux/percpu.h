#pragma once

#include <linux/smp.h>

// Per-CPU variables: one copy of the variable for each CPU, reached through per_cpu__<name>.
// The kernel defines and exports them; a module declares and updates this CPU's copy with
// interrupts off, so that nothing else on the CPU runs meanwhile.
#define DECLARE_PER_CPU(type, name) extern "C" KSYM_EXPORT __typeof__(type) per_cpu__##name[NR_CPUS]
#define DEFINE_PER_CPU(type, name)                                                                 \
    extern "C" {                                                                                   \
    KSYM_EXPORT __typeof__(type) per_cpu__##name[NR_CPUS] = {};                                    \
    }
#define per_cpu(var, cpu) (per_cpu__##var[(cpu)])
#define __get_cpu_var(var) per_cpu(var, smp_processor_id())
