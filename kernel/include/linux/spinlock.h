#pragma once

#include <linux/types.h>

// A spinlock. Holding one makes the task atomic: a sleeping call made while it is held aborts.
// Taking it "with interrupts saved" is the only form the driver uses; completions run on their
// own interrupt threads here, so the saved flags only record the nesting.
typedef struct {
    int slock;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name)                                                                 \
    {                                                                                              \
        0                                                                                          \
    }
#define SPIN_LOCK_UNLOCKED                                                                         \
    {                                                                                              \
        0                                                                                          \
    }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

KAPI void spin_lock_init(spinlock_t *lock);
KAPI void _spin_lock(spinlock_t *lock);
KAPI void _spin_unlock(spinlock_t *lock);
KAPI int _spin_trylock(spinlock_t *lock);
KAPI unsigned long _spin_lock_irqsave(spinlock_t *lock);
KAPI void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
KAPI int spin_is_locked(spinlock_t *lock);

#define spin_lock(l) _spin_lock(l)
#define spin_unlock(l) _spin_unlock(l)
#define spin_trylock(l) _spin_trylock(l)
#define spin_lock_irq(l) _spin_lock(l)
#define spin_unlock_irq(l) _spin_unlock(l)
#define spin_lock_irqsave(l, flags) ((flags) = _spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _spin_unlock_irqrestore(l, flags)
