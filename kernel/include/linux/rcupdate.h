#pragma once

#include <linux/compiler.h>
#include <linux/version.h>

// Publishing a freshly built object to readers that take no lock. The writer fills the object in
// and then stores the pointer with rcu_assign_pointer; a reader that loads the pointer with
// rcu_dereference sees the object as it was filled in. Nothing here waits for readers: an object
// published this way must stay allocated for as long as a reader may hold its pointer.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)

// Waiting for a grace period: returns once every task running when it was called has passed a
// quiescent state (a context switch) since, or has returned from the make_request call it was
// in. A kernel without preemption switches no task between generic_make_request's read of a
// queue's make_request_fn and its call of it, so once this returns every task that read a
// function before the call has entered it. May sleep. synchronize_kernel is the name of the
// first generations (deprecated from 2.6.12, gone in 2.6.16); synchronize_sched came in 2.6.12.
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 12)
KAPI void synchronize_sched(void);
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 16)
KAPI void synchronize_kernel(void);
#endif
