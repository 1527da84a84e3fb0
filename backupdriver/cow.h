/*
 * Declares what the module's parts share: the small records that carry bios, chunks and change
 * notices between the request paths, the session threads and the control device, and the locks,
 * slab caches and entry points of each part. Most record types have an alloc/put pair, and each of
 * those types has a slab cache global with a matching name. Three bio completion handlers are
 * declared in two forms, picked by LINUX_VERSION_CODE, so the same sources build against kernels
 * before and after 2.6.24.
 */
#pragma once

// The module's own globals, the small records of the I/O paths with their slab caches, and the
// control device's handlers.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/rbtree.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/bio.h>
#include <linux/fs.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include "vztdriver.h"
#include "session.h"

#define VZT_NAME "vzt"
#define VZT_BUILD "build 9490"

// The alias lets the cache globals and kmem_cache_create_q7 name the kernel's slab cache type
// through one name of the module's own.
typedef struct kmem_cache kmem_cache_q7;

// One queued change record.
struct change_record {
    // major and minor are 16-bit fields, and start_sector with num_sectors gives the changed range
    // as a first sector and a count.
    u16 major;
    u16 minor;
    sector_t start_sector;
    sector_t num_sectors;
    struct ct_session *cts;
    // A list_head can sit in only one list at a time, so a record is queued in at most one list.
    struct list_head list;
};

// The fields of a caller's bio kept while the module redirects it or hands it to a thread.
struct saved_info {
    // The fields copy the struct bio fields of the same names; save_info reads them out and
    // restore_info writes them back, so a bio whose target, position or completion was changed can
    // be handed back to its caller in its original state.
    u32 bi_size;
    sector_t bi_sector;
    void *bi_private;
    bio_end_io_t *bi_end_io;
    struct block_device *bi_bdev;
    u16 bi_idx;
    struct cow_session *cs;
    struct rb_wl *rbwl;
};

// A read hold on a never-copied chunk, taken by virtual-device reads from the origin.
struct rb_wl {
    struct rb_node node;
    // intree records whether node is linked, because rb_erase may only be called on a node that is
    // in a tree.
    s32 intree;
    sector_t n;
    u64 reads;
    u64 writes;
    // done lets other code sleep until the hold is signalled, instead of polling the counters.
    struct completion done;
};

// One bio queued for a session's submit thread.
struct submit_bio {
    struct bio *bio;
    struct request_queue *q;
    // q and savedMRF give the thread both the queue and the make_request function to call on it,
    // so the bio can be sent through a function other than the one the queue now has.
    make_request_fn *savedMRF;
    struct list_head list;
};

// Work item for one chunk of one request in one session.
struct chunk_list {
    sector_t chunk;
    struct cow_session *cs;
    struct cow_chunk *cc;
    struct if_chunk *ic;
    struct rb_wl *rbwl;
    struct bio *bio;
    s32 new_ic;
    struct list_head list;
};

// A read bio of a chunk copy, or a virtual-device request part served from the backing file.
struct file_copy {
    struct bio *bio;
    // event lets the code that submitted bio wait for its completion.
    struct completion event;
    loff_t file_start;
    loff_t disk_start;
    sector_t size;
    s32 rb_cache;
    // Two list heads let one copy sit in two lists at once, which a single list_head can't do.
    struct list_head fc_list;
    struct list_head list;
    struct cow_chunk *cc;
    struct saved_info *saved_info;
};

// A tree node from a 64-bit key to a page.
struct rb_cache {
    struct rb_node node;
    u64 n;
    struct page *p;
};

// Globals of the module.
extern struct semaphore workLock;
extern struct semaphore session_list_lock;
extern struct semaphore session_work_lock;
extern struct list_head record_list;
extern spinlock_t record_list_lock;
// An atomic counter can be read without taking record_list_lock.
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern atomic_t shutdown_requested;
extern kmem_cache_q7 *record_cache;
extern kmem_cache_q7 *saved_cache;
extern kmem_cache_q7 *rbwl_cache;
extern kmem_cache_q7 *submit_cache;
extern kmem_cache_q7 *cl_cache;
extern kmem_cache_q7 *fc_cache;
extern kmem_cache_q7 *rb_cache;
// A mempool keeps a reserve of elements, so allocations from it can still succeed when the slab
// allocator can't supply one.
extern mempool_t *qmr_bp_cache;
extern struct file_operations cow_file_opts;

int vzt_init(void);
void vzt_exit(void);
int vzt_unload(void);

// Allocation helpers; none of them prints.
kmem_cache_q7 *kmem_cache_create_q7(const char *name, size_t size);
struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *si);
struct rb_wl *alloc_rb_wl(void);
void put_rbwl(struct rb_wl *rbwl);
struct submit_bio *alloc_submit_bio(void);
void put_submit_bio(struct submit_bio *sb);
struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
struct file_copy *alloc_file_copy(void);
void put_file_copy(struct file_copy *fc);
struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *rbc);
struct page *alloc_high_page(void);
struct page *alloc_one_page(void);
struct bio *alloc_bio(int pages);
struct completion *alloc_compleation(void);

