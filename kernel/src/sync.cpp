// Spinlocks, wait queues, semaphores, read-write semaphores and completions, built the way the
// kernel builds them: every sleep is a wait-queue entry or waiter record plus schedule().
#include <sched.h>

#include "internal.h"
#include <ksim/fault.h>

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/rwsem.h>
#include <asm/semaphore.h>

// Spinlocks. The lock word is taken with an atomic exchange; a waiter spins briefly and then
// yields its CPU, since here the holder may be a preempted host thread.
static void leave_atomic(task_struct *t)
{
    if (--t->preempt_count == 0 && t->priv->deferred_n)
        ksim::detail::left_atomic(t);
}

KAPI void spin_lock_init(spinlock_t *lock)
{
    __atomic_store_n(&lock->slock, 0, __ATOMIC_RELEASE);
}

static void raw_lock(spinlock_t *lock)
{
    for (int spins = 0;; ++spins) {
        if (!__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE))
            return;
        while (__atomic_load_n(&lock->slock, __ATOMIC_RELAXED)) {
            if (++spins > 256)
                sched_yield();
#if defined(__x86_64__) || defined(__i386__)
            else
                __builtin_ia32_pause();
#endif
        }
    }
}

KAPI void _spin_lock(spinlock_t *lock)
{
    task_struct *t = current;
    ++t->preempt_count;
    raw_lock(lock);
}

KAPI void _spin_unlock(spinlock_t *lock)
{
    task_struct *t = current;
    if (!__atomic_load_n(&lock->slock, __ATOMIC_RELAXED))
        ksim::detail::die("BUG: spin_unlock of an unlocked spinlock");
    __atomic_store_n(&lock->slock, 0, __ATOMIC_RELEASE);
    leave_atomic(t);
}

KAPI int _spin_trylock(spinlock_t *lock)
{
    task_struct *t = current;
    ++t->preempt_count;
    if (!__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE))
        return 1;
    --t->preempt_count;
    return 0;
}

KAPI unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
    unsigned long flags = static_cast<unsigned long>(current->preempt_count);
    _spin_lock(lock);
    return flags;
}

KAPI void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    _spin_unlock(lock);
    if (static_cast<unsigned long>(current->preempt_count) != flags)
        ksim::detail::die("BUG: spin_unlock_irqrestore with flags of another lock");
}

KAPI int spin_is_locked(spinlock_t *lock)
{
    return __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
}

// Wait queues.
KAPI void init_waitqueue_head(wait_queue_head_t *q)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

KAPI int default_wake_function(wait_queue_t *wait, unsigned mode, int, void *)
{
    return ksim::detail::try_to_wake_up(static_cast<task_struct *>(wait->private_data), mode);
}

KAPI int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wait, mode, sync, key);
    if (ret)
        list_del_init(&wait->task_list);
    return ret;
}

KAPI void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    list_add(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

KAPI void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    list_add_tail(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

KAPI void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_del_init(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

static void prepare_common(wait_queue_head_t *q, wait_queue_t *wait, int state, bool exclusive)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list)) {
        if (exclusive) {
            wait->flags |= WQ_FLAG_EXCLUSIVE;
            list_add_tail(&wait->task_list, &q->task_list);
        } else {
            wait->flags &= ~WQ_FLAG_EXCLUSIVE;
            list_add(&wait->task_list, &q->task_list);
        }
    }
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

KAPI void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    prepare_common(q, wait, state, false);
}

KAPI void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    prepare_common(q, wait, state, true);
}

KAPI void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    spin_lock_irqsave(&q->lock, flags);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

