/*
 * Wait queues: a head holds a spinlock and a list of entries, and each entry names a waiting task
 * and the wake function that acts for it. A waiter puts its entry on the head with prepare_to_wait
 * or add_wait_queue, tests its condition, calls schedule and takes the entry off with finish_wait.
 * A waker calls __wake_up, usually through the wake_up macros. The wait_event macros wrap that
 * loop around a condition expression and test it again after every wakeup.
 */
#pragma once

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/sched.h>

struct __wait_queue;
// Signature of an entry's wake function: the entry itself, a mode of TASK_* state bits, flags and
// an opaque key.
typedef int (*wait_queue_func_t)(struct __wait_queue *wait, unsigned mode, int flags, void *key);

// Marks an entry as exclusive, the kind of entry that __wake_up limits to nr_exclusive per call.
#define WQ_FLAG_EXCLUSIVE 0x01

// One waiter's entry. flags is 0 or WQ_FLAG_EXCLUSIVE, func is what wakes it, and task_list is its
// link in a head's list.
typedef struct __wait_queue {
    unsigned int flags;
    void *private_data; // the waiting task
    wait_queue_func_t func;
    struct list_head task_list;
} wait_queue_t;

// lock guards task_list, the list of entries now waiting on this queue.
typedef struct __wait_queue_head {
    spinlock_t lock;
    struct list_head task_list;
} wait_queue_head_t;

// Static form of an empty head: the lock is unlocked, and the list's next and prev both point at
// the head's own task_list, so a head declared this way needs no run-time init.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
    {                                                                                              \
        {0},                                                                                       \
        {                                                                                          \
            &(name).task_list, &(name).task_list                                                   \
        }                                                                                          \
    }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

KAPI void init_waitqueue_head(wait_queue_head_t *q);
KAPI int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
KAPI int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);

// Sets up an entry for task p with no flags and default_wake_function. Its own list node points at
// itself until the entry is put on a head.
static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
    q->flags = 0;
    q->private_data = p;
    q->func = default_wake_function;
    INIT_LIST_HEAD(&q->task_list);
}

// Declares an entry for the current task with autoremove_wake_function. The macro names the
// variable inside its own initializer so that the node can point at itself.
#define DEFINE_WAIT(name)                                                                          \
    wait_queue_t name = {                                                                          \
        0, current, autoremove_wake_function, {&(name).task_list, &(name).task_list}}

KAPI void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
KAPI void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
KAPI void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
KAPI void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
KAPI void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
KAPI void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

// Wakes the sleepers of q whose state is in mode: every non-exclusive one and at most
// nr_exclusive exclusive ones (0: all).
KAPI void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
KAPI void __wake_up_locked(wait_queue_head_t *q, unsigned int mode);

// Wakes every non-exclusive sleeper in either sleep state, plus at most one exclusive sleeper. The
// _all forms pass 0 and wake every exclusive sleeper, and the _interruptible forms leave
// uninterruptible sleepers asleep.
#define wake_up(x) __wake_up(x, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_all(x) __wake_up(x, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0, NULL)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)

// True when some entry is on the list. The list is read without taking q->lock, so the answer can
// already be stale when the caller acts on it.
static inline int waitqueue_active(wait_queue_head_t *q)
{
    return !list_empty(&q->task_list);
}

// prepare_to_wait queues the entry and asks for TASK_UNINTERRUPTIBLE before the condition is
// tested. A wakeup that makes the condition true after the test therefore still finds the entry on
// the queue, and schedule does not sleep through it. The condition is evaluated again after every
// wakeup.
#define __wait_event(wq, condition)                                                                \
    do {                                                                                           \
        DEFINE_WAIT(__wait);                                                                       \
        for (;;) {                                                                                 \
            prepare_to_wait(&wq, &__wait, TASK_UNINTERRUPTIBLE);                                   \
            if (condition)                                                                         \
                break;                                                                             \
            schedule();                                                                            \
        }                                                                                          \
        finish_wait(&wq, &__wait);                                                                 \
    } while (0)

// Tests the condition once before building an entry, so a caller whose condition already holds
// neither queues nor sleeps. The condition may be evaluated many times in all, so it should have
// no side effects.
#define wait_event(wq, condition)                                                                  \
    do {                                                                                           \
        if (condition)                                                                             \
            break;                                                                                 \
        __wait_event(wq, condition);                                                               \
    } while (0)

// Statement expression that yields 0 once the condition holds, or -ERESTARTSYS if the current task
// has a signal pending first. The condition is tested before the signal, so one that is already
// true wins. On both paths finish_wait takes the entry off before the value is given.
#define wait_event_interruptible(wq, condition)                                                    \
    ({                                                                                             \
        int __ret = 0;                                                                             \
        if (!(condition)) {                                                                        \
            DEFINE_WAIT(__wait);                                                                   \
            for (;;) {                                                                             \
                prepare_to_wait(&wq, &__wait, TASK_INTERRUPTIBLE);                                 \
                if (condition)                                                                     \
                    break;                                                                         \
                if (signal_pending(current)) {                                                     \
                    __ret = -ERESTARTSYS;                                                          \
                    break;                                                                         \
                }                                                                                  \
                schedule();                                                                        \
            }                                                                                      \
            finish_wait(&wq, &__wait);                                                             \
        }                                                                                          \
        __ret;                                                                                     \
    })
