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

struct ct_session {
    dev_t dev;
    int major;
    int first_minor;
    sector_t start_sect;
    sector_t nr_sects;
    atomic_t missed_write;
    atomic_t started;
    struct block_device *bdev;
    struct list_head list;
};

extern struct list_head ct_list_head;

struct ct_session *get_cts_session_cs(struct cow_session *cs);
struct ct_session *alloc_cts_session(void);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
// Registers the tracking under session_list_lock, once.
void start_cts(struct ct_session *cts);
bool cts_running(struct ct_session *cts);
// The running tracking of the partition that holds the request's first sector, unless it has
// missed writes; the caller holds session_list_lock.
struct ct_session *get_cts_session_bio(struct bio *bio);
// Frees a tracking that was made for a session whose start never registered it.
void put_unstarted_cts(struct cow_session *cs);
// The shutdown: every running tracking gives back its hook and leaves the registry; the released
// ones are freed once no record points to them.
void stop_all_cts(saved_mrf_table *table);
void put_released_cts(void);
int any_cts_has_error(void);
void cts_set_error(struct ct_session *cts);
void error_all_cts(void);
