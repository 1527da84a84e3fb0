/*
 * Declares how a module adds to the page-in and page-out sector counts, in the form each kernel
 * generation expects. From 2.6.18 it calls count_vm_events with an enum item. Before that,
 * mod_page_state names a page_state field, and the macro turns the field into its byte offset for
 * mod_page_state_offset (2.6.16 on) or __mod_page_state (2.6.11 on). Before 2.6.11 the macro adds
 * straight into this CPU's page_states copy, with interrupts saved and restored around the add.
 */
#pragma once

#include <linux/types.h>
#include <linux/version.h>
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 11)
#include <linux/percpu.h>
#include <asm/system.h>
#endif

// Page-in and page-out accounting, counted in 512-byte sectors. Each generation has its own form.
enum vm_event_item { PGPGIN, PGPGOUT, NR_VM_EVENT_ITEMS };

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
KAPI void count_vm_events(enum vm_event_item item, long delta);
// Counts a single event of item, as a delta of 1.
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
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 11)
KAPI void __mod_page_state(unsigned long offset, unsigned long delta);
#define mod_page_state(member, delta) __mod_page_state(offsetof(struct page_state, member), (delta))
#else
// No accounting call yet: the counters are this CPU's page_states, raised with interrupts off.
DECLARE_PER_CPU(struct page_state, page_states);
#define mod_page_state(member, delta)                                                              \
    do {                                                                                           \
        unsigned long __flags;                                                                     \
        local_irq_save(__flags);                                                                   \
        __get_cpu_var(page_states).member += (delta);                                              \
        local_irq_restore(__flags);                                                                \
    } while (0)
#endif
#endif
