#pragma once

#include <linux/list.h>
#include <linux/spinlock.h>

// Read-write semaphore: many readers or one writer; a waiting writer holds back new readers. The
// count word holds the readers inside, a writer bit and a waiters bit: taking and releasing it
// while nobody waits is one atomic operation; waiters queue under the lock.
struct rw_semaphore {
    spinlock_t lock; // wait_list, and the setting and clearing of the waiters bit
    unsigned int count;
    struct list_head wait_list;
};

#define __RWSEM_INITIALIZER(name)                                                                  \
    {                                                                                              \
        {0}, 0, LIST_HEAD_INIT((name).wait_list)                                                   \
    }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(struct rw_semaphore *sem)
{
    spin_lock_init(&sem->lock);
    sem->count = 0;
    INIT_LIST_HEAD(&sem->wait_list);
}

KAPI void down_read(struct rw_semaphore *sem);
KAPI void up_read(struct rw_semaphore *sem);
KAPI void down_write(struct rw_semaphore *sem);
KAPI void up_write(struct rw_semaphore *sem);
