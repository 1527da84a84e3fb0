#pragma once

#include <linux/types.h>
#include <linux/sched.h>

#define KERNEL_DS ((mm_segment_t){0xFFFFFFFFUL})
#define USER_DS ((mm_segment_t){0xC0000000UL})
#define get_ds() (KERNEL_DS)

KAPI mm_segment_t get_fs(void);
KAPI void set_fs(mm_segment_t seg);
static inline int segment_eq(mm_segment_t a, mm_segment_t b)
{
    return a.seg == b.seg;
}

// User addresses are 32-bit, as on i386, and belong to the calling task's address space; under
// KERNEL_DS a "user" pointer is a kernel one. Both return the number of bytes NOT copied;
// copy_from_user zero-fills what it could not read.
KAPI unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
KAPI unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
KAPI int access_ok_k(int type, const void __user *addr, unsigned long size);
#define VERIFY_READ 0
#define VERIFY_WRITE 1
#define access_ok(type, addr, size) access_ok_k((type), (addr), (size))