// The control device.
int cow_ioctl(struct inode *ino, struct file *file, unsigned int cmd, unsigned long arg);
struct cow_session *ioctl_start_vzt_session(struct snap_shot_request *ssr);
int ioctl_stop_vzt_session(struct snap_shot_request *ssr);
int ioctl_get_vzt_device(struct snap_shot_request *ssr);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int ioctl_get_session_list(struct session_list *ls, int size);
int ioctl_get_session_list_count(void);
void ioctl_get_version(struct version_info *vi);
int ioctl_list_locks(void);

// The request paths and the session threads.
int cow_request(struct request_queue *q, struct bio *bio);
int virt_request(struct request_queue *q, struct bio *bio);
void bio_endIO(struct bio *bio, int err);
int mrf_submit_thread(void *data);
int cow_write_thread(void *data);
int virt_file_io_thread(void *data);

// The chunk copy and the origin request path.
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned *copied);
int read_from_page_cache(struct rb_root *rb, struct bio *bio);
void cache_pages(struct cow_session *cs, struct rb_root *rb, struct file_copy *fc);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
// From 2.6.24 a bio completion callback takes only the bio and an error and returns nothing;
// before that it also got bytes_done and returned an int.
void cow_bio_endIO(struct bio *bio, int err);
#else
int cow_bio_endIO(struct bio *bio, unsigned int bytes_done, int err);
#endif
int is_cow_file(struct cow_session *cs, struct bio *bio);
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head);
int is_fs_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF);

// ext2/3/4 allocation awareness and the metadata-block cache.
struct ext2_super_block;
struct fs_block_read {
    struct cow_session *cs;
    struct block_device *bdev;
    make_request_fn *savedMRF;
    u32 block_num;
    u32 block_size;
    u32 page_num;
    u32 page_off;
};
int is_ext_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF);
struct ext2_super_block *get_ext_super(struct cow_session *cs, struct bio *write,
                                       make_request_fn *savedMRF);
struct page *read_fs_block(struct fs_block_read *fbr);
u32 ext_descriptor_loc(struct ext2_super_block *sb, u32 nr);
int ext_bg_has_super(struct ext2_super_block *sb, u32 group_blk);
int test_root(u32 a, u32 b);
// On 32-bit kernels a plain / on u64 values needs helpers the kernel doesn't link, so 64-bit
// quotients go through a function.
u64 div(u64 x, u64 y);
// addr is read as an array of 32-bit words, and nr is a bit index into it.
int isSet(const u32 *addr, u32 nr);
struct reiserfs_super_block;
int is_reiser_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF);
struct reiserfs_super_block *get_reiser_super(struct cow_session *cs, struct bio *write,
                                              make_request_fn *savedMRF);
struct reiserfs_super_block *get_reiser_super_from_block(struct cow_session *cs, struct bio *write,
                                                         make_request_fn *savedMRF,
                                                         int four_k_block);
int is_any_reiserfs_magic_string(struct reiserfs_super_block *rs);
int isReiserfs35MagicString(struct reiserfs_super_block *rs);
int isReiserfs36MagicString(struct reiserfs_super_block *rs);
int isReiserfsJrMagicString(struct reiserfs_super_block *rs);
struct reiserfs_super_block *alloc_reiser_super_block(void);
void put_reiser_super_block(struct reiserfs_super_block *rs);
struct ext2_super_block *alloc_ext2_super_block(void);
void put_ext2_super_block(struct ext2_super_block *sb);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
void cow_endIO(struct bio *bio, int err);
#else
int cow_endIO(struct bio *bio, unsigned int bytes_done, int err);
#endif

// The virtual device's request path.
struct blkdev_replica;
// Bundles the arguments of handle_vert_read and handle_vert_write; submitted is an int kept beside
// them.
struct handle_io {
    int submitted;
    struct cow_session *cs;
    struct chunk_list *cl;
    struct block_device *bdev;
    make_request_fn *mrf;
    struct bio *bio;
    struct blkdev_replica *clone;
    struct list_head *lf;
};
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);
int handle_vert_read(struct handle_io *hio);
int handle_vert_write(struct handle_io *hio);
void save_info(struct bio *bio, struct saved_info *si);
void restore_info(struct saved_info *si, struct bio *bio);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
void vrt_bio_endIO(struct bio *bio, int err);
#else
int vrt_bio_endIO(struct bio *bio, unsigned int bytes_done, int err);
#endif

// Transfers between virtual-device requests and a chunk's image.
u64 calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio);
u64 calc_bio_file_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio);
// Each bio_vec comes with its own 64-bit disk position, and rw gives the direction of the
// transfer.
unsigned bvec_to_if_bvec(struct bio_vec *bio_bvec, u64 bio_bvec_disk_pos, struct bio_vec *if_bvec,
                         u64 if_bvec_disk_pos, int rw);
unsigned bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *bio_bvec,
                          u64 bio_bvec_disk_pos, int rw);
unsigned io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc,
                        struct bio *bio, int rw);
void io_on_chunk(struct cow_session *cs, struct file_copy *fc);

// The change-record queue.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
void unblock_changed_records(void);
void record_change(struct ct_session *cts, struct bio *bio, int virt);
void shutdown_flush_changed_recores(void);
