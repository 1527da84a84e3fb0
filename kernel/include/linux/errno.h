#pragma once

// The kernel's error numbers are the host's (i386 and x86-64 Linux share them); host headers
// that include this file get them too.
#include <asm-generic/errno.h>

#define ERESTARTSYS 512

#ifdef __cplusplus
#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) ((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error)
{
    return (void *)error;
}
static inline long PTR_ERR(const void *ptr)
{
    return (long)ptr;
}
static inline long IS_ERR(const void *ptr)
{
    return IS_ERR_VALUE((unsigned long)ptr);
}
#endif
