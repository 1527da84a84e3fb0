#pragma once

// Snapshot sessions: the session record, the session registry and the change-tracking
// registry, the user count and the per-session trees and in-flight protocol.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/rbtree.h>
#include <linux/genhd.h>
#include <linux/time.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include "chunk.h"
#include "mrf.h"

struct bio;
struct file;
struct block_device;
struct writer_thread;
struct ext2_super_block;
struct reiserfs_super_block;
struct rb_cache;
struct rb_wl;
struct page;
struct snap_shot_request;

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

// The change tracking of one partition; shared by its mode-1 sessions, kept until shutdown.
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
    int set_mrf;
    int fs_type;
    atomic_t exclude_unallocated;
    struct ext2_super_block *ext_sb;
    struct reiserfs_super_block *reiser_sb;
    unsigned int reiser_sb_block;
    struct rb_root block_tree;
    struct rb_root page_tree;
    spinlock_t write_list_lock;
    struct rb_root write_locks;
    struct ct_session *cts;
    u64 bfree;
    atomic_t sd;
    spinlock_t users_lock;
    u64 cs_users;
    int error;
    char errorMsg[SESSION_ERROR_TEXT];
    struct list_head list;
};

// One origin request's counted reference to a session.
struct session_node {
    struct cow_session *cs;
    struct list_head list;
};

extern struct list_head session_list_head;
extern int session_count;
extern struct list_head ct_list_head;

// Failure mark and predicates.
void invalidate_session(struct cow_session *cs, const char *reason);
// Copies the failure text (SESSION_ERROR_TEXT bytes) out of a session that may be failing.
void read_session_error(struct cow_session *cs, char *text);
int is_error(struct cow_session *cs);
int not_valid_session(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);

// The user count.
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
u64 get_users(struct cow_session *cs);

// Construction, start, stop and teardown.
struct cow_session *alloc_cow_session(void);
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
int start_cow_session(struct cow_session *cs);
int stop_cow_session(struct cow_session *cs);
void put_cow_session(struct cow_session *cs);
void stop_all_cow_sessions(void);
void put_all_cow_sessions(void);
int get_cow_session_count(void);
void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff);

// Matching requests to sessions.
void check_bio(struct bio *bio);
struct session_node *get_session_node(struct cow_session *cs);
void put_session_node(struct session_node *node);
u64 get_cow_sessions(struct bio *bio, struct list_head *nodes);
void put_cow_sessions(struct list_head *nodes);
struct cow_session *get_cow_session(struct bio *bio);
int get_session_and_chunk(struct bio *bio, struct cow_session **csp, sector_t *chunk);

// The in-flight protocol and the slot counter.
struct if_chunk *get_and_inc_if(struct cow_session *cs, u64 chunk);
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic);
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic);
void inc_if(struct cow_session *cs, struct if_chunk *ic);
void dec_if(struct cow_session *cs, struct if_chunk *ic);
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc);

// Trees from a 64-bit key to a page, and the tree of read holds.
struct page *rb_search(struct rb_root *root, u64 n);
void rb_insert(struct rb_root *root, struct rb_cache *node);
void rb_free_node_and_page(struct rb_root *root);
void rb_free_node(struct rb_root *root);
struct rb_wl *rb_serach_wl(struct rb_root *root, u64 n);
void rb_instert_wl(struct rb_root *root, struct rb_wl *node);

// Change-tracking registry.
struct ct_session *get_cts_session_cs(struct cow_session *cs);
struct ct_session *alloc_cts_session(void);
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
void start_cts(struct ct_session *cts);
struct ct_session *get_cts_session_bio(struct bio *bio);
void put_released_cts(void);
void stop_all_cts(saved_mrf_table *table);
int any_cts_has_error(void);
void cts_set_error(struct ct_session *cts);
void error_all_cts(void);
