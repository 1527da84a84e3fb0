#pragma once

// The session record: one snapshot session of one device, its failure mark and its user count.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/rbtree.h>
#include <linux/genhd.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include "chunk.h"
#include "vzt.h"

struct file;
struct writer_thread;
struct ext2_super_block;
struct ext_fs;
struct reiserfs_super_block;
struct ct_session;
struct block_device;
struct gendisk;

#define FS_TYPE_EXT 1
#define FS_TYPE_REISERFS 2

#define SESSION_ERROR_TEXT 256

struct snap_info {
    unsigned long sec_get_freez;
    unsigned long nsec_get_freez;
    unsigned long sec_froze;
    unsigned long nsec_froze;
    unsigned long snap_time;
};

struct other_info {
    char device_name[256];
    char device_path[4096];
    char backing_file[4096];
    char backing_device[4096];
};

// Progress markers of the session's threads; all ones means "no chunk".
struct debug_info {
    sector_t cow_write_thread_working;
    sector_t cow_write_thread_has_virt_lock;
    sector_t cow_write_thread_has_file_lock;
    sector_t cow_virtual_thread_working;
    sector_t cow_virtual_thread_has_virt_lock;
    sector_t cow_virtual_thread_has_file_lock;
    sector_t virt_in;
    sector_t virt_out;
};

struct cow_session {
    dev_t dev;
    int major;
    int first_minor;
    struct hd_struct part;
    unsigned int hw_sector_size;
    int clone_id;
    int mode;
    sector_t chunk_size;
    sector_t chunk_mask;
    sector_t chunk_shift;
    sector_t sector_shift;
    spinlock_t chunk_lock;
    struct chunk_table chunk_table;
    spinlock_t if_lock;
    struct chunk_table if_table;
    struct semaphore file_lock;
    struct file *cow_file;
    u64 pos;
    spinlock_t pos_lock;
    struct writer_thread *real_thread;
    struct writer_thread *virt_thread;
    struct writer_thread *mrf_thread;
    struct snap_info *snap_info;
    struct other_info *other_info;
    struct debug_info *debug_info;
    spinlock_t debug_lock;
    int set_mrf;
    // The device under snapshot, held open from the session's construction until it is freed:
    // the geometry, numbers and queue are this disk's, the freeze and the hook are on it, and
    // the session's own reads go to it alone, whatever disk comes under its numbers later.
    struct block_device *bdev;
    unsigned long origin_lost; // bit 0: the disk's loss has been reported
    int fs_type;
    atomic_t exclude_unallocated;
    // Serialises the session's allocation tests and their metadata cache. Not session_work_lock:
    // a test waits for its metadata reads, and a read of a disk stacked on another hooked disk
    // passes that disk's hook, which takes session_work_lock.
    struct semaphore alloc_lock;
    struct ext2_super_block *ext_sb;
    struct ext_fs *ext_fs; // the filesystem's layout at the start, loaded with ext_sb
    struct reiserfs_super_block *reiser_sb;
    unsigned int reiser_sb_block;
    struct rb_root block_tree;
    struct rb_root page_tree;
    spinlock_t write_list_lock;
    struct rb_root write_locks;
    // The holds in write_locks. Holds are made under session_work_lock: a writer under that lock
    // that reads none here finds none in the tree either, without write_list_lock.
    atomic_t read_holds;
    struct ct_session *cts;
    u64 bfree;
    atomic_t sd;
    spinlock_t users_lock;
    u64 cs_users;
    int error;
    char errorMsg[SESSION_ERROR_TEXT];
    struct list_head list;
};

// Failure mark and predicates.
void invalidate_session(struct cow_session *cs, const char *reason);
// Copies the failure text (SESSION_ERROR_TEXT bytes) out of a session that may be failing: one
// whole reason, the latest.
void read_session_error(struct cow_session *cs, char *text);
int is_error(struct cow_session *cs);
int not_valid_session(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
// The disk the session froze is no longer under its numbers: whatever they read now is another
// disk's, and the image can never be completed. Logs it and fails the session, once.
void fail_replaced_origin(struct cow_session *cs);
// The disk of the session's device, held by the session.
struct gendisk *origin_disk(struct cow_session *cs);
// Whether the session's disk was removed (and another may be under its numbers); the session is
// failed when it was. Every look at a session's state asks it first.
int origin_replaced(struct cow_session *cs);

// The session's id for the request paths' messages (set before the session is listed).
int session_id(struct cow_session *cs);

// The progress markers: set by the session's threads, read by the lock listing, each under
// debug_lock (a marker is 64 bits wide).
void set_marker(struct cow_session *cs, sector_t debug_info::*marker, sector_t value);
void read_markers(struct cow_session *cs, struct debug_info *copy);

// The user count.
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);
