#pragma once

#include <linux/types.h>
#include <linux/version.h>

struct address_space;

// Throttles a task that has just dirtied pages of mapping: it may sleep (and start writeback).
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
KAPI void balance_dirty_pages_ratelimited_nr(struct address_space *mapping,
                                             unsigned long nr_pages_dirtied);
static inline void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    balance_dirty_pages_ratelimited_nr(mapping, 1);
}
#else
KAPI void balance_dirty_pages_ratelimited(struct address_space *mapping);
#endif
