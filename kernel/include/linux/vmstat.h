#pragma once

#include <linux/types.h>
#include <linux/version.h>

// Page-in and page-out accounting, counted in 512-byte sectors. Each generation has its own form.
enum vm_event_item { PGPGIN, PGPGOUT, NR_VM_EVENT_ITEMS };

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
KAPI void count_vm_events(enum vm_event_item item, long delta);
static inline void count_vm_event(enum vm_event_item item)
{
    count_vm_events(item, 1);
}
#else
struct page_state {
    unsigned long pgpgin;
    unsigned long pgpgout;
};
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
KAPI void mod_page_state_offset(unsigned long offset, unsigned long delta);
#define mod_page_state(member, delta)                                                              \
    mod_page_state_offset(offsetof(struct page_state, member), (delta))
#else
KAPI void __mod_page_state(unsigned long offset, unsigned long delta);
#define mod_page_state(member, delta) __mod_page_state(offsetof(struct page_state, member), (delta))
#endif
#endif
