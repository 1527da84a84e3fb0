#pragma once

// The change-record queue: every write of a tracked partition, and of a mode-1 virtual device,
// queued for the agent, who drains it with the change-records command.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <asm/atomic.h>

#include "generation.h"
#include "vztdriver.h"

struct bio;
struct ct_session;

// One queued change record.
struct change_record {
    u16 major;
    u16 minor;
    sector_t start_sector;
    sector_t num_sectors;
    struct ct_session *cts;
    struct list_head list;
};

extern struct list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
// Change records come from and go back to their cache directly.
extern kmem_cache_q7 *record_cache;

void init_record_queue(void);
// Waits until crr->size records are queued, an unblock comes or a signal arrives, then takes at
// most that many into cru; returns how many it took.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
void unblock_changed_records(void);
// Appends one record of a write (virt: of a virtual device).
void record_change(struct ct_session *cts, struct bio *bio, int virt);
void shutdown_flush_changed_recores(void);
