/*
 * Gives user-space code the kernel's atomic counter and bitop calls, built on the compiler's
 * __atomic builtins. A counter is a plain int that is only read or changed through these
 * functions. The increment, decrement and test helpers all forward to the add or sub calls, so
 * each operation is one builtin call. Bit operations treat addr as an array of unsigned long
 * words.
 */
#pragma once

// Atomic counters. Every operation is a sequentially consistent atomic, so counters read without
// a lock (as the driver does on purpose) stay well defined.
typedef struct {
    int counter;
} atomic_t;

// Braces the value so it can initialize the struct's one field in a static or declared atomic_t.
#define ATOMIC_INIT(i)                                                                             \
    {                                                                                              \
        (i)                                                                                        \
    }

static inline int atomic_read(const atomic_t *v)
{
    return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
static inline void atomic_set(atomic_t *v, int i)
{
    __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_add(int i, atomic_t *v)
{
    __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_sub(int i, atomic_t *v)
{
    __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_inc(atomic_t *v)
{
    atomic_add(1, v);
}
static inline void atomic_dec(atomic_t *v)
{
    atomic_sub(1, v);
}
static inline int atomic_add_return(int i, atomic_t *v)
{
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_sub_return(int i, atomic_t *v)
{
    return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_inc_return(atomic_t *v)
{
    return atomic_add_return(1, v);
}
static inline int atomic_dec_return(atomic_t *v)
{
    return atomic_sub_return(1, v);
}
// Tests the new value returned by the same atomic step, not a second read. When a count drops from
// 1 to 0, only the caller that made that drop sees true.
static inline int atomic_dec_and_test(atomic_t *v)
{
    return atomic_sub_return(1, v) == 0;
}
static inline int atomic_inc_and_test(atomic_t *v)
{
    return atomic_add_return(1, v) == 0;
}

// Bit operations on unsigned long words, as the kernel's bitops.
static inline void set_bit(int nr, volatile unsigned long *addr)
{
    // The word index is nr divided by the bits in a long, and the bit is the remainder. With
    // 64-bit longs, nr 70 selects word 1, bit 6.
    __atomic_fetch_or((unsigned long *)addr + nr / (8 * sizeof(long)),
                      1UL << (nr % (8 * sizeof(long))), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(int nr, volatile unsigned long *addr)
{
    __atomic_fetch_and((unsigned long *)addr + nr / (8 * sizeof(long)),
                       ~(1UL << (nr % (8 * sizeof(long)))), __ATOMIC_SEQ_CST);
}
static inline int test_bit(int nr, const volatile unsigned long *addr)
{
    return (__atomic_load_n((const unsigned long *)addr + nr / (8 * sizeof(long)),
                            __ATOMIC_SEQ_CST) >>
            (nr % (8 * sizeof(long)))) &
           1UL;
}
// The old word returned by fetch_and shows whether the bit was set. When several callers clear a
// set bit at once, only one of them gets 1.
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
    unsigned long mask = 1UL << (nr % (8 * sizeof(long)));
    return (__atomic_fetch_and((unsigned long *)addr + nr / (8 * sizeof(long)), ~mask,
                               __ATOMIC_SEQ_CST) &
            mask) != 0;
}
static inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
    unsigned long mask = 1UL << (nr % (8 * sizeof(long)));
    return (__atomic_fetch_or((unsigned long *)addr + nr / (8 * sizeof(long)), mask,
                              __ATOMIC_SEQ_CST) &
            mask) != 0;
}
