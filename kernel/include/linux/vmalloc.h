/*
 * Declares vmalloc and vfree, a separate allocation and free pair.
 */
#pragma once

#include <linux/types.h>

KAPI void *vmalloc(unsigned long size);
KAPI void vfree(const void *addr);
