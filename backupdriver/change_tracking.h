#pragma once

// Change tracking: the change-tracking session of a partition, made by its first mode-1 session,
// shared by the later ones, registered at a start and released at shutdown; and the mark of a
// tracking that has missed writes.
#include <linux/types.h>
#include <linux/list.h>
#include <asm/atomic.h>

#include "mrf.h"
#include "session.h"

struct bio;
struct block_device;
struct request_queue;

struct ct_session {
    dev_t dev;
    int major;
    int first_minor;
    sector_t start_sect;
    sector_t nr_sects;
    atomic_t missed_write;
    atomic_t started;
    struct block_device *bdev;
    // The queue of the tracked disk, held: the hook that sees the disk's writes sits on it, and a
    // disk that comes under the same numbers has another one.
    struct request_queue *q;
    struct list_head list;
};

extern struct list_head ct_list_head;

struct ct_session *get_cts_session_cs(struct cow_session *cs);
struct ct_session *alloc_cts_session(void);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
// Whether the tracking is marked as having missed writes; and the mark put back as it was found
// by a start that cleared it and then failed (a mark set meanwhile stays).
int cts_has_error(struct ct_session *cts);
void cts_restore_error(struct ct_session *cts, int had_error);
// Registers the tracking under session_list_lock, once.
void start_cts(struct ct_session *cts);
bool cts_running(struct ct_session *cts);
// The running tracking of the partition that holds the request's first sector, unless it has
// missed writes; the caller holds session_list_lock.
struct ct_session *get_cts_session_bio(struct bio *bio);
// A write may run from the partition of its first sector into further tracked partitions of the
// disk: the next one after prev (NULL: the first) whose tracking decides for the partition's
// first sector, unless it has missed writes. The caller holds session_list_lock.
struct ct_session *next_cts_run_into(struct bio *bio, struct ct_session *prev);
// Frees a tracking that was made for a session whose start never registered it.
void put_unstarted_cts(struct cow_session *cs);
// The shutdown: every running tracking gives back its hook and leaves the registry; the released
// ones are freed once no record points to them.
void stop_all_cts(saved_mrf_table *table);
void put_released_cts(void);
int any_cts_has_error(void);
void cts_set_error(struct ct_session *cts);
void error_all_cts(void);
// The running trackings of one disk, each holding one hold on its hook; registry changes are
// serialised by workLock, which the callers hold.
int cts_holds_of_disk(int major, int first_minor);
// The disk was replaced under the same numbers and its trackings' hook moved to the queue `now`
// of the disk there now: they have missed its writes, and follow that disk from here on.
void cts_lost_disk(int major, int first_minor, struct request_queue *now);
// A tracked disk replaced under the same numbers (or removed) sees writes that the tracking's hook
// never does: every running tracking whose disk is no longer the one it hooked is marked. The
// caller does not hold session_list_lock.
void cts_mark_replaced_disks(void);
// The same for one tracking (NULL: nothing).
void cts_mark_if_disk_replaced(struct ct_session *cts);