static void wake_up_common(wait_queue_head_t *q, unsigned mode, int nr_exclusive, void *key)
{
    wait_queue_t *curr, *next;
    list_for_each_entry_safe(curr, next, &q->task_list, task_list)
    {
        unsigned flags = curr->flags;
        if (curr->func(curr, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
}

KAPI void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    wake_up_common(q, mode, nr_exclusive, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

KAPI void __wake_up_locked(wait_queue_head_t *q, unsigned int mode)
{
    wake_up_common(q, mode, 1, nullptr);
}

// The check that the caller may sleep, without a call when it may: it is on the fast path of
// every semaphore.
static inline void check_may_sleep()
{
    task_struct *t = current;
    if (unlikely(t->hardirq || t->preempt_count > 0))
        __might_sleep(__FILE__, __LINE__);
}

// Semaphores. The free count and the waiters bit share one word, so that a down that finds a free
// count and nobody waiting takes it with one compare-and-swap, and an up that finds nobody waiting
// gives it back with one add. While tasks wait the bit keeps every down off the free count: up()
// hands the count to the first waiter under the lock, so waiters are served in order.
namespace
{

constexpr unsigned sem_waiters = 1u << 31;
constexpr unsigned sem_free = sem_waiters - 1;

struct semaphore_waiter {
    struct list_head list;
    task_struct *task;
    int up;
};

unsigned sem_count(struct semaphore *sem)
{
    return __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
}

// Takes a free count when there is one and nobody waits.
bool sem_take_free(struct semaphore *sem)
{
    unsigned c = sem_count(sem);
    while (c != 0 && !(c & sem_waiters)) {
        if (__atomic_compare_exchange_n(&sem->count, &c, c - 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// Hands free counts to the waiters in the order they came, and clears the waiters bit once none
// is left. Under sem->lock: while the bit is set, only ups change the count (they add to it).
void sem_grant_waiters(struct semaphore *sem)
{
    while (!list_empty(&sem->wait_list)) {
        if (!(sem_count(sem) & sem_free))
            return;
        __atomic_fetch_sub(&sem->count, 1, __ATOMIC_ACQ_REL);
        auto *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
        list_del(&waiter->list);
        waiter->up = 1;
        wake_up_process(waiter->task);
    }
    __atomic_fetch_and(&sem->count, ~sem_waiters, __ATOMIC_RELEASE);
}

int down_wait(struct semaphore *sem, long state)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    if (sem_take_free(sem)) {
        spin_unlock_irqrestore(&sem->lock, flags);
        return 0;
    }
    semaphore_waiter waiter{{nullptr, nullptr}, current, 0};
    list_add_tail(&waiter.list, &sem->wait_list);
    // An up that came before the bit was set did not look for waiters: its count is handed here.
    if (__atomic_fetch_or(&sem->count, sem_waiters, __ATOMIC_ACQ_REL) & sem_free)
        sem_grant_waiters(sem);
    for (;;) {
        if (waiter.up) {
            spin_unlock_irqrestore(&sem->lock, flags);
            return 0;
        }
        if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
            list_del(&waiter.list);
            if (list_empty(&sem->wait_list))
                __atomic_fetch_and(&sem->count, ~sem_waiters, __ATOMIC_RELEASE);
            spin_unlock_irqrestore(&sem->lock, flags);
            return -EINTR;
        }
        set_current_state(state);
        spin_unlock_irqrestore(&sem->lock, flags);
        schedule();
        spin_lock_irqsave(&sem->lock, flags);
    }
}

int down_common(struct semaphore *sem, long state)
{
    check_may_sleep();
    if (likely(sem_take_free(sem)))
        return 0;
    return down_wait(sem, state);
}

} // namespace

KAPI void down(struct semaphore *sem)
{
    down_common(sem, TASK_UNINTERRUPTIBLE);
}

KAPI int down_interruptible(struct semaphore *sem)
{
    return down_common(sem, TASK_INTERRUPTIBLE);
}

KAPI int down_trylock(struct semaphore *sem)
{
    return sem_take_free(sem) ? 0 : 1;
}

KAPI void up(struct semaphore *sem)
{
    if (likely(!(__atomic_fetch_add(&sem->count, 1, __ATOMIC_RELEASE) & sem_waiters)))
        return;
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    sem_grant_waiters(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
}

// Read-write semaphores, granted in arrival order once a writer waits. The readers inside, the
// writer bit and the waiters bit share one word: while nobody waits, a reader or a writer takes
// and releases the semaphore with one atomic operation. While the waiters bit is set nobody takes
// it without the lock, and the waiters are granted in order under it, by the last task to leave.
namespace
{

constexpr unsigned rwsem_waiters = 1u << 31;
constexpr unsigned rwsem_writer = 1u << 30;
constexpr unsigned rwsem_readers = rwsem_writer - 1;

struct rwsem_waiter {
    struct list_head list;
    task_struct *task;
    bool write;
    int granted;
};

unsigned rwsem_count(struct rw_semaphore *sem)
{
    return __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
}

// A reader gets in while no writer holds it and nobody waits.
bool rwsem_read_free(struct rw_semaphore *sem)
{
    unsigned c = rwsem_count(sem);
    while (!(c & (rwsem_writer | rwsem_waiters))) {
        if (__atomic_compare_exchange_n(&sem->count, &c, c + 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// A writer gets in while nobody is inside and nobody waits.
bool rwsem_write_free(struct rw_semaphore *sem)
{
    unsigned c = 0;
    return __atomic_compare_exchange_n(&sem->count, &c, rwsem_writer, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Lets in the waiters at the head of the queue that may enter now: a writer alone, or the readers
// up to the next writer; clears the waiters bit once none is left. Under sem->lock: while the bit
// is set, only leaving readers change the count (they take from it).
void rwsem_grant_waiters(struct rw_semaphore *sem)
{
    while (!list_empty(&sem->wait_list)) {
        auto *w = list_first_entry(&sem->wait_list, rwsem_waiter, list);
        unsigned c = rwsem_count(sem);
        if (w->write) {
            if (c & (rwsem_writer | rwsem_readers))
                return;
            __atomic_fetch_add(&sem->count, rwsem_writer, __ATOMIC_ACQ_REL);
        } else {
            if (c & rwsem_writer)
                return;
            __atomic_fetch_add(&sem->count, 1, __ATOMIC_ACQ_REL);
        }
        list_del(&w->list);
        w->granted = 1;
        wake_up_process(w->task);
        if (w->write)
            break;
    }
    if (list_empty(&sem->wait_list))
        __atomic_fetch_and(&sem->count, ~rwsem_waiters, __ATOMIC_RELEASE);
}

void rwsem_wait(struct rw_semaphore *sem, bool write)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    if (write ? rwsem_write_free(sem) : rwsem_read_free(sem)) {
        spin_unlock_irqrestore(&sem->lock, flags);
        return;
    }
    rwsem_waiter waiter{{nullptr, nullptr}, current, write, 0};
    list_add_tail(&waiter.list, &sem->wait_list);
    // Whoever left before the bit was set did not look for waiters: the queue's head is let in
    // here if it may enter now.
    __atomic_fetch_or(&sem->count, rwsem_waiters, __ATOMIC_ACQ_REL);
    rwsem_grant_waiters(sem);
    while (!waiter.granted) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&sem->lock, flags);
        schedule();
        spin_lock_irqsave(&sem->lock, flags);
    }
    spin_unlock_irqrestore(&sem->lock, flags);
}

void rwsem_wake(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    rwsem_grant_waiters(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
}

} // namespace

KAPI void down_read(struct rw_semaphore *sem)
{
    check_may_sleep();
    if (likely(rwsem_read_free(sem)))
        return;
    rwsem_wait(sem, false);
}

KAPI void down_write(struct rw_semaphore *sem)
{
    check_may_sleep();
    if (likely(rwsem_write_free(sem)))
        return;
    rwsem_wait(sem, true);
}

// The last reader to leave lets the waiters in.
KAPI void up_read(struct rw_semaphore *sem)
{
    unsigned old = __atomic_fetch_sub(&sem->count, 1, __ATOMIC_ACQ_REL);
    if (unlikely(!(old & rwsem_readers) || (old & rwsem_writer)))
        ksim::detail::die("BUG: up_read without a reader");
    if (unlikely((old & rwsem_waiters) && (old & rwsem_readers) == 1))
        rwsem_wake(sem);
}

KAPI void up_write(struct rw_semaphore *sem)
{
    unsigned c = rwsem_writer;
    if (likely(__atomic_compare_exchange_n(&sem->count, &c, 0, false, __ATOMIC_RELEASE,
                                           __ATOMIC_RELAXED)))
        return;
    if (!(c & rwsem_writer))
        ksim::detail::die("BUG: up_write without the writer");
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    __atomic_fetch_and(&sem->count, ~rwsem_writer, __ATOMIC_RELEASE);
    rwsem_grant_waiters(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
}

// Completions. A wait returns the time it had left (at least 1) when the completion came, 0 when
// the time ran out, or -ERESTARTSYS when a signal ended an interruptible wait.
static long wait_common(struct completion *x, long state, long timeout)
{
    might_sleep();
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.task_list, &x->wait.task_list);
        do {
            if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
                list_del(&wait.task_list);
                spin_unlock_irqrestore(&x->wait.lock, flags);
                return -ERESTARTSYS;
            }
            set_current_state(state);
            spin_unlock_irqrestore(&x->wait.lock, flags);
            timeout = schedule_timeout(timeout);
            spin_lock_irqsave(&x->wait.lock, flags);
        } while (!x->done && timeout);
        list_del(&wait.task_list);
        if (!x->done) {
            spin_unlock_irqrestore(&x->wait.lock, flags);
            return 0;
        }
    }
    if (x->done != UINT32_MAX / 2) // complete_all leaves it signalled for good
        x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return timeout ? timeout : 1;
}

KAPI void wait_for_completion(struct completion *x)
{
    wait_common(x, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

KAPI int wait_for_completion_interruptible(struct completion *x)
{
    return wait_common(x, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT) < 0 ? -ERESTARTSYS : 0;
}

KAPI unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    long left = wait_common(x, TASK_UNINTERRUPTIBLE, static_cast<long>(timeout));
    return static_cast<unsigned long>(left);
}

KAPI void complete(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done != UINT32_MAX / 2)
        x->done++;
    __wake_up_locked(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

KAPI void complete_all(struct completion *x)
{
    ksim::pause_point(ksim::fault_kind::complete_all);
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done = UINT32_MAX / 2;
    wake_up_common(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0, nullptr);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}
