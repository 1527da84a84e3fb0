#pragma once

#include <linux/types.h>

// Interrupts of the task's CPU. While they are off nothing else runs on that CPU (another task
// or an interrupt handler placed there waits), and the task may not sleep. The flags say whether
// they were off already; restoring then leaves them off.
KAPI unsigned long local_irq_save_k(void);
KAPI void local_irq_restore_k(unsigned long flags);
#define local_irq_save(flags) ((flags) = local_irq_save_k())
#define local_irq_restore(flags) local_irq_restore_k(flags)
