#pragma once

#include <linux/list.h>
#include <linux/spinlock.h>

// Counting semaphores. They have no owner: any task may release what another took. The count
// word holds the free count and, in its top bit, whether tasks wait: down finds a free count and
// nobody waiting, and up finds nobody waiting, with one atomic operation each. Only a down that
// must wait and an up that must hand the count to a waiter take the lock and the wait list.
struct semaphore {
    spinlock_t lock; // wait_list, and the setting and clearing of the waiters bit
    unsigned int count;
    struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                           \
    {                                                                                              \
        {0}, (n), LIST_HEAD_INIT((name).wait_list)                                                 \
    }
#define __DECLARE_SEMAPHORE_GENERIC(name, count)                                                   \
    struct semaphore name = __SEMAPHORE_INITIALIZER(name, count)
#define DECLARE_MUTEX(name) __DECLARE_SEMAPHORE_GENERIC(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}
#define init_MUTEX(sem) sema_init(sem, 1)
#define init_MUTEX_LOCKED(sem) sema_init(sem, 0)

KAPI void down(struct semaphore *sem);
// 0 when taken, -EINTR when a signal came first.
KAPI int down_interruptible(struct semaphore *sem);
// 0 when taken, 1 when it was not free.
KAPI int down_trylock(struct semaphore *sem);
KAPI void up(struct semaphore *sem);
