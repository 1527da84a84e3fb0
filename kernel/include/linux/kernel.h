#pragma once

#include <stdarg.h>
#include <linux/types.h>
#include <linux/errno.h>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

KAPI int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
KAPI int vprintk(const char *fmt, va_list args);

// Ends the kernel with a report; the harness turns it into an abort that tests can catch.
KAPI void __bug(const char *file, int line, const char *what) __attribute__((noreturn));
#define BUG() __bug(__FILE__, __LINE__, "BUG()")
#define BUG_ON(cond)                                                                               \
    do {                                                                                           \
        if (unlikely(cond))                                                                        \
            __bug(__FILE__, __LINE__, "BUG_ON(" #cond ")");                                        \
    } while (0)
#define WARN_ON(cond) (unlikely(cond) ? (__warn(__FILE__, __LINE__, #cond), 1) : 0)
KAPI void __warn(const char *file, int line, const char *what);

// Aborts when the caller may not sleep: in interrupt context, with a spinlock held or inside an
// atomic mapping.
KAPI void __might_sleep(const char *file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)

KAPI int in_interrupt(void);
KAPI int in_atomic(void);

// Ends the calling kernel thread: completes comp (when not NULL) and never returns, so that the
// thread runs no more of its code after that. A module's thread ends this way: once the module's
// unload has seen the completion, its code may be gone.
struct completion;
KAPI void complete_and_exit(struct completion *comp, long code) __attribute__((noreturn));

template <typename T> static inline T min_t_impl(T a, T b)
{
    return a < b ? a : b;
}
template <typename T> static inline T max_t_impl(T a, T b)
{
    return a > b ? a : b;
}
#define min_t(type, a, b) min_t_impl<type>((type)(a), (type)(b))
#define max_t(type, a, b) max_t_impl<type>((type)(a), (type)(b))

// Divides the 64-bit n in place by a 32-bit base and returns the remainder, as i386 modules must:
// they cannot link the compiler's 64-bit division helpers. On i386 that is two 32-bit divisions:
// the high word by base, then the low word with the high word's remainder above it (the divl
// instruction; the remainder is below base, so that quotient fits in 32 bits). Elsewhere a
// 64-bit division is one instruction.
static inline u32 div64_32_in_place(u64 *n, u32 base)
{
#if defined(__i386__)
    u32 high = (u32)(*n >> 32), low = (u32)*n;
    u32 high_quotient = high / base, low_quotient, rem;
    __asm__("divl %[base]"
            : "=a"(low_quotient), "=d"(rem)
            : [base] "rm"(base), "a"(low), "d"(high % base));
    *n = ((u64)high_quotient << 32) | low_quotient;
    return rem;
#else
    u32 rem = (u32)(*n % base);
    *n /= base;
    return rem;
#endif
}
#define do_div(n, base)                                                                            \
    ({                                                                                             \
        u64 __n = (n);                                                                             \
        u32 __rem = div64_32_in_place(&__n, (base));                                               \
        (n) = __n;                                                                                 \
        __rem;                                                                                     \
    })
