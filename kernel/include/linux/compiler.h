#pragma once

#define __user
#define __kernel
#define __iomem
#define __force
#define __must_check __attribute__((warn_unused_result))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" ::: "memory")

// Symbols the kernel exports to modules. Everything else in the platform is hidden.
#define KSYM_EXPORT __attribute__((visibility("default")))
#define KAPI extern "C" KSYM_EXPORT

// A racy read the kernel relies on (a pointer or flag read without the lock that guards its
// writers). Relaxed atomics keep the read well defined for the sanitizers.
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define ACCESS_ONCE(x) READ_ONCE(x)
