#pragma once

#include <linux/types.h>

// Interrupts of the task's CPU. While they are off nothing else runs on that CPU (another task
// or an interrupt handler placed there waits), and the task may not sleep. The flags say whether
// they were off already; restoring then leaves them off.
KAPI unsigned long local_irq_save_k(void);
KAPI void local_irq_restore_k(unsigned long flags);
#define local_irq_save(flags) ((flags) = local_irq_save_k())
#define local_irq_restore(flags) local_irq_restore_k(flags)

// Memory barriers between processors. smp_wmb orders the stores before it before the stores
// after it, smp_rmb the loads before it before the loads after it, smp_mb both. A pointer
// published after smp_wmb must be stored, and read before smp_rmb, with WRITE_ONCE and READ_ONCE.
// ThreadSanitizer does not follow standalone barriers: code that must stay checkable by it
// publishes with rcu_assign_pointer and rcu_dereference instead (linux/rcupdate.h).
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define mb() smp_mb()
#define rmb() smp_rmb()
#define wmb() smp_wmb()
