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
struct gendisk;

struct ct_session {
    dev_t dev;
    int major;
    int first_minor;
    sector_t start_sect;
    sector_t nr_sects;
    atomic_t missed_write;
    atomic_t started;
    // The tracked disk, held: the writes recorded are this disk's, not those of a disk that comes
    // under the same numbers later. It changes only under session_list_lock.
    struct gendisk *disk;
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
// The first running tracking (in registry order) of the request's disk that holds a sector of
// the request and has not missed writes; the caller holds session_list_lock.
struct ct_session *get_cts_session_bio(struct bio *bio);
// The next such tracking after prev: a write to the whole disk may run on into further tracked
// partitions, and the whole disk and a partition of it may both be tracked. Each records its part
// of the write. The caller holds session_list_lock.
struct ct_session *next_cts_of_write(struct bio *bio, struct ct_session *prev);
// Frees a tracking that was made for a session whose start never registered it.
void put_unstarted_cts(struct cow_session *cs);
// The shutdown: every running tracking gives back its hook and leaves the registry; the released
// ones are freed once no record points to them.
void stop_all_cts(saved_mrf_table *table);
void put_released_cts(void);
int any_cts_has_error(void);
void cts_set_error(struct ct_session *cts);
void error_all_cts(void);
// The running trackings of one disk's numbers, each holding one hold on its hook; registry
// changes are serialised by workLock, which the callers hold.
int cts_holds_of_disk(int major, int first_minor);
// The running trackings of these numbers that hold another disk than `now`, the disk there now:
// their disk was replaced. They have missed its writes, and follow `now` from here on.
void cts_follow_disk(int major, int first_minor, struct gendisk *now);
// A tracked disk that was removed (replaced, maybe, under the same numbers) has had writes no
// record shows: every running tracking whose disk was removed is marked. The caller does not
// hold session_list_lock.
void cts_mark_replaced_disks(void);
// The same for one tracking (NULL: nothing).
void cts_mark_if_disk_replaced(struct ct_session *cts);
