// Module load and unload, the shutdown step, the slab-cached records, the control device and
// the change-record queue.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/mm_types.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/bio.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/version.h>
#include <linux/statfs.h>
#include <linux/writeback.h>
#include <linux/vmstat.h>
#include <asm/uaccess.h>

#include "cow.h"
#include "mrf.h"
#include "session.h"
#include "clone.h"
#include "fc.h"
#include "kfc.h"
#include "ext2.h"
#include "reiserfs.h"

// A license string that is not GPL-compatible taints the kernel when the module loads, and the
// module cannot link against symbols exported only to GPL modules.
MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Linux Tarnwick Driver");
MODULE_VERSION("4.0.1 build 9490");

// Serializes starting, stopping and unloading. ioctl_start takes it around
// ioctl_start_vzt_session, ioctl_stop_vzt_session takes it itself, and vzt_unload holds it for the
// whole shutdown, so a start cannot interleave with a stop or an unload.
struct semaphore workLock;
// Guards the session list where it is changed or searched under contention: unlink_session, the
// origin hook's lookup of sessions and saved make_request functions, and the virtual path's
// preparation of its parts.
struct semaphore session_list_lock;
// Held by the origin hook while it builds chunk lists and by the virtual path around
// prep_chunk_list, so in-flight entries and read holds for one chunk are created by one path at a
// time.
struct semaphore session_work_lock;
// Change records waiting for the agent. record_change appends them and ioctl_get_changed_records
// or shutdown_flush_changed_recores removes them, each under record_list_lock with interrupts
// saved.
LIST_HEAD(record_list);
spinlock_t record_list_lock;
// Kept equal to the number of entries in record_list by changing it under the same lock;
// records_wanted reads it without the lock only to decide whether a reader may stop waiting.
atomic_t record_list_lenght;
// Non-zero releases a reader waiting for records, whatever the queue holds.
// unblock_changed_records raises it, and each ioctl_get_changed_records clears it once its wait is
// over.
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
// Set to 1 by vzt_unload and cleared by vzt_init; while it is 1, ioctl_start_vzt_session refuses
// every new session.
atomic_t shutdown_requested;

// Slab caches, one for each record type. vzt_init creates them from caches[] and
// destroy_caches_and_pool destroys them; the alloc_/put_ helpers below draw from them.
kmem_cache_q7 *record_cache;
kmem_cache_q7 *saved_cache;
kmem_cache_q7 *rbwl_cache;
kmem_cache_q7 *submit_cache;
kmem_cache_q7 *cl_cache;
kmem_cache_q7 *fc_cache;
kmem_cache_q7 *rb_cache;
// Pool of bio_pair records that bio_split draws from when virt_request splits a request at a chunk
// end; 256 elements are kept in reserve.
mempool_t *qmr_bp_cache;

// Every file operation except ioctl does nothing: read and write move zero bytes, poll reports no
// events, and open and release succeed, so every command reaches the driver through cow_ioctl.
static ssize_t cow_read(struct file *, char __user *, size_t, loff_t *) { return 0; }
static ssize_t cow_write(struct file *, const char __user *, size_t, loff_t *) { return 0; }
static unsigned int cow_poll(struct file *, struct poll_table_struct *) { return 0; }
static int cow_mmap(struct file *, struct vm_area_struct *) { return 0; }
static int cow_open(struct inode *, struct file *) { return 0; }
static int cow_release(struct inode *, struct file *) { return 0; }

// vzt_init sets owner to THIS_MODULE just before registration, so the module holds a reference
// while the device is open.
struct file_operations cow_file_opts = {
    .owner = NULL,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .ioctl = cow_ioctl,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};

// The slab caches, in the order of their creation.
struct cache_entry {
    // Address of the global pointer that receives the created cache.
    kmem_cache_q7 **cache;
    // Name under which the slab cache is created.
    const char *name;
    // Size of each object in the cache: the size of the record it holds.
    size_t size;
    // printk format logged if creation fails; its one %s takes VZT_NAME.
    const char *failure;
};

// vzt_init creates these in array order and stops at the first failure. Entries it never reached
// keep whatever the pointer held, NULL after an earlier unload, and destroy_caches_and_pool skips
// NULL pointers.
static const struct cache_entry caches[] = {
    {&record_cache, "qmr_record_cache", sizeof(struct change_record),
     "<3>%s: ERROR: Could not create qmr record cache.\n"},
    {&saved_cache, "qmr_saved_cache", sizeof(struct saved_info),
     "<3>%s: ERROR: Could not create qmr saved cache.\n"},
    {&rbwl_cache, "qmr_rbwl_cache", sizeof(struct rb_wl),
     "<3>%s: ERROR: Could not create qmr rbwl cache.\n"},
    {&submit_cache, "qmr_submit_cache", sizeof(struct submit_bio),
     "<3>%s: ERROR: Could not create qmr submit cache.\n"},
    {&cl_cache, "qmr_chunk_list_cache", sizeof(struct chunk_list),
     "<3>%s: ERROR: Could not create qmr cunk list cache.\n"},
    {&fc_cache, "qmr_fc_cache", sizeof(struct file_copy),
     "<3>%s: ERROR: Could not create mqr fc cache.\n"},
    {&rb_cache, "qmr_rb_cache", sizeof(struct rb_cache),
     "<3>%s: ERROR: Could not create qmr rb cache.\n"},
};

// The order in which the caches are destroyed: rb_cache goes before fc_cache.
static kmem_cache_q7 **const destroy_order[] = {
    &record_cache, &saved_cache, &rbwl_cache, &submit_cache, &cl_cache, &rb_cache, &fc_cache,
};

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 17)
// Before 2.6.17 the pool needs its own allocation and free functions; each element is one
// kmalloc'd bio_pair.
static void *bp_alloc(gfp_t gfp_mask, void *) { return kmalloc(sizeof(struct bio_pair), gfp_mask); }
static void bp_free(void *element, void *) { kfree(element); }
#endif

// The pool keeps 256 bio_pairs in reserve. On newer kernels the pool data passed to
// mempool_kmalloc is the element size, cast to a pointer.
static mempool_t *create_bp_pool(void)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 17)
    return mempool_create(256, bp_alloc, bp_free, NULL);
#else
    return mempool_create(256, mempool_kmalloc, mempool_kfree, (void *)sizeof(struct bio_pair));
#endif
}

// Destroys whatever the load created. A destroyed cache's pointer is cleared, so that a later
// load of the same image starts from nothing.
static void destroy_caches_and_pool(void)
{
    // A cache that was never created holds NULL and is skipped, so this loop also serves a load
    // that failed part-way.
    for (kmem_cache_q7 **cache : destroy_order) {
        if (*cache) {
            kmem_cache_destroy(*cache);
            *cache = NULL;
        }
    }
    if (qmr_bp_cache) {
        mempool_destroy(qmr_bp_cache);
        qmr_bp_cache = NULL;
    }
}

// The locks and queues are set up first, then the caches and the pool; the device is registered
// last, so no ioctl can arrive before the allocators it needs exist. Any failure undoes everything
// created so far and returns -1.
int vzt_init(void)
{
    atomic_set(&shutdown_requested, 0);
    // Clears the table of saved make_request functions that get_mrf searches, so a fresh load
    // starts with no hooked devices.
    memset(savedMRFS, 0, sizeof(savedMRFS));

    sema_init(&session_list_lock, 1);
    sema_init(&session_work_lock, 1);
    sema_init(&workLock, 1);

    spin_lock_init(&record_list_lock);
    atomic_set(&record_list_lenght, 0);
    atomic_set(&record_list_unblock, 0);
    init_waitqueue_head(&record_list_wait_queue);

    for (const struct cache_entry &entry : caches) {
        *entry.cache = NULL;
        *entry.cache = kmem_cache_create_q7(entry.name, entry.size);
        if (!*entry.cache) {
            printk(entry.failure, VZT_NAME);
            goto failed;
        }
    }

    // The pool is created only after all seven caches exist; if it fails, the caches are destroyed
    // again through the failed label.
    qmr_bp_cache = NULL;
    qmr_bp_cache = create_bp_pool();
    if (!qmr_bp_cache) {
        printk("<3>%s: ERROR: Could not create qmr bp cache.\n", VZT_NAME);
        goto failed;
    }

    cow_file_opts.owner = THIS_MODULE;
    // The control device is reachable only after this call succeeds; a failure here still has
    // caches and a pool to undo.
    if (register_chrdev(VZT_DEVICE_MAJOR, VZT_DEVICE_NAME, &cow_file_opts) < 0) {
        printk("<3>%s: ERROR: Could not register char device.\n", VZT_NAME);
        goto failed;
    }

    printk("<6>%s: INFO: vzt driver loaded: %d.%d.%d %s\n", VZT_NAME, VZT_VERSION_MAJOR,
           VZT_VERSION_MINOR, VZT_VERSION_MAINT, VZT_BUILD);
    return 0;

// All three failure paths end here; destroy_caches_and_pool frees only what exists.
failed:
    destroy_caches_and_pool();
    return -1;
}

// Unregisters the device first, so no new command can start a session during teardown. It then
// runs the same shutdown as the unload command, frees the saved make_request table, and destroys
// the caches last, once nothing can allocate from them.
void vzt_exit(void)
{
    unregister_chrdev(VZT_DEVICE_MAJOR, VZT_DEVICE_NAME);
    vzt_unload();
    free_mrf_table(&savedMRFS);
    destroy_caches_and_pool();
    printk("<6>%s: INFO: driver unloaded.\n", VZT_NAME);
}

// Works under workLock. It sets the shutdown flag before anything else so a concurrent start is
// refused, then stops all sessions before putting them. It then stops change tracking, flushes the
// queued change records (which also releases any waiting reader), and finally puts the released
// tracking sessions.
int vzt_unload(void)
{
    down(&workLock);
    atomic_set(&shutdown_requested, 1);
    stop_all_cow_sessions();
    put_all_cow_sessions();
    stop_all_cts(&savedMRFS);
    // Runs after stop_all_cts, so change tracking has been stopped by the time the queue is
    // emptied.
    shutdown_flush_changed_recores();
    put_released_cts();
    printk("<6>%s: INFO: vzt driver has been shutdown.\n", VZT_NAME);
    up(&workLock);
    return 0;
}

module_init(vzt_init);
module_exit(vzt_exit);

// Allocation helpers. Slab records never sleep and get a second try; pages, bios and
// completions may sleep but never start I/O, except the page-cache copies.
kmem_cache_q7 *kmem_cache_create_q7(const char *name, size_t size)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
    // From 2.6.23 kmem_cache_create takes one constructor argument; earlier kernels take a
    // constructor and a destructor. Neither is used here.
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
#else
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
#endif
}

// GFP_ATOMIC never sleeps, so these allocators may be called while spinlocks are held. The record
// is not zeroed, and the result is NULL only if both attempts fail.
template <typename Record> static Record *alloc_record(kmem_cache_q7 *cache)
{
    void *r = kmem_cache_alloc(cache, GFP_ATOMIC);
    if (!r)
        r = kmem_cache_alloc(cache, GFP_ATOMIC);
    return (Record *)r;
}

// Each pair allocates from and returns to the same cache. A record must go back through the put_
// of the cache it came from.
struct saved_info *alloc_saved_info(void) { return alloc_record<saved_info>(saved_cache); }
void put_saved_info(struct saved_info *si) { kmem_cache_free(saved_cache, si); }
struct rb_wl *alloc_rb_wl(void) { return alloc_record<rb_wl>(rbwl_cache); }
void put_rbwl(struct rb_wl *rbwl) { kmem_cache_free(rbwl_cache, rbwl); }
struct submit_bio *alloc_submit_bio(void) { return alloc_record<struct submit_bio>(submit_cache); }
void put_submit_bio(struct submit_bio *sb) { kmem_cache_free(submit_cache, sb); }
struct chunk_list *alloc_chunk_list(void) { return alloc_record<chunk_list>(cl_cache); }
void put_chunk_list(struct chunk_list *cl) { kmem_cache_free(cl_cache, cl); }
struct file_copy *alloc_file_copy(void) { return alloc_record<file_copy>(fc_cache); }
void put_file_copy(struct file_copy *fc) { kmem_cache_free(fc_cache, fc); }
struct rb_cache *alloc_rb_cache(void) { return alloc_record<struct rb_cache>(rb_cache); }
void put_rb_cache(struct rb_cache *rbc) { kmem_cache_free(rb_cache, rbc); }

// Pages and bios get one more try when the first fails; a completion gets one.
static struct page *alloc_page_twice(gfp_t gfp)
{
    // The result is NULL only when both attempts fail.
    struct page *page = alloc_page(gfp);
    return page ? page : alloc_page(gfp);
}

// GFP_HIGHUSER pages may lie in high memory, which is why every user here maps them with kmap or
// kmap_atomic before touching them.
struct page *alloc_high_page(void) { return alloc_page_twice(GFP_HIGHUSER); }

// GFP_NOIO may sleep but never starts block I/O, so memory reclaim cannot recurse into the request
// path that is calling it.
struct page *alloc_one_page(void) { return alloc_page_twice(GFP_NOIO); }

// One retry, as for pages; bio_alloc with GFP_NOIO may sleep but starts no I/O.
struct bio *alloc_bio(int pages)
{
    struct bio *bio = bio_alloc(GFP_NOIO, pages);
    return bio ? bio : bio_alloc(GFP_NOIO, pages);
}

// Returns a kmalloc'd completion that is already initialized, or NULL; there is no retry.
struct completion *alloc_compleation(void)
{
    struct completion *c = (struct completion *)kmalloc(sizeof(struct completion), GFP_NOIO);
    if (c)
        init_completion(c);
    return c;
}

// The control device.

// Copies a record in from user space into a zeroed kernel buffer; false when the copy failed.
static bool copy_record_in(void *kbuf, unsigned long arg, size_t size)
{
    // The buffer is zeroed first. The result is false if any byte could not be copied from user
    // space.
    memset(kbuf, 0, size);
    return copy_from_user(kbuf, (const void __user *)arg, size) == 0;
}

static bool copy_record_out(unsigned long uaddr, const void *kbuf, size_t size)
{
    return copy_to_user((void __user *)uaddr, kbuf, size) == 0;
}

// Returns a kmalloc'd request holding the user's copy, or NULL if allocation or the copy fails.
// The caller frees it with kfree.
static struct snap_shot_request *ssr_in(unsigned long arg)
{
    struct snap_shot_request *ssr =
        (struct snap_shot_request *)kmalloc(sizeof(struct snap_shot_request), GFP_KERNEL);
    if (ssr && !copy_record_in(ssr, arg, sizeof(*ssr))) {
        kfree(ssr);
        return NULL;
    }
    return ssr;
}

static void unlink_session(struct cow_session *cs)
{
    down(&session_list_lock);
    list_del(&cs->list);
    up(&session_list_lock);
}

// The reply is copied back even when no session started, for example with id -2 for a busy backing
// file or after an interrupted wait for workLock. If the reply cannot reach user space, the new
// session is stopped, unlinked and put, so user space never holds a session whose id it did not
// learn. The result is 0 only when a session started and the reply was delivered.
static int ioctl_start(unsigned long arg)
{
    struct snap_shot_request *ssr = ssr_in(arg);
    if (!ssr)
        return -1;
    bool locked = down_interruptible(&workLock) == 0;
    struct cow_session *cs = locked ? ioctl_start_vzt_session(ssr) : NULL;
    // Every reply carries the current session count, whether or not the start succeeded.
    ssr->active_sessions = session_count;
    bool delivered = copy_record_out(arg, ssr, sizeof(*ssr));
    // The rollback stops the session first, then unlinks it under session_list_lock, then drops
    // the reference, all while workLock is still held.
    if (cs && !delivered) {
        stop_cow_session(cs);
        unlink_session(cs);
        put_cow_session(cs);
    }
    if (locked)
        up(&workLock);
    kfree(ssr);
    return cs && delivered ? 0 : -1;
}

// ioctl_stop_vzt_session takes workLock itself. The reply goes back with the stopped session's
// backing file and the session count, and the result is 0 only if both the stop and the copy-out
// succeeded.
static int ioctl_stop(unsigned long arg)
{
    struct snap_shot_request *ssr = ssr_in(arg);
    if (!ssr)
        return -1;
    int ret = ioctl_stop_vzt_session(ssr);
    ssr->active_sessions = session_count;
    bool delivered = copy_record_out(arg, ssr, sizeof(*ssr));
    kfree(ssr);
    return delivered && ret == 0 ? 0 : -1;
}

// The reply is copied back only on a match. A missing device returns ioctl_get_vzt_device's 255
// unchanged, and a failed copy-out returns -1.
static int ioctl_device(unsigned long arg)
{
    struct snap_shot_request *ssr = ssr_in(arg);
    if (!ssr)
        return -1;
    int ret = ioctl_get_vzt_device(ssr);
    if (ret == 0 && !copy_record_out(arg, ssr, sizeof(*ssr)))
        ret = -1;
    kfree(ssr);
    return ret;
}

// Shared by the three text queries. The handler fills gs->string by session id, the whole record
// is copied back even when the handler found no session, and the handler's result is returned
// unless that copy fails.
static int ioctl_text(unsigned long arg, int (*handler)(struct get_string *))
{
    struct get_string *gs = (struct get_string *)kmalloc(sizeof(struct get_string), GFP_KERNEL);
    if (!gs)
        return -1;
    if (!copy_record_in(gs, arg, sizeof(*gs))) {
        kfree(gs);
        return -1;
    }
    int ret = handler(gs);
    if (!copy_record_out(arg, gs, sizeof(*gs)))
        ret = -1;
    kfree(gs);
    return ret;
}

static int ioctl_session_list_fixed(unsigned long arg)
{
    struct session_list ls[SESSION_LIST_FIXED_ENTRIES];
    if (!copy_record_in(ls, arg, sizeof(ls)))
        return 1;
    // Only the first entries, one per session, are overwritten. The rest go back exactly as user
    // space sent them.
    ioctl_get_session_list(ls, SESSION_LIST_FIXED_ENTRIES);
    return copy_record_out(arg, ls, sizeof(ls)) ? 0 : 1;
}

// The kernel array of a listing or of the change records: size entries, zeroed. A negative size
// asks for more than any allocation can give.
static void *alloc_user_array(int size, size_t entry)
{
    // The int is widened through long before becoming size_t, so a negative size keeps its sign:
    // -1 becomes SIZE_MAX and the product lies far beyond any allocation.
    size_t bytes = (size_t)(long)size * entry;
    void *array = kmalloc(bytes, GFP_KERNEL);
    if (array)
        memset(array, 0, bytes);
    return array;
}

// The entries go to slr.sl, a second user address named in the request, not back to arg. All
// slr.size entries are copied out, and those past the session count stay zeroed.
static int ioctl_session_list(unsigned long arg)
{
    struct session_list_request slr;
    if (!copy_record_in(&slr, arg, sizeof(slr)))
        return 1;
    struct session_list *ls =
        (struct session_list *)alloc_user_array(slr.size, sizeof(struct session_list));
    if (!ls)
        return 1;
    ioctl_get_session_list(ls, slr.size);
    // The size is the same product that alloc_user_array allocated, so the copy never reads past
    // the kernel array.
    bool delivered = copy_record_out(slr.sl, ls, (size_t)slr.size * sizeof(struct session_list));
    kfree(ls);
    return delivered ? 0 : 1;
}

static int ioctl_changed_records(unsigned long arg)
{
    struct change_recrod_request crr;
    if (!copy_record_in(&crr, arg, sizeof(crr)))
        return -1;
    struct change_record_usr *cru =
        (struct change_record_usr *)alloc_user_array(crr.size, sizeof(struct change_record_usr));
    if (!cru)
        return -1;
    // ret is the number of records taken, which is at most crr.size; the entries after them in cru
    // stay zeroed.
    int ret = ioctl_get_changed_records(&crr, cru);
    bool failed = false;
    if (!copy_record_out(arg, &crr, sizeof(crr))) {
        printk("<3>%s: ERROR: failed to copy crr to user space, change tracking is now being "
               "disabled.\n",
               VZT_NAME);
        failed = true;
    }
    if (!copy_record_out(crr.cru, cru, (size_t)crr.size * sizeof(struct change_record_usr))) {
        printk("<3>%s: ERROR: failed to copy cru to user space, change tracking is now being "
               "disabled.\n",
               VZT_NAME);
        failed = true;
    }
    kfree(cru);
    if (failed) {
        error_all_cts();
        return -1;
    }
    return ret;
}

static int ioctl_version(unsigned long arg)
{
    struct version_info vi;
    ioctl_get_version(&vi);
    if (!copy_record_out(arg, &vi, sizeof(vi))) {
        printk("<3>%s: ERROR: failed to copy version info to user space.\n", VZT_NAME);
        return 1;
    }
    return 0;
}

static int ioctl_session_count(unsigned long arg)
{
    int count = ioctl_get_session_list_count();
    return copy_record_out(arg, &count, sizeof(count)) ? 0 : 1;
}

// Return conventions differ by command: start, stop, the changed-records query and unknown
// commands use -1; the listings and version use 1; the device and text lookups may pass 255
// through. Unblock, lock listing, unload and error-all ignore arg.
int cow_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case IOCTL_START_VZT_SESSION:
        return ioctl_start(arg);
    case IOCTL_STOP_VZT_SESSION:
        return ioctl_stop(arg);
    case IOCTL_GET_SESSION_LIST_FIXED:
        return ioctl_session_list_fixed(arg);
    case IOCTL_GET_VZT_DEVICE:
        return ioctl_device(arg);
    case IOCTL_GET_REAL_DEVICE_PATH:
        return ioctl_text(arg, ioctl_get_real_device_path);
    case IOCTL_GET_BACKING_FILE:
        return ioctl_text(arg, ioctl_get_backing_file);
    case IOCTL_GET_SESSION_ERROR:
        return ioctl_text(arg, ioctl_get_session_error);
    case IOCTL_GET_CHANGED_RECORDS:
        return ioctl_changed_records(arg);
    case IOCTL_UNBLOCK_CHANGED_RECORDS:
        unblock_changed_records();
        return 0;
    case IOCTL_LIST_LOCKS:
        return ioctl_list_locks();
    case IOCTL_GET_VERSION:
        return ioctl_version(arg);
    case IOCTL_GET_SESSION_LIST:
        return ioctl_session_list(arg);
    case IOCTL_GET_SESSION_LIST_COUNT:
        return ioctl_session_count(arg);
    // Runs the same shutdown as module unload. shutdown_requested stays 1 afterwards, so every
    // later start is refused until the module is loaded again.
    case IOCTL_VZT_UNLOAD:
        return vzt_unload();
    case IOCTL_ERROR_ALL_CTS:
        error_all_cts();
        return 0;
    default:
        printk("<3>%s: ERROR: ioctl command not found.\n", VZT_NAME);
        return -1;
    }
}

// The comparison is bounded by the stored field's size, so the names must match over that whole
// length or up to a shared terminator.
static bool same_backing_file(struct cow_session *cs, const char *backing_file)
{
    return strncmp(cs->other_info->backing_file, backing_file, sizeof(cs->other_info->backing_file)) == 0;
}

// Runs with workLock held by the caller.
struct cow_session *ioctl_start_vzt_session(struct snap_shot_request *ssr)
{
    // The caller holds workLock, which keeps this check, the duplicate search and the start in one
    // sequence with respect to stops and unloads.
    if (atomic_read(&shutdown_requested) == 1) {
        printk("<3>%s: ERROR: Driver is currently not accepting new Tarnwick sessions request.\n",
               VZT_NAME);
        return NULL;
    }
    struct cow_session *cs;
    // Two sessions may not share a backing file; the caller reads id -2 in the reply as this
    // refusal.
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (same_backing_file(cs, ssr->backing_file)) {
            ssr->id = -2;
            printk("<3>%s: ERROR: Backing file `%s' is already in use by another active session.\n",
                   VZT_NAME, ssr->backing_file);
            return NULL;
        }
    }
    cs = new_cow_session(ssr);
    if (!cs) {
        printk("<3>%s: ERROR: could not create new session for device:(%d,%d).\n", VZT_NAME,
               ssr->major, ssr->minor);
        return NULL;
    }
    printk("<6>%s: INFO: starting new session on device:(%d,%d).\n", VZT_NAME, MAJOR(cs->dev),
           MINOR(cs->dev));
    // A session that was created but failed to start is stopped before it is put, and the reply's
    // id stays as the request sent it.
    if (start_cow_session(cs) != 0) {
        printk("<3>%s: ERROR: could not start new session for device:(%d,%d).\n", VZT_NAME,
               MAJOR(cs->dev), MINOR(cs->dev));
        stop_cow_session(cs);
        put_cow_session(cs);
        return NULL;
    }
    printk("<6>%s: INFO: session started for device:(%d,%d) with session id: vzt%d\n", VZT_NAME,
           MAJOR(cs->dev), MINOR(cs->dev), cs->clone_id);
    // The reply carries the new id and the freeze timings recorded in the session's snapshot
    // information.
    ssr->id = cs->clone_id;
    ssr->time = cs->snap_info->snap_time;
    ssr->sec_get_freez = cs->snap_info->sec_get_freez;
    ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
    ssr->sec_froze = cs->snap_info->sec_froze;
    ssr->nsec_froze = cs->snap_info->nsec_froze;
    return cs;
}

// A virtual device that is open (mounted, say) has its disk attached.
static bool virtual_device_in_use(int id)
{
    // bd_disk is set only while the block device is open, which is why an attached disk counts as
    // in use.
    struct block_device *bdev = bdget(MKDEV(CLONE_MAJOR, id));
    return bdev && bdev->bd_disk;
}

// Every session with the requested id is stopped; the _safe walk is needed because each stopped
// session is unlinked during the walk. An id that matches nothing still returns 0, while a mounted
// session returns 1 and is left running.
int ioctl_stop_vzt_session(struct snap_shot_request *ssr)
{
    if (down_interruptible(&workLock))
        return 1;
    struct cow_session *cs, *next;
    list_for_each_entry_safe(cs, next, &session_list_head, list)
    {
        if (cs->clone_id != ssr->id)
            continue;
        if (virtual_device_in_use(ssr->id)) {
            printk("<3>%s: ERROR: Can not stop mounted vzt session vzt%d, please unmount and try "
                   "again.\n",
                   VZT_NAME, ssr->id);
            up(&workLock);
            return 1;
        }
        printk("<6>%s: INFO: stopping vzt session vzt%d.\n", VZT_NAME, ssr->id);
        // The stopped session's backing file name is returned in the reply, which ioctl_stop then
        // copies out.
        strcpy(ssr->backing_file, cs->other_info->backing_file);
        stop_cow_session(cs);
        unlink_session(cs);
        put_cow_session(cs);
        printk("<6>%s: INFO: vzt session vzt%d stopped.\n", VZT_NAME, ssr->id);
    }
    up(&workLock);
    return 0;
}

// Returns the first session with that clone id, or NULL; it takes no lock of its own.
static struct cow_session *find_session(int id)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (cs->clone_id == id)
            return cs;
    }
    return NULL;
}

// Matches on the origin's major and minor and returns the session id in the request. 255 means no
// session runs on that device.
int ioctl_get_vzt_device(struct snap_shot_request *ssr)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (MAJOR(cs->dev) == (unsigned)ssr->major && MINOR(cs->dev) == (unsigned)ssr->minor) {
            ssr->id = cs->clone_id;
            return 0;
        }
    }
    return 255;
}

// text is a pointer to a 4096-byte array member of other_info, so one function serves each text
// field. A missing session gives 255 and leaves gs->string as user space sent it.
static int copy_session_text(struct get_string *gs, char (other_info::*text)[4096])
{
    struct cow_session *cs = find_session(gs->id);
    if (!cs)
        return 255;
    strcpy(gs->string, cs->other_info->*text);
    return 0;
}

int ioctl_get_real_device_path(struct get_string *gs)
{
    return copy_session_text(gs, &other_info::device_path);
}

int ioctl_get_backing_file(struct get_string *gs)
{
    return copy_session_text(gs, &other_info::backing_device);
}

int ioctl_get_session_error(struct get_string *gs)
{
    struct cow_session *cs = find_session(gs->id);
    if (cs) {
        read_session_error(cs, gs->string);
    } else {
        // An unknown id is not an error: the reply reads NO ERROR and the result is 0.
        memset(gs->string, 0, sizeof(gs->string));
        strcpy(gs->string, "NO ERROR");
    }
    return 0;
}

// Fills at most size entries, in list order, and always returns 0; the callers learn the number of
// filled entries only through the session count.
int ioctl_get_session_list(struct session_list *ls, int size)
{
    int n = 0;
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (n >= size)
            break;
        struct session_list *e = &ls[n++];
        e->id = cs->clone_id;
        e->time = cs->snap_info->snap_time;
        // changed_blocks reports cs->pos, and block_size reports the chunk size.
        e->changed_blocks = cs->pos;
        e->block_size = (vzt_ulong)cs->chunk_size;
        e->sec_get_freez = cs->snap_info->sec_get_freez;
        e->nsec_get_freez = cs->snap_info->nsec_get_freez;
        e->sec_froze = cs->snap_info->sec_froze;
        e->nsec_froze = cs->snap_info->nsec_froze;
        e->mode = cs->mode;
        e->error = cs->error;
    }
    return 0;
}

int ioctl_get_session_list_count(void) { return get_cow_session_count(); }

void ioctl_get_version(struct version_info *vi)
{
    vi->major = VZT_VERSION_MAJOR;
    vi->minor = VZT_VERSION_MINOR;
    vi->maint = VZT_VERSION_MAINT;
    vi->build = VZT_VERSION_BUILD;
}

// A semaphore that a probe cannot take counts as held.
static int probe_held(struct semaphore *sem)
{
    // down_trylock returns non-zero when the semaphore is not free. When it is free the probe
    // releases it at once, so the probe itself holds it only for an instant.
    if (down_trylock(sem))
        return 1;
    up(sem);
    return 0;
}

static void list_chunk_locks(struct cow_session *cs)
{
    // Probes chunk numbers 0 through hash_mask. Each in-flight entry found there keeps an extra
    // reference from get_and_inc_if while its locks are probed, and gives it back afterwards.
    for (u64 chunk = 0; chunk <= cs->chunk_table.hash_mask; chunk++) {
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        if (!ic)
            continue;
        // A value of 1 means the lock could not be taken at that moment; these are snapshots, not
        // a consistent view.
        int r = probe_held(&ic->real_lock);
        int v = probe_held(&ic->vert_lock);
        if (r || v)
            printk("<3>%s: ERROR: Found IF for chunk %llu - count: %u, r: %d, v: %d, created: %d, "
                   "real_free: %d, processed: %d, real_thread_free, %d \n",
                   VZT_NAME, (unsigned long long)ic->chunk, (unsigned)atomic_read(&ic->count), r,
                   v, ic->created, ic->real_free, atomic_read(&ic->processed),
                   ic->real_thread_free);
        put_and_dec_if(cs, ic);
    }
}

int ioctl_list_locks(void)
{
    // The listing goes to the kernel log at error level. In the per-thread lines, ~0 means the
    // thread holds nothing, as the copy and virtual paths reset it after each release.
    printk("<3>%s: ERROR: -- LISTING LOCKS --\n", VZT_NAME);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        struct debug_info *d = cs->debug_info;
        printk("<3>%s: ERROR: Lock list for session %p id: %d with %u chunks.\n", VZT_NAME,
               (void *)cs, cs->clone_id, cs->chunk_table.hash_mask + 1);
        printk("<3>%s: ERROR: cow_write_thread:  working: %llu, virt_lock: %llu, file_lock: "
               "%llu\n",
               VZT_NAME, (unsigned long long)d->cow_write_thread_working,
               (unsigned long long)d->cow_write_thread_has_virt_lock,
               (unsigned long long)d->cow_write_thread_has_file_lock);
        printk("<3>%s: ERROR: cow_virtual_thread: working: %llu, virt_lock: %llu, file_lock: "
               "%llu, in: %llu, out: %llu\n",
               VZT_NAME, (unsigned long long)d->cow_virtual_thread_working,
               (unsigned long long)d->cow_virtual_thread_has_virt_lock,
               (unsigned long long)d->cow_virtual_thread_has_file_lock,
               (unsigned long long)d->virt_in, (unsigned long long)d->virt_out);
        list_chunk_locks(cs);
    }
    return 0;
}

// The change-record queue.

static bool records_wanted(int size)
{
    // With size 0 or negative this is always true, so the reader never waits.
    return atomic_read(&record_list_lenght) >= size || atomic_read(&record_list_unblock) != 0;
}

// The thread joins the wait queue before testing the condition again, so a wake-up from
// record_change between the test and schedule is not lost. A signal ends the wait early, and the
// caller then takes whatever is queued.
static void wait_for_records(int size)
{
    if (records_wanted(size))
        return;
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&record_list_wait_queue, &wait, TASK_INTERRUPTIBLE);
        if (records_wanted(size) || signal_pending(current))
            break;
        schedule();
    }
    finish_wait(&record_list_wait_queue, &wait);
}

// After the wait it takes up to crr->size records from the head of the queue, frees each one, and
// reports the rest as inqueue. For example, with 5 queued and size 3 the wait ends at once, 3 are
// taken and inqueue is 2. The return value is the number taken, which may be 0 after a signal or
// an unblock.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
    int size = crr->size;
    int taken = 0;
    unsigned long flags;

    wait_for_records(size);
    // One unblock releases every reader waiting now; clearing it here makes the next call wait
    // again.
    atomic_set(&record_list_unblock, 0);
    // Tracking reads 1 only if no tracking session has failed and no record taken in this call
    // came from a session that missed writes.
    crr->tracking = any_cts_has_error() ? 0 : 1;

    spin_lock_irqsave(&record_list_lock, flags);
    while (taken < size && !list_empty(&record_list)) {
        struct change_record *rec = list_first_entry(&record_list, struct change_record, list);
        list_del(&rec->list);
        if (atomic_read(&rec->cts->missed_write) == 1)
            crr->tracking = 0;
        cru[taken].major = rec->major;
        cru[taken].minor = rec->minor;
        cru[taken].start_sector = rec->start_sector;
        cru[taken].num_sectors = rec->num_sectors;
        kmem_cache_free(record_cache, rec);
        atomic_dec(&record_list_lenght);
        taken++;
    }
    crr->inqueue = atomic_read(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    return taken;
}

// Appends one change record for a write; a record that cannot be had marks the change tracking
// as having missed writes, and the write goes on unrecorded.
void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
    // Nothing is queued without a tracking session, or once that session has missed a write: from
    // then on its records are incomplete anyway.
    if (!cts || atomic_read(&cts->missed_write))
        return;
    // GFP_ATOMIC never sleeps, so the write path is not held up. A failed allocation marks the
    // session as having missed writes.
    struct change_record *rec = (struct change_record *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
    if (!rec) {
        cts_set_error(cts);
        return;
    }
    memset(rec, 0, sizeof(*rec));
    // The size is rounded up to whole sectors: 4096 bytes give 8 sectors, and 1000 bytes give 2.
    rec->num_sectors = ((u64)bio->bi_size + 511) / 512;
    // A write to a virtual device is recorded with that disk's numbers and its own sector. An
    // origin write is recorded against the tracked device, with its sector made relative to the
    // partition: sector 2148 on a partition starting at 2048 is recorded as 100.
    if (virt) {
        struct gendisk *disk = bio->bi_bdev->bd_disk;
        rec->major = (u16)disk->major;
        rec->minor = (u16)disk->first_minor;
        rec->start_sector = bio->bi_sector;
    } else {
        rec->major = (u16)MAJOR(cts->dev);
        rec->minor = (u16)(cts->dev & 0xffff);
        rec->start_sector = bio->bi_sector - cts->start_sect;
    }
    rec->cts = cts;
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    // The record is appended and counted under the lock that the reader drains with, so the count
    // and the list never disagree there.
    list_add_tail(&rec->list, &record_list);
    atomic_inc(&record_list_lenght);
    wake_up_interruptible(&record_list_wait_queue);
    spin_unlock_irqrestore(&record_list_lock, flags);
}

// Raises the unblock count, so any reader waiting now, and the next one to call, returns without
// waiting for a full batch.
void unblock_changed_records(void)
{
    atomic_inc(&record_list_unblock);
    wake_up_interruptible(&record_list_wait_queue);
}

// Releases any waiting reader first, then frees every queued record without delivering it.
void shutdown_flush_changed_recores(void)
{
    unsigned long flags;
    unblock_changed_records();
    spin_lock_irqsave(&record_list_lock, flags);
    while (!list_empty(&record_list)) {
        struct change_record *rec = list_first_entry(&record_list, struct change_record, list);
        list_del(&rec->list);
        kmem_cache_free(record_cache, rec);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
}

// Ending a request.
void bio_endIO(struct bio *bio, int err)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
    // From 2.6.24 bio_endio takes only the error. Earlier it also takes the number of bytes done,
    // and passing bi_size ends whatever remains of the request.
    bio_endio(bio, err);
#else
    bio_endio(bio, bio->bi_size, err);
#endif
}

// The session threads. Each holds one user of its session while it runs, signals `done` once it
// runs and once as its last act, and after that touches nothing of the session.

typedef void (*thread_work_fn)(struct cow_session *cs);
// Tested by the thread's wait; true lets it run one pass of its work.
typedef bool (*thread_wake_fn)(struct writer_thread *wt);

// The submit and virtual threads wake for any queued item or a stop request.
static bool has_work_or_stop(struct writer_thread *wt)
{
    return atomic_read(&wt->writes) != 0 || atomic_read(&wt->stop_tread) != 0;
}

// The copy thread writes in batches: it wakes for more than 800 queued chunks, or a stop.
#define COPY_BATCH_THRESHOLD 800

// The copy thread sleeps until more than 800 items are queued: with 500 queued and no stop it
// stays asleep, and at 801 it wakes. A stop wakes it regardless, and it then writes out whatever
// is queued.
static bool has_batch_or_stop(struct writer_thread *wt)
{
    return atomic_read(&wt->writes) > COPY_BATCH_THRESHOLD || atomic_read(&wt->stop_tread) != 0;
}

// The loop shared by the session's three threads. block is a pointer to the session member that
// holds the thread's state, needs_file makes a pass wait until the backing file is open, and work
// performs one pass.
static int run_session_thread(void *data, const char *name_format, struct writer_thread *cow_session::*block,
                              thread_wake_fn wake, bool needs_file, thread_work_fn work)
{
    struct cow_session *cs = (struct cow_session *)data;
    if (!cs) {
        printk("<3>%s: ERROR: started new thread without a session, thread exiting.\n", VZT_NAME);
        return 1;
    }
    struct writer_thread *wt = cs->*block;
    // The user taken here keeps the session alive while the thread runs; dec_users gives it back
    // just before the last completion.
    inc_users(cs);
    daemonize(name_format, cs->other_info->device_name, MAJOR(cs->dev), MINOR(cs->dev));
    // PF_NOFREEZE keeps the thread running during suspend, and nice -20 gives it the highest
    // priority.
    current->flags |= PF_NOFREEZE;
    set_user_nice(current, -20);
    // The starter waits on done; this first completion tells it the thread has taken its user and
    // is running.
    complete(&wt->done);

    for (;;) {
        wait_event_interruptible(wt->wait_writes, wake(wt));
        // With no backing file open yet and no stop requested, the thread yields and waits again.
        // The wake condition is still true, so it keeps yielding until the file appears.
        if (needs_file && !READ_ONCE(cs->cow_file) && !atomic_read(&wt->stop_tread)) {
            schedule();
            continue;
        }
        work(cs);
        // The thread exits only after a pass that leaves nothing counted as queued, so work still
        // queued at a stop request is finished first.
        if (atomic_read(&wt->stop_tread) && atomic_read(&wt->writes) == 0)
            break;
    }
    // After the final complete the thread touches nothing of the session, so the stopper may free
    // it.
    dec_users(cs);
    complete(&wt->done);
    return 1;
}

// Hands each queued request to doMRF with the queue and saved make_request function it was queued
// with, then frees its record.
static void submit_work(struct cow_session *cs)
{
    LIST_HEAD(work);
    take_thread_work(cs->mrf_thread, &work);
    struct submit_bio *sb, *next;
    list_for_each_entry_safe(sb, next, &work, list)
    {
        doMRF(sb->q, sb->savedMRF, sb->bio);
        list_del(&sb->list);
        put_submit_bio(sb);
    }
}

// The submit thread has no use for the backing file, so it runs its passes before one is open.
int mrf_submit_thread(void *data)
{
    return run_session_thread(data, "%s_submit/%d.%d", &cow_session::mrf_thread, has_work_or_stop,
                              false, submit_work);
}

// The copy thread's pass.

static int statfs(struct file *file, struct kstatfs *st)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
    // From 2.6.18 vfs_statfs takes the dentry; earlier kernels take the superblock.
    return vfs_statfs(file->f_dentry, st);
#else
    return vfs_statfs(file->f_dentry->d_inode->i_sb, st);
#endif
}

// A failed query says nothing about the space left; the writes themselves then report a full
// filesystem.
static void check_free_space(struct cow_session *cs)
{
    struct kstatfs st;
    if (statfs(cs->cow_file, &st) != 0)
        return;
    // f_bavail counts blocks free to unprivileged users and is compared with cs->bfree without
    // conversion. Falling below that floor fails the session.
    if ((u64)st.f_bavail < cs->bfree) {
        printk("<3>%s: ERROR: user specified quota reached, tarnwick session vzt%d ending.\n",
               VZT_NAME, cs->clone_id);
        invalidate_session(cs, "USER QUOTA REACHED");
    }
}

// Writes one page of a chunk copy, or only frees it once the session is stopping or failed.
static void write_copy_page(struct cow_session *cs, struct bio_vec *bv, loff_t pos)
{
    // The backing file is written only while the session is valid. Either way the page is freed
    // and its slot set to NULL, so free_copy_read does not free it a second time.
    struct debug_info *d = cs->debug_info;
    if (is_valid_session(cs)) {
        // file_lock serializes backing-file I/O between this thread and the virtual thread's
        // io_on_chunk. The debug fields record who holds what for ioctl_list_locks.
        down(&cs->file_lock);
        d->cow_write_thread_has_file_lock = d->cow_write_thread_working;
        ssize_t done = bvec_to_file_f_op(1, cs->cow_file, bv, pos);
        up(&cs->file_lock);
        d->cow_write_thread_has_file_lock = ~0ULL;
        // A short write fails the whole session. The remaining pages of the batch are then only
        // freed, because is_valid_session turns false.
        if (done < (ssize_t)bv->bv_len) {
            printk("<3>%s: ERROR: error while doing IO on file: wanted %u, got %u\n", VZT_NAME,
                   bv->bv_len, (unsigned)done);
            invalidate_session(cs, "COPY IO ERROR");
        } else {
            cond_resched();
        }
    }
    __free_pages(bv->bv_page, 0);
    bv->bv_page = NULL;
}

static void free_copy_read(struct file_copy *fc);

// Holds the chunk's vert_lock while all of its reads are written, so the virtual path sees either
// the whole copy in memory or processed raised. Each read's pages go to consecutive positions from
// file_start: with file_start 1,048,576 and three 4096-byte pages, the writes land at 1,048,576,
// 1,052,672 and 1,056,768.
static void write_copied_chunk(struct cow_session *cs, struct if_chunk *ic)
{
    struct debug_info *d = cs->debug_info;
    d->cow_write_thread_working = ic->chunk;
    // The virtual path's serve_from_memory takes this same lock before it reads processed and the
    // pages.
    down(&ic->vert_lock);
    d->cow_write_thread_has_virt_lock = ic->chunk;

    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list)
    {
        loff_t pos = fc->file_start;
        for (int i = 0; i < fc->bio->bi_vcnt; i++) {
            struct bio_vec *bv = &fc->bio->bi_io_vec[i];
            write_copy_page(cs, bv, pos);
            pos += bv->bv_len;
        }
        free_copy_read(fc);
    }

    // processed is raised while the lock is still held. From then on, serve_from_memory sends
    // requests for this chunk to the backing file instead of the freed pages.
    list_del(&ic->submit_list);
    atomic_inc(&ic->processed);
    up(&ic->vert_lock);
    d->cow_write_thread_has_virt_lock = ~0ULL;
    d->cow_write_thread_working = ~0ULL;
    // put_and_dec_if here pairs with the atomic_inc of ic->count that copy_chunk performs just
    // before queuing the chunk.
    ic->real_thread_free++;
    put_and_dec_if(cs, ic);
}

static void copy_work(struct cow_session *cs)
{
    // The free-space check runs before the batch is written, so once the floor is crossed the
    // session is failed and this pass only frees the copies.
    if (READ_ONCE(cs->cow_file))
        check_free_space(cs);
    LIST_HEAD(work);
    take_thread_work(cs->real_thread, &work);
    struct if_chunk *ic, *next;
    list_for_each_entry_safe(ic, next, &work, submit_list) write_copied_chunk(cs, ic);
}

int cow_write_thread(void *data)
{
    return run_session_thread(data, "%s_copy/%d.%d", &cow_session::real_thread, has_batch_or_stop,
                              true, copy_work);
}

// The virtual thread: moves data between the backing file and virtual-device requests.

static void virtual_item(struct cow_session *cs, struct file_copy *fc)
{
    // Runs the transfer only while the session is valid. A transfer that fails invalidates the
    // session, so the second test then ends the request with EIO.
    cs->debug_info->cow_virtual_thread_working = fc->cc->old_chunk;
    if (is_valid_session(cs))
        io_on_chunk(cs, fc);
    // The saved fields are freed, not restored: this path never changed the request.
    put_saved_info(fc->saved_info);
    if (is_valid_session(cs)) {
        bio_endIO(fc->bio, 0);
    } else {
        set_bit(BIO_EOF, &fc->bio->bi_flags);
        bio_endIO(fc->bio, -EIO);
    }
    // The record leaves the thread's work list and is freed. The request itself belongs to its
    // sender and is only ended here.
    list_del(&fc->list);
    put_file_copy(fc);
}

static void virtual_work(struct cow_session *cs)
{
    // Takes every queued item in one step, then serves them in queue order.
    LIST_HEAD(work);
    take_thread_work(cs->virt_thread, &work);
    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &work, list) virtual_item(cs, fc);
}

// The virtual thread waits for the backing file like the copy thread, but wakes for any queued
// item.
int virt_file_io_thread(void *data)
{
    return run_session_thread(data, "%s_virtual/%d.%d", &cow_session::virt_thread,
                              has_work_or_stop, true, virtual_work);
}

// Transfers between virtual-device requests and a chunk's image: its copy in memory while the
// chunk is in flight, its slot in the backing file once written. Positions count bytes from the
// start of the partition.

u64 calc_bio_disk_pos(struct cow_session *, struct cow_chunk *, struct bio *bio)
{
    // The virtual device's sectors count from the start of the partition; for example sector 10 is
    // byte 5120.
    return bio->bi_sector << 9;
}

// The offset within the chunk is carried over into the chunk's slot, and positions before the
// chunk's start are taken as offset 0. With a 65,536-byte chunk, old chunk 3, new chunk 7 and a
// request at byte 200,704, the offset is 4096 and the file position is 462,848.
u64 calc_bio_file_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio)
{
    u64 chunk_start = cc->old_chunk * cs->chunk_size;
    u64 p = calc_bio_disk_pos(cs, cc, bio);
    u64 offset = p > chunk_start ? p - chunk_start : 0;
    return cc->new_chunk * cs->chunk_size + offset;
}

// Copies the overlap of two byte ranges, one in a request page and one in a copy page, and returns
// its length. rw 1 copies request to copy, anything else copies copy to request. For a request at
// 8192 and a copy page at 10,240, both 4096 bytes long, bio_off is 2048, if_off is 0 and 2048
// bytes move.
unsigned bvec_to_if_bvec(struct bio_vec *bio_bvec, u64 bio_bvec_disk_pos, struct bio_vec *if_bvec,
                         u64 if_bvec_disk_pos, int rw)
{
    u64 p = bio_bvec_disk_pos, q = if_bvec_disk_pos;
    unsigned bio_off = p < q ? (unsigned)(q - p) : 0;
    unsigned if_off = q < p ? (unsigned)(p - q) : 0;
    unsigned to_copy = min_t(unsigned, if_bvec->bv_len - if_off, bio_bvec->bv_len - bio_off);
    // Two different atomic map slots let both pages be mapped at once. Nothing between map and
    // unmap may sleep.
    char *req = (char *)kmap_atomic(bio_bvec->bv_page, KM_USER0);
    char *copy = (char *)kmap_atomic(if_bvec->bv_page, KM_USER1);
    char *req_at = req + bio_bvec->bv_offset + bio_off;
    char *copy_at = copy + if_bvec->bv_offset + if_off;
    if (rw == 1)
        memmove(copy_at, req_at, to_copy);
    else
        memmove(req_at, copy_at, to_copy);
    kunmap_atomic(req, KM_USER0);
    kunmap_atomic(copy, KM_USER1);
    return to_copy;
}

// Walks every page of every read of the in-flight copy, tracking each page's disk position in q.
// Only pages whose half-open range overlaps the request page's range take part.
unsigned bvec_to_if_chunk(struct cow_session *, struct if_chunk *ic, struct bio_vec *bio_bvec,
                          u64 bio_bvec_disk_pos, int rw)
{
    unsigned n = 0;
    u64 p = bio_bvec_disk_pos, lc = bio_bvec->bv_len;
    struct file_copy *fc;
    list_for_each_entry(fc, &ic->fc_list_head, fc_list)
    {
        u64 q = fc->disk_start;
        for (int i = 0; i < fc->bio->bi_vcnt; i++) {
            struct bio_vec *bv = &fc->bio->bi_io_vec[i];
            u64 li = bv->bv_len;
            if (p < q + li && q < p + lc)
                n += bvec_to_if_bvec(bio_bvec, p, bv, q, rw);
            q += li;
        }
    }
    return n;
}

// The request's pages lie back to back from bi_sector × 512. The result is the total number of
// bytes moved across all of them.
unsigned io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *,
                        struct bio *bio, int rw)
{
    u64 p = bio->bi_sector << 9;
    unsigned n = 0;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        n += bvec_to_if_chunk(cs, ic, &bio->bi_io_vec[i], p, rw);
        p += bio->bi_io_vec[i].bv_len;
    }
    return n;
}

// Writes to the backing file go through its page cache, and this throttles the virtual thread
// against writeback, one page at a time.
static void throttle_backing_file(struct cow_session *cs)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
    balance_dirty_pages_ratelimited_nr(cs->cow_file->f_mapping, 1);
#else
    balance_dirty_pages_ratelimited(cs->cow_file->f_mapping);
#endif
}

// Moves the part of each request page that lies inside the chunk's range to or from the chunk's
// backing-file slot, under file_lock. Pages outside the chunk are skipped. With a 65,536-byte
// chunk, old chunk 2 starts at 131,072, and a page at 135,168 goes to new × 65,536 + 4096. The
// first short transfer fails the session and ends the pass.
void io_on_chunk(struct cow_session *cs, struct file_copy *fc)
{
    struct bio *bio = fc->bio;
    struct cow_chunk *cc = fc->cc;
    // Write is taken as the low bits equal to 1, the same test the other paths use.
    int rw = (bio->bi_rw & 3) == 1 ? 1 : 0;
    u64 p = calc_bio_disk_pos(cs, cc, bio);
    u64 s = cc->old_chunk * cs->chunk_size;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        u64 len = bv->bv_len;
        if (s <= p && p < s + cs->chunk_size) {
            unsigned to_copy = (unsigned)min_t(u64, len, s + cs->chunk_size - p);
            loff_t file_pos = cc->new_chunk * cs->chunk_size + (p - s);
            // kmap, not kmap_atomic, because the file transfer can sleep.
            char *buf = (char *)kmap(bv->bv_page) + bv->bv_offset;
            down(&cs->file_lock);
            cs->debug_info->cow_virtual_thread_has_file_lock = cc->old_chunk;
            ssize_t done = buf_to_file_f_op(rw, cs->cow_file, buf, file_pos, to_copy);
            up(&cs->file_lock);
            cs->debug_info->cow_virtual_thread_has_file_lock = ~0ULL;
            kunmap(bv->bv_page);
            if (rw)
                throttle_backing_file(cs);
            cond_resched();
            if (done < (ssize_t)to_copy) {
                printk("<3>%s: ERROR: error while doing IO on file: wanted %u, got %u\n", VZT_NAME,
                       to_copy, (unsigned)done);
                invalidate_session(cs, "VIRT IO ERROR");
                return;
            }
        }
        p += len;
    }
}

// The chunk copy: reads a chunk's old contents into memory, gives it the next backing-file slot
// and hands the in-memory copy to the copy thread.

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
void cow_bio_endIO(struct bio *bio, int)
{
    // Wakes copy_chunk, which waits on the read's event.
    complete(&((struct file_copy *)bio->bi_private)->event);
}
#else
// Before 2.6.24 the callback can run for partial completions; only the final one, with nothing
// left, completes the event.
int cow_bio_endIO(struct bio *bio, unsigned int, int)
{
    if (bio->bi_size == 0)
        complete(&((struct file_copy *)bio->bi_private)->event);
    return 0;
}
#endif

// Copies one whole page; both pages are mapped at once through separate atomic slots.
static void copy_page_contents(struct page *to, struct page *from)
{
    char *dst = (char *)kmap_atomic(to, KM_USER0);
    char *src = (char *)kmap_atomic(from, KM_USER1);
    memcpy(dst, src, PAGE_SIZE);
    kunmap_atomic(dst, KM_USER0);
    kunmap_atomic(src, KM_USER1);
}

// The tree maps a sector to a page copied by an earlier read in the same pass, and each page is
// taken as 8 sectors: page 2 of a read at sector 1000 is looked up at 1016. If any page is missing
// the read goes to the disk; pages already filled are then overwritten by that read.
int read_from_page_cache(struct rb_root *rb, struct bio *bio)
{
    if (!rb)
        return 0;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        struct page *cached = rb_search(rb, bio->bi_sector + 8 * (u64)i);
        if (!cached)
            return 0;
        copy_page_contents(bio->bi_io_vec[i].bv_page, cached);
    }
    return 1;
}

// Called once the read has completed: bi_sector has moved on, so the read's first sector comes
// from the position it was sent for.
void cache_pages(struct cow_session *cs, struct rb_root *rb, struct file_copy *fc)
{
    // Each completed read's pages are copied into the tree, so another session copying the same
    // sectors in the same origin pass reads memory instead of the disk. An allocation failure just
    // ends the caching.
    if (!rb)
        return;
    struct bio *bio = fc->bio;
    // Recomputes the sector that new_copy_read put in bi_sector.
    sector_t first = (fc->disk_start >> 9) + cs->part.start_sect;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        struct rb_cache *node = alloc_rb_cache();
        if (!node) {
            printk("<3>%s: ERROR: Could not allocate rb page cache for chunk cache.\n", VZT_NAME);
            return;
        }
        node->p = alloc_high_page();
        if (!node->p) {
            printk("<3>%s: ERROR: Could not allocate rb page for chunk cache.\n", VZT_NAME);
            put_rb_cache(node);
            return;
        }
        copy_page_contents(node->p, bio->bi_io_vec[i].bv_page);
        node->n = first + 8 * (u64)i;
        rb_insert(rb, node);
    }
}

// Counts the copy's sectors as paged-in reads in the VM statistics; the interface differs between
// kernel versions.
static void count_page_in(struct bio *bio)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
    count_vm_events(PGPGIN, bio->bi_size >> 9);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
    mod_page_state_offset(offsetof(struct page_state, pgpgin), bio->bi_size >> 9);
#else
    __mod_page_state(offsetof(struct page_state, pgpgin), bio->bi_size >> 9);
#endif
}

// From 2.6.17 bio_add_pc_page checks the queue's limits. Both calls return the bytes added, which
// is less than len once the bio is full.
static int add_copy_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned len)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
    return bio_add_pc_page(q, bio, page, len, 0);
#else
    (void)q;
    return bio_add_page(bio, page, len, 0);
#endif
}

// Frees one read of a chunk copy: the pages still in it, its bio and its record.
static void free_copy_read(struct file_copy *fc)
{
    // Frees any pages still in the read; pages that write_copy_page already freed are NULL and
    // skipped. It also unlinks the read from the chunk and frees its record.
    for (int i = 0; i < fc->bio->bi_vcnt; i++)
        if (fc->bio->bi_io_vec[i].bv_page)
            __free_pages(fc->bio->bi_io_vec[i].bv_page, 0);
    bio_put(fc->bio);
    list_del(&fc->fc_list);
    put_file_copy(fc);
}

// Frees the reads of a copy that is given up.
static void release_copy_reads(struct if_chunk *ic)
{
    // Used when a copy fails; frees every read on the chunk's list.
    struct file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) free_copy_read(fc);
}

// Starts a read at offset bytes into the chunk and appends it to the chunk's list, so the reads
// cover the chunk in order. With a 65,536-byte chunk, old chunk 5, offset 8192 and a partition
// starting at sector 63, disk_start is 335,872 and the sector is 719.
static struct file_copy *new_copy_read(struct cow_session *cs, struct if_chunk *ic,
                                       struct block_device *bdev, struct cow_chunk *cc,
                                       u64 offset)
{
    struct bio *bio = alloc_bio(BIO_MAX_PAGES);
    if (!bio)
        return NULL;
    struct file_copy *fc = alloc_file_copy();
    if (!fc) {
        bio_put(bio);
        return NULL;
    }
    fc->rb_cache = 0;
    init_completion(&fc->event);
    fc->bio = bio;
    fc->file_start = cc->new_chunk * cs->chunk_size + offset;
    fc->disk_start = cc->old_chunk * cs->chunk_size + offset;
    fc->size = 0;
    fc->cc = NULL;
    fc->saved_info = NULL;
    bio->bi_bdev = bdev;
    bio->bi_rw = READ;
    bio->bi_end_io = cow_bio_endIO;
    bio->bi_private = fc;
    bio->bi_sector = (fc->disk_start >> 9) + cs->part.start_sect;
    list_add_tail(&fc->fc_list, &ic->fc_list_head);
    return fc;
}

// How many bytes of the chunk lie on the partition: the last chunk of a partition whose size is
// not a whole number of chunks is read only up to the partition's end, which may be the disk's.
static u64 chunk_bytes_on_partition(struct cow_session *cs, u64 chunk)
{
    // For a partition of 1000 sectors (512,000 bytes) and 65,536-byte chunks, chunk 7 starts at
    // 458,752, so 53,248 bytes are read.
    u64 part_bytes = cs->part.nr_sects << 9;
    u64 start = chunk * cs->chunk_size;
    return start + cs->chunk_size <= part_bytes ? cs->chunk_size : part_bytes - start;
}

// Builds the reads of one chunk, each as large as the disk's queue takes; false when memory ran
// out.
static bool build_copy_reads(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             struct request_queue *q, struct cow_chunk *cc)
{
    // A page that a full bio refused is kept and tried on a new read starting at len_submitted.
    // The result is true only if the whole length was placed; reads built before a failure stay on
    // the chunk's list for the caller to release. For example, a queue that takes 32 KiB per bio
    // splits a 65,536-byte chunk into two reads of 8 pages.
    u64 copy_len = chunk_bytes_on_partition(cs, cc->old_chunk);
    u64 len_submitted = 0;
    struct file_copy *read = NULL;
    struct page *page = NULL;
    while (len_submitted < copy_len) {
        if (!read && !(read = new_copy_read(cs, ic, bdev, cc, len_submitted)))
            break;
        if (!page && !(page = alloc_one_page()))
            break;
        unsigned len = (unsigned)min_t(u64, PAGE_SIZE, copy_len - len_submitted);
        int added = add_copy_page(q, read->bio, page, len);
        // size follows bi_size after every attempt, whether or not the page was taken.
        read->size = read->bio->bi_size;
        if (added == (int)len) {
            len_submitted += added;
            page = NULL;
        } else if (read->bio->bi_vcnt == 0) {
            break; // a queue that takes not even one page
        } else {
            read = NULL;
        }
    }
    if (page)
        __free_pages(page, 0);
    return len_submitted == copy_len;
}

// A read that completed with an error holds no old contents.
static bool read_failed(struct bio *bio) { return !test_bit(BIO_UPTODATE, &bio->bi_flags); }

// Copies the chunk's old contents into memory and, on success, queues the copy for the copy thread
// and returns its map entry. An invalid session returns NULL without any message. Every other
// failure invalidates the session with a reason, frees the reads and the unfinished entry, and
// returns NULL.
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned *copied)
{
    if (not_valid_session(cs))
        return NULL;
    // The default reason covers every failure except a read error.
    const char *reason = "OUT OF MEMEORY";
    // Without the origin's queue nothing can be read, so the copy fails as if memory had run out.
    struct request_queue *q = bdev && bdev->bd_disk ? bdev->bd_disk->queue : NULL;
    struct cow_chunk *cc = q ? alloc_cow_chunk() : NULL;
    if (!cc)
        goto failed;
    cc->old_chunk = ic->chunk;
    // set_chunk_pos assigns the chunk's slot in the backing file. Every read built next derives
    // file_start from it.
    set_chunk_pos(cs, cc);

    if (!build_copy_reads(cs, ic, bdev, q, cc))
        goto failed;

    {
        // All reads go out before the first wait. One the submit thread cannot take ends the
        // sending; the reads before it are still waited for.
        struct file_copy *fc, *unsent = NULL;
        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
            // A read found entirely in the pass's page tree is marked and never sent.
            fc->rb_cache = read_from_page_cache(rb, fc->bio);
            if (fc->rb_cache)
                continue;
            count_page_in(fc->bio);
            // Submission goes through submitMRF with the saved make_request function, so the
            // copy's reads bypass this driver's own hook.
            if (submitMRF(cs, q, savedMRF, fc->bio)) {
                unsent = fc;
                break;
            }
        }
        bool all_sent = unsent == NULL;
        bool read_error = false;
        // Only reads that were sent are waited for. The walk stops at the unsent one, since it and
        // the reads after it would never complete.
        list_for_each_entry(fc, &ic->fc_list_head, fc_list)
        {
            if (fc == unsent)
                break;
            if (fc->rb_cache)
                continue;
            wait_for_completion(&fc->event);
            if (read_failed(fc->bio))
                read_error = true;
            else
                cache_pages(cs, rb, fc);
        }
        if (!all_sent)
            goto failed;
        if (read_error) {
            reason = "COPY IO ERROR";
            goto failed;
        }
    }

    // On the virtual write path the caller's write is merged into the copy before it is queued, so
    // the written-out copy already includes it.
    if (merge_bio)
        *copied += io_on_if_chunk(cs, ic, cc, merge_bio, 1);
    // One more count on the entry for the queued copy; write_copied_chunk drops it after writing.
    atomic_inc(&ic->count);
    submit_ic_file_write(ic, cs);
    return cc;

failed:
    printk("<3>%s: ERROR: could not copy chunk %llu.\n", VZT_NAME, (unsigned long long)ic->chunk);
    invalidate_session(cs, reason);
    release_copy_reads(ic);
    kfree(cc);
    return NULL;
}

// The origin request path.

int is_cow_file(struct cow_session *cs, struct bio *bio)
{
    // A request whose first page belongs to the backing file's page cache is I/O on the backing
    // file itself. When that file lies on a tracked device, copying for it would feed the copy's
    // own writes back into the copy. Swap-cache pages report swapper_space and are not matched.
    if (!bio || !bio->bi_io_vec || !bio->bi_io_vec[0].bv_page)
        return 0;
    struct address_space *mapping = page_mapping(bio->bi_io_vec[0].bv_page);
    if (!mapping || mapping == &swapper_space)
        return 0;
    struct file *file = cs->cow_file;
    if (!file || !file->f_mapping || !file->f_mapping->host)
        return 0;
    return mapping->host == file->f_mapping->host;
}

// Looks up the chunk's map entry under chunk_lock with interrupts saved, the same lock
// add_copied_chunk takes.
static struct cow_chunk *find_copied_chunk(struct cow_session *cs, u64 chunk)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    struct cow_chunk *cc = get_cow_chunk(&cs->chunk_table, chunk);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    return cc;
}

// If a virtual-device read hold exists for the chunk, the write counts itself on it, and wait_pass
// later waits for the hold to end. With no hold the result is NULL and the write does not wait.
static struct rb_wl *register_writer_on_hold(struct cow_session *cs, u64 chunk)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    struct rb_wl *rbwl = rb_serach_wl(&cs->write_locks, chunk);
    if (rbwl)
        rbwl->writes++;
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    return rbwl;
}

// Logs the request's start sector and size, then fails the session.
static void affected_chunks_failed(struct cow_session *cs, struct bio *bio)
{
    printk("<3>%s: ERROR: could not create affected chunks list for sector %llu + %d.", VZT_NAME,
           (unsigned long long)bio->bi_sector, (int)bio->bi_size);
    invalidate_session(cs, "OUT OF MEMEORY");
}

// Only a write to a chunk that is neither in flight nor copied creates an entry. A read joins only
// entries already in flight, so copy_pass makes it wait for the copy. Entries are appended to the
// caller's list across sessions, and the result counts those made; after an allocation failure the
// session is invalidated and the partial count is returned.
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head)
{
    if (not_valid_session(cs) || bio->bi_size == 0)
        return 0;
    bool write = (bio->bi_rw & 3) == 1;
    u64 first_sector = bio->bi_sector - cs->part.start_sect;
    u64 last_sector = first_sector + bio->bi_size / 512 - 1;
    // Sectors past the partition's end belong to no image of this session: copying them would
    // take slots for another partition's data, or read past the disk's end.
    if (last_sector >= cs->part.nr_sects)
        last_sector = cs->part.nr_sects - 1;
    u64 first_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, first_sector);
    // Sectors are relative to the partition here. With nr_sects 1000, a 16-sector write at
    // relative sector 990 ends at 1005, which the clamp lowers to 999.
    u64 last_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, last_sector);
    int made = 0;

    for (u64 chunk = first_chunk; chunk <= last_chunk; chunk++) {
        // In flight first, then the map: an entry leaves the in-flight table only after its
        // chunk's map entry is in, so a chunk found in neither has never been copied.
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        struct cow_chunk *cc = find_copied_chunk(cs, chunk);
        bool new_ic = false;
        if (!ic) {
            if (cc || !write)
                continue;
            ic = alloc_if_chunk(chunk);
            if (!ic) {
                affected_chunks_failed(cs, bio);
                return made;
            }
            // 1 marks an entry created by the origin path; prep_chunk_list marks its own with 2.
            ic->created = 1;
            add_and_inc_if(cs, ic);
            new_ic = true;
        }
        struct chunk_list *cl = alloc_chunk_list();
        if (!cl) {
            if (new_ic) {
                // Nobody else can have found it: the caller's session_work_lock is held.
                up(&ic->real_lock);
                up(&ic->vert_lock);
            }
            put_and_dec_if(cs, ic);
            affected_chunks_failed(cs, bio);
            return made;
        }
        cl->chunk = chunk;
        cl->cs = cs;
        cl->cc = cc;
        cl->ic = ic;
        cl->new_ic = new_ic ? 1 : 0;
        cl->bio = NULL;
        // Only writes register on a read hold; reads of the origin never wait for virtual reads.
        cl->rbwl = write ? register_writer_on_hold(cs, chunk) : NULL;
        list_add_tail(&cl->list, chunk_list_head);
        made++;
    }
    return made;
}

// Publishes the map entry under chunk_lock. Once it is in, lookups find the chunk copied.
static void add_copied_chunk(struct cow_session *cs, struct cow_chunk *cc)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    add_cow_chunk(&cs->chunk_table, cc);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
}

// For entries this request created, the chunk is copied and its map entry published before both
// locks are released, so anyone waiting on those locks then finds the map entry. For entries
// created elsewhere, taking and releasing real_lock waits for that copy to finish before the
// origin request goes on. The pass's page tree is freed at the end.
static void copy_pass(struct list_head *items, struct block_device *bdev, make_request_fn *savedMRF,
                      struct rb_root *page_tree)
{
    struct chunk_list *cl;
    list_for_each_entry(cl, items, list)
    {
        struct if_chunk *ic = cl->ic;
        if (cl->new_ic) {
            struct cow_chunk *cc = copy_chunk(cl->cs, ic, bdev, savedMRF, page_tree, NULL, NULL);
            if (cc)
                add_copied_chunk(cl->cs, cc);
            up(&ic->real_lock);
            up(&ic->vert_lock);
            ic->real_free = 1;
        } else {
            down(&ic->real_lock);
            up(&ic->real_lock);
        }
        put_and_dec_if(cl->cs, ic);
    }
    rb_free_node_and_page(page_tree);
}

// Waits for the hold's last virtual read to end, then drops this write's count. Whoever leaves
// both counts at zero frees the record: here, or in release_read_hold if no writer still holds it.
static void release_writer_on_hold(struct cow_session *cs, struct rb_wl *rbwl)
{
    // done is completed with complete_all, so every writer waiting on the same hold is released,
    // and any writer arriving later passes at once.
    wait_for_completion(&rbwl->done);
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    rbwl->writes--;
    bool unused = rbwl->reads == 0 && rbwl->writes == 0;
    if (unused && rbwl->intree) {
        rb_erase(&rbwl->node, &cs->write_locks);
        rbwl->intree = 0;
    }
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    if (unused)
        put_rbwl(rbwl);
}

// Runs after the copies and the change record, just before the request is passed on. Each list
// record is freed here, after its write hold, if any, has been released.
static void wait_pass(struct list_head *items)
{
    struct chunk_list *cl, *next;
    list_for_each_entry_safe(cl, next, items, list)
    {
        if (cl->rbwl)
            release_writer_on_hold(cl->cs, cl->rbwl);
        list_del(&cl->list);
        put_chunk_list(cl);
    }
}

// Filesystem allocation awareness: a write that touches only blocks the filesystem has not
// allocated needs no copy. Metadata is read from the device below the hook, through the
// session's submit thread, and cached for the session's life.

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
void cow_endIO(struct bio *bio, int) { complete((struct completion *)bio->bi_private); }
#else
// Completes the caller's completion only once the whole read is done, as before 2.6.24 the
// callback may run early.
int cow_endIO(struct bio *bio, unsigned int, int)
{
    if (bio->bi_size == 0)
        complete((struct completion *)bio->bi_private);
    return 0;
}
#endif

// Divides a 64-bit value by the low 32 bits of y in two 32-bit steps, avoiding a full 64-bit
// division. For x = 2^32 + 10 and y = 4: high is 0 with remainder 1, and low is (2^32 + 10) / 4 =
// 1,073,741,826, the result.
u64 div(u64 x, u64 y)
{
    u32 d = (u32)y;
    u64 high = (x >> 32) / d;
    u64 rem = (x >> 32) % d;
    u64 low = ((rem << 32) | (u32)x) / d;
    return (high << 32) | low;
}

// Bit nr of a bitmap read as 32-bit words: bit 37 is bit 5 of word 1.
int isSet(const u32 *addr, u32 nr) { return (addr[nr / 32] >> (nr % 32)) & 1; }

// True for 0, 1 and powers of b: 27 with 3 divides down to 1, while 12 with 3 reaches 4, which 3
// does not divide.
int test_root(u32 a, u32 b)
{
    if (a == 0 || a == 1)
        return 1;
    while (a != 1) {
        if (a % b)
            return 0;
        a /= b;
    }
    return 1;
}

// Without sparse_super every group keeps a super block backup; with it only groups 0 and 1 and the
// powers of 3, 5 and 7 do.
int ext_bg_has_super(struct ext2_super_block *sb, u32 group_blk)
{
    if (!(sb->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return 1;
    return test_root(group_blk, 3) || test_root(group_blk, 5) || test_root(group_blk, 7);
}

static u32 ext_block_size(struct ext2_super_block *sb) { return 1024u << sb->s_log_block_size; }

// Without meta_bg, or for descriptor blocks before s_first_meta_bg, the descriptor blocks follow
// the super block: with 4 KiB blocks and first data block 0, descriptor block 0 is block 1. In a
// meta group each of its bs/32 groups shares one descriptor block, placed in the meta group's
// first group after any super block backup.
u32 ext_descriptor_loc(struct ext2_super_block *sb, u32 nr)
{
    if (!(sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) || nr < sb->s_first_meta_bg)
        return sb->s_first_data_block + 1 + nr;
    printk("<3>%s: ERROR: This ext code has not been test!\n", VZT_NAME);
    u32 g = nr * (ext_block_size(sb) / 32);
    return sb->s_first_data_block + g * sb->s_blocks_per_group + (ext_bg_has_super(sb, g) ? 1 : 0);
}

// GFP_NOIO, since this runs on the origin request path; one retry.
struct ext2_super_block *alloc_ext2_super_block(void)
{
    void *p = kmalloc(sizeof(struct ext2_super_block), GFP_NOIO);
    if (!p)
        p = kmalloc(sizeof(struct ext2_super_block), GFP_NOIO);
    return (struct ext2_super_block *)p;
}

void put_ext2_super_block(struct ext2_super_block *sb)
{
    if (sb)
        kfree(sb);
}

// Reads part of one page from the device through the submit thread and waits for it; false when
// the read could not be sent or ended in an error (its page then holds no metadata).
static bool read_metadata(struct cow_session *cs, struct request_queue *q, make_request_fn *savedMRF,
                          struct bio *bio, struct block_device *bdev, sector_t sector,
                          struct page *page, unsigned len, unsigned offset)
{
    // The completion lives on this stack, which works because the function waits for it whenever
    // the read was sent. The up-to-date flag tells whether the read succeeded.
    DECLARE_COMPLETION_ONSTACK(done);
    bio->bi_rw = READ;
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_end_io = cow_endIO;
    bio->bi_private = &done;
    if (bio_add_page(bio, page, len, offset) != (int)len)
        return false;
    if (submitMRF(cs, q, savedMRF, bio))
        return false;
    wait_for_completion(&done);
    return test_bit(BIO_UPTODATE, &bio->bi_flags);
}

// A copy no mounted filesystem of these kernels has, which a failed read may leave, is refused.
static bool plausible_ext_super(struct ext2_super_block *sb)
{
    // A log block size of 0 to 2 means 1 to 4 KiB blocks. A zero blocks_per_group would be a
    // divisor in ext_block_bit.
    return sb->s_log_block_size <= 2 && sb->s_blocks_per_group != 0;
}

// How one filesystem's super block is read: where it lies, how much of it is kept, and the
// messages of each failure.
struct super_read {
    // printk formats for a missing queue, and for failed page, bio and copy allocations; each
    // takes VZT_NAME.
    const char *no_queue, *no_page, *no_bio, *no_copy;
    // Allocates the buffer that receives the super block; it is freed with kfree on a failed read.
    void *(*alloc_copy)(void);
    // Number of bytes kept from the page, starting at the given offset.
    size_t size;
};

// Reads the 4 KiB page at the partition's 4 KiB block `four_k_block` and copies `size` bytes
// from `offset` of it into a new copy; NULL when anything fails, after that step's message (a
// failed read has none).
static void *read_super(struct cow_session *cs, struct bio *write, make_request_fn *savedMRF,
                        const struct super_read *how, sector_t four_k_block, size_t offset)
{
    // Reads through the queue of the disk being written, at sector start_sect + 8 × four_k_block:
    // block 16 is byte 65,536 of the partition. The page and bio are freed on every path, and the
    // copy survives only a successful read.
    struct request_queue *q = write->bi_bdev->bd_disk ? write->bi_bdev->bd_disk->queue : NULL;
    if (!q) {
        printk(how->no_queue, VZT_NAME);
        return NULL;
    }
    struct page *page = alloc_high_page();
    if (!page) {
        printk(how->no_page, VZT_NAME);
        return NULL;
    }
    struct bio *bio = alloc_bio(BIO_MAX_PAGES);
    if (!bio) {
        printk(how->no_bio, VZT_NAME);
        __free_pages(page, 0);
        return NULL;
    }
    void *copy = how->alloc_copy();
    if (!copy) {
        printk(how->no_copy, VZT_NAME);
        bio_put(bio);
        __free_pages(page, 0);
        return NULL;
    }
    bool read = read_metadata(cs, q, savedMRF, bio, write->bi_bdev,
                              cs->part.start_sect + four_k_block * 8, page, PAGE_SIZE, 0);
    if (read) {
        char *mapped = (char *)kmap_atomic(page, KM_USER0);
        memmove(copy, mapped + offset, how->size);
        kunmap_atomic(mapped, KM_USER0);
    }
    bio_put(bio);
    __free_pages(page, 0);
    if (!read) {
        kfree(copy);
        return NULL;
    }
    return copy;
}

// The ext super block is copied from EXT2_SUPER_OFFSET within the partition's first 4 KiB.
static const struct super_read ext_super_read = {
    "<3>%s: ERROR: Failed to get request queue while reading ext super block.\n",
    "<3>%s: ERROR: Failed to allocate page to read ext super block.\n",
    "<3>%s: ERROR: Failed to allocate bio to read ext super block.\n",
    "<3>%s: ERROR: Failed to allocate ext super block.\n",
    [] { return (void *)alloc_ext2_super_block(); },
    sizeof(struct ext2_super_block),
};

// Returns a kmalloc'd super block that the session keeps, or NULL when the read failed or the copy
// is implausible.
struct ext2_super_block *get_ext_super(struct cow_session *cs, struct bio *write,
                                       make_request_fn *savedMRF)
{
    struct ext2_super_block *sb = (struct ext2_super_block *)read_super(
        cs, write, savedMRF, &ext_super_read, 0, EXT2_SUPER_OFFSET);
    if (sb && !plausible_ext_super(sb)) {
        put_ext2_super_block(sb);
        return NULL;
    }
    return sb;
}

// Once cleared, is_fs_block_alloc treats every write as touching allocated blocks, so every write
// is copied.
static void disable_exclusion(struct cow_session *cs) { atomic_set(&cs->exclude_unallocated, 0); }

// Serves a filesystem block from two caches: block_tree by block number for blocks already read,
// and page_tree by page number so blocks sharing a page share one page. A missing block is read
// into its place in that page: with 1 KiB blocks, block 9 lands in page 2 at offset 1024. The
// returned page belongs to the trees, and the caller must not free it.
struct page *read_fs_block(struct fs_block_read *fbr)
{
    struct cow_session *cs = fbr->cs;
    struct page *page = rb_search(&cs->block_tree, fbr->block_num);
    if (page)
        return page;
    page = rb_search(&cs->page_tree, fbr->page_num);
    if (!page) {
        struct rb_cache *node = alloc_rb_cache();
        if (!node) {
            printk("<3>%s: ERROR: Could not allocate rb page cache on session: %d\n", VZT_NAME,
                   cs->clone_id);
            return NULL;
        }
        node->p = page = alloc_high_page();
        if (!page) {
            printk("<3>%s: ERROR: Could not allocate rb page on session: %d\n", VZT_NAME,
                   cs->clone_id);
            put_rb_cache(node);
            return NULL;
        }
        node->n = fbr->page_num;
        rb_insert(&cs->page_tree, node);
    }
    struct rb_cache *block = alloc_rb_cache();
    if (!block) {
        printk("<3>%s: ERROR: Could not allocate rb block cache on session: %d\n", VZT_NAME,
               cs->clone_id);
        return NULL;
    }
    struct request_queue *q = fbr->bdev->bd_disk ? fbr->bdev->bd_disk->queue : NULL;
    if (!q) {
        printk("<3>%s: ERROR: Failed to get request queue while reading block on session :%d.\n",
               VZT_NAME, cs->clone_id);
        disable_exclusion(cs);
        put_rb_cache(block);
        return NULL;
    }
    struct bio *bio = alloc_bio(BIO_MAX_PAGES);
    if (!bio) {
        printk("<3>%s: ERROR: Failed to allocate bio to read block on session: %d\n", VZT_NAME,
               cs->clone_id);
        disable_exclusion(cs);
        put_rb_cache(block);
        return NULL;
    }
    // Block 9 of 1 KiB blocks starts at partition sector 18.
    sector_t sector = cs->part.start_sect + ((u64)fbr->block_num * fbr->block_size) / 512;
    bool read = read_metadata(cs, q, fbr->savedMRF, bio, fbr->bdev, sector, page,
                              fbr->block_size, fbr->page_off);
    bio_put(bio);
    if (!read) {
        // Nothing trustworthy is in the block's slot: it is not cached.
        disable_exclusion(cs);
        put_rb_cache(block);
        return NULL;
    }
    block->n = fbr->block_num;
    block->p = page;
    rb_insert(&cs->block_tree, block);
    return page;
}

// One block's bit in its group's bitmap; -1 when a metadata block could not be read.
static int ext_block_bit(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF,
                         u32 b)
{
    // Finds the block's group and its bit, reads the group's descriptor block, takes the group's
    // 32-byte descriptor from it, then reads that group's bitmap block. With 4 KiB blocks, first
    // data block 0 and 32,768 blocks per group, block 100,000 is in group 3 at bit 1696, and its
    // descriptor is at offset 96 of block 1.
    struct ext2_super_block *sb = cs->ext_sb;
    u32 bs = ext_block_size(sb);
    u32 blocks_per_page = PAGE_SIZE / bs;
    // The boot block in front of group 0 belongs to no group: keep whatever is written there.
    if (b < sb->s_first_data_block)
        return 1;
    u32 r = b - sb->s_first_data_block;
    u32 start_group = r / sb->s_blocks_per_group;
    u32 bit = r % sb->s_blocks_per_group;
    u32 descs_per_block = bs / 32;
    u32 descrp_block_loc = ext_descriptor_loc(sb, start_group / descs_per_block);

    struct fs_block_read fbr = {cs, bio->bi_bdev, savedMRF, descrp_block_loc, bs,
                                descrp_block_loc / blocks_per_page,
                                (descrp_block_loc % blocks_per_page) * bs};
    struct page *page = read_fs_block(&fbr);
    if (!page) {
        printk("<3>%s: ERROR: Could not read block group block for block: %lu on session %d\n",
               VZT_NAME, (unsigned long)descrp_block_loc, cs->clone_id);
        return -1;
    }
    struct ext2_group_desc desc;
    char *mapped = (char *)kmap_atomic(page, KM_USER0);
    memmove(&desc, mapped + fbr.page_off + (start_group % descs_per_block) * 32, sizeof(desc));
    kunmap_atomic(mapped, KM_USER0);

    u32 bitmap_loc = desc.bg_block_bitmap;
    fbr.block_num = bitmap_loc;
    fbr.page_num = bitmap_loc / blocks_per_page;
    fbr.page_off = (bitmap_loc % blocks_per_page) * bs;
    page = read_fs_block(&fbr);
    if (!page) {
        printk("<3>%s: ERROR: Could not read bitmap block for block: %lu on session %d\n",
               VZT_NAME, (unsigned long)bitmap_loc, cs->clone_id);
        return -1;
    }
    mapped = (char *)kmap_atomic(page, KM_USER0);
    int set = isSet((const u32 *)(mapped + fbr.page_off), bit);
    kunmap_atomic(mapped, KM_USER0);
    return set;
}

// The super block is read once, at the session's first write, and kept. The result counts the
// allocated blocks the write touches, so 0 means every one is unallocated and no copy is needed. A
// write of 8192 bytes at relative sector 16 with 4 KiB blocks covers blocks 2 and 3.
int is_ext_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (!cs->ext_sb) {
        cs->ext_sb = get_ext_super(cs, bio, savedMRF);
        if (!cs->ext_sb) {
            printk("<3>%s: ERROR: Could not get ext super block, disabling unallocated excludes.",
                   VZT_NAME);
            disable_exclusion(cs);
            return 1;
        }
    }
    if (bio->bi_size == 0)
        return 0;
    u32 bs = ext_block_size(cs->ext_sb);
    u64 off = (bio->bi_sector - cs->part.start_sect) * 512;
    u32 starting_block = (u32)div(off, bs);
    u32 ending_block = (u32)div(off + bio->bi_size - 1, bs);
    int is_alloc = 0;
    for (u64 b = starting_block; b <= ending_block; b++) {
        int bit = ext_block_bit(cs, bio, savedMRF, (u32)b);
        if (bit < 0) {
            disable_exclusion(cs);
            return is_alloc + 1;
        }
        is_alloc += bit;
    }
    return is_alloc;
}

// reiserfs: the super block at 64 KiB or 8 KiB, and the block bitmaps. Every block a write
// touches counts, allocated or not, so every write is copied; the bitmaps are still read.

static int has_magic(struct reiserfs_super_block *rs, const char *magic)
{
    // Compares only strlen(magic) bytes, so the stored field may continue past the magic.
    return strncmp(rs->s_v1.s_magic, magic, strlen(magic)) == 0;
}

int isReiserfs35MagicString(struct reiserfs_super_block *rs) { return has_magic(rs, REISERFS_35_MAGIC); }
int isReiserfs36MagicString(struct reiserfs_super_block *rs) { return has_magic(rs, REISERFS_36_MAGIC); }
int isReiserfsJrMagicString(struct reiserfs_super_block *rs) { return has_magic(rs, REISERFS_JR_MAGIC); }

// Any of the three magic strings accepts the super block.
int is_any_reiserfs_magic_string(struct reiserfs_super_block *rs)
{
    return isReiserfs35MagicString(rs) || isReiserfs36MagicString(rs) ||
           isReiserfsJrMagicString(rs);
}

// GFP_NOIO with one retry, like the ext allocator.
struct reiserfs_super_block *alloc_reiser_super_block(void)
{
    void *p = kmalloc(sizeof(struct reiserfs_super_block), GFP_NOIO);
    if (!p)
        p = kmalloc(sizeof(struct reiserfs_super_block), GFP_NOIO);
    return (struct reiserfs_super_block *)p;
}

void put_reiser_super_block(struct reiserfs_super_block *rs)
{
    if (rs)
        kfree(rs);
}

// A block size no mounted reiserfs has, which a failed read may leave, is refused too.
static bool plausible_reiser_super(struct reiserfs_super_block *rs)
{
    // A power of two from 512 to 4096 also keeps PAGE_SIZE / bs non-zero for the bitmap arithmetic
    // that follows.
    u16 bs = rs->s_v1.s_blocksize;
    return is_any_reiserfs_magic_string(rs) && bs >= 512 && bs <= 4096 && (bs & (bs - 1)) == 0;
}

// The reiser copy is taken from the start of the block that was read.
static const struct super_read reiser_super_read = {
    "<3>%s: ERROR: Failed to get request queue while reading reiser super block.\n",
    "<3>%s: ERROR: Failed to allocate page to read reiser super block.\n",
    "<3>%s: ERROR: Failed to allocate bio to read reiser super block.\n",
    "<3>%s: ERROR: Failed to allocate reiser super block.\n",
    [] { return (void *)alloc_reiser_super_block(); },
    sizeof(struct reiserfs_super_block),
};

// reiser_sb_block records the block tried, even when that read failed, so after two failures it
// holds 2.
struct reiserfs_super_block *get_reiser_super_from_block(struct cow_session *cs, struct bio *write,
                                                         make_request_fn *savedMRF,
                                                         int four_k_block)
{
    struct reiserfs_super_block *rs = (struct reiserfs_super_block *)read_super(
        cs, write, savedMRF, &reiser_super_read, (sector_t)four_k_block, 0);
    if (rs && !plausible_reiser_super(rs)) {
        put_reiser_super_block(rs);
        rs = NULL;
    }
    cs->reiser_sb_block = four_k_block;
    return rs;
}

// 4 KiB block 16 is 64 KiB, tried first; block 2 is 8 KiB.
struct reiserfs_super_block *get_reiser_super(struct cow_session *cs, struct bio *write,
                                              make_request_fn *savedMRF)
{
    struct reiserfs_super_block *rs = get_reiser_super_from_block(cs, write, savedMRF, 16);
    return rs ? rs : get_reiser_super_from_block(cs, write, savedMRF, 2);
}

// With the super block at block 16, group 0's bitmap is block 17 and group g's is block g ×
// bits_per_bitmap; otherwise the bitmaps follow the super block. With 4 KiB blocks, block 40,000
// is in group 1, whose bitmap is block 32,768, at bit 7232. Each block adds its bit plus one.
int is_reiser_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (!cs->reiser_sb) {
        cs->reiser_sb = get_reiser_super(cs, bio, savedMRF);
        if (!cs->reiser_sb) {
            printk("<3>%s: ERROR: Could not get reiser super block, disabling unallocated "
                   "excludes.\n",
                   VZT_NAME);
            disable_exclusion(cs);
            return 1;
        }
    }
    if (bio->bi_size == 0)
        return 0;
    u32 bs = cs->reiser_sb->s_v1.s_blocksize;
    u32 blocks_per_page = PAGE_SIZE / bs;
    u32 bits_per_bitmap = bs * 8;
    u64 off = (bio->bi_sector - cs->part.start_sect) * 512;
    u32 starting_block = (u32)div(off, bs);
    u32 ending_block = (u32)div(off + bio->bi_size - 1, bs);
    int is_alloc = 0;
    for (u64 b = starting_block; b <= ending_block; b++) {
        u32 group = (u32)div(b, bits_per_bitmap);
        u32 loc = cs->reiser_sb_block == 16 ? (group ? group * bits_per_bitmap : 17)
                                            : cs->reiser_sb_block + 1 + group;
        struct fs_block_read fbr = {cs, bio->bi_bdev, savedMRF, loc, bs, loc / blocks_per_page,
                                    (loc % blocks_per_page) * bs};
        struct page *page = read_fs_block(&fbr);
        if (!page) {
            printk("<3>%s: ERROR: Could not read bitmap block for block: %lu on session %d\n",
                   VZT_NAME, (unsigned long)loc, cs->clone_id);
            disable_exclusion(cs);
            return is_alloc + 1;
        }
        char *mapped = (char *)kmap_atomic(page, KM_USER0);
        is_alloc += isSet((const u32 *)(mapped + fbr.page_off), (u32)(b % bits_per_bitmap)) + 1;
        kunmap_atomic(mapped, KM_USER0);
    }
    return is_alloc;
}

// Whether a write touches blocks the session's filesystem has allocated: non-zero when it does,
// or when it cannot be told.
int is_fs_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    // Filesystems other than ext and reiserfs are not inspected: every write to them counts as
    // allocated.
    if (atomic_read(&cs->exclude_unallocated) == 0)
        return 1;
    if (cs->fs_type == FS_TYPE_EXT)
        return is_ext_block_alloc(cs, bio, savedMRF);
    if (cs->fs_type == FS_TYPE_REISERFS)
        return is_reiser_block_alloc(cs, bio, savedMRF);
    return 1;
}

// The hook in front of the origin's make_request function. Sessions are found under
// session_list_lock, and chunk lists are built under session_work_lock for each session that needs
// them. Chunks are copied, the change is recorded, and holds are waited for; only then does the
// request go to the saved function. Without a saved function the request ends with EIO and is
// never passed on.
int cow_request(struct request_queue *q, struct bio *bio)
{
    set_current_state(TASK_RUNNING);
    bool write = (bio->bi_rw & 3) == 1;

    down(&session_list_lock);
    make_request_fn *savedMRF = get_mrf(bio->bi_bdev, &savedMRFS);
    if (!savedMRF) {
        up(&session_list_lock);
        printk("<3>%s: ERROR: could not find MRF.\n", VZT_NAME);
        bio_endIO(bio, -EIO);
        return 0;
    }
    LIST_HEAD(sessions);
    u64 matched = get_cow_sessions(bio, &sessions);
    // Change tracking only looks up its session for writes.
    struct ct_session *cts = write ? get_cts_session_bio(bio) : NULL;
    up(&session_list_lock);

    LIST_HEAD(items);
    if (matched) {
        down(&session_work_lock);
        struct session_node *node, *next;
        list_for_each_entry_safe(node, next, &sessions, list)
        {
            struct cow_session *cs = node->cs;
            // A session is dropped from this request for backing-file I/O, or for a write that
            // touches only unallocated blocks.
            if (is_cow_file(cs, bio) || (write && !is_fs_block_alloc(cs, bio, savedMRF))) {
                list_del(&node->list);
                put_session_node(node);
                continue;
            }
            get_affected_chunks(cs, bio, &items);
        }
        up(&session_work_lock);

        // The page tree lives for this one pass, so reads cached by one session's copy serve
        // another session copying the same sectors in this request.
        struct rb_root page_tree = RB_ROOT;
        copy_pass(&items, bio->bi_bdev, savedMRF, &page_tree);
    }
    // Recorded after the copies and before the request goes on, so a recorded change never
    // precedes the copy of the data it overwrites.
    if (cts)
        record_change(cts, bio, 0);
    wait_pass(&items);

    // The saved function's return value is passed back, and the sessions found above are put
    // afterwards.
    int ret = savedMRF(q, bio);
    put_cow_sessions(&sessions);
    return ret;
}

// The virtual device's request path: serves the session's frozen image chunk by chunk, from the
// origin device under a read hold while the chunk was never copied, from the copy in memory
// while it is in flight, and from the backing file through the virtual thread once written.

void save_info(struct bio *bio, struct saved_info *si)
{
    // Keeps the fields a redirect overwrites or that completion moves on, so restore_info can
    // return the request to its sender's state.
    si->bi_size = bio->bi_size;
    si->bi_sector = bio->bi_sector;
    si->bi_private = bio->bi_private;
    si->bi_end_io = bio->bi_end_io;
    si->bi_bdev = bio->bi_bdev;
    si->bi_idx = bio->bi_idx;
}

void restore_info(struct saved_info *si, struct bio *bio)
{
    bio->bi_size = si->bi_size;
    bio->bi_sector = si->bi_sector;
    bio->bi_private = si->bi_private;
    bio->bi_end_io = si->bi_end_io;
    bio->bi_bdev = si->bi_bdev;
    bio->bi_idx = si->bi_idx;
}

// One virtual-device read of a never-copied chunk is done with the origin: the hold leaves the
// tree with its last read, and origin writes waiting on it go on.
static void release_read_hold(struct cow_session *cs, struct rb_wl *rbwl)
{
    // The counts are read under the lock and acted on after it. The hold leaves the tree with its
    // last read, so new writes stop joining it; complete_all releases every writer already
    // waiting. The record is freed here only if no writer still counts on it.
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    u64 reads = --rbwl->reads;
    u64 writes = rbwl->writes;
    if (reads == 0 && rbwl->intree) {
        rb_erase(&rbwl->node, &cs->write_locks);
        rbwl->intree = 0;
    }
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    if (reads == 0)
        complete_all(&rbwl->done);
    if (reads == 0 && writes == 0)
        put_rbwl(rbwl);
}

// A redirected read has completed: the hold goes, and the caller's request ends as it was sent.
// A failed origin read shows in the request's up-to-date flag.
static void end_redirected_read(struct bio *bio)
{
    // bi_sector and bi_bdev were changed for the origin, and bi_size was consumed by completion,
    // so the sender's values are restored before its request ends. dec_users gives back the use
    // that redirect_to_origin took.
    struct saved_info *si = (struct saved_info *)bio->bi_private;
    struct cow_session *cs = si->cs;
    release_read_hold(cs, si->rbwl);
    restore_info(si, bio);
    put_saved_info(si);
    bio_endIO(bio, 0);
    dec_users(cs);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
// From 2.6.24 the callback runs once, after the whole read.
void vrt_bio_endIO(struct bio *bio, int) { end_redirected_read(bio); }
#else
// Earlier kernels may call it for partial completions; only the final one ends the redirect.
int vrt_bio_endIO(struct bio *bio, unsigned int, int)
{
    if (bio->bi_size == 0)
        end_redirected_read(bio);
    return 0;
}
#endif

// EIO when the session is shutting down, ENOSPC when it failed for another reason, such as the
// free-space floor.
static void virt_error(struct cow_session *cs, struct bio *bio)
{
    set_bit(BIO_EOF, &bio->bi_flags);
    bio_endIO(bio, cs && is_shutdown(cs) ? -EIO : -ENOSPC);
}

// Finds a chunk's image for one part of a request. Runs under session_work_lock as the origin
// path's building of chunk lists does, so that neither path can create an in-flight entry for a
// chunk between the other's look-ups, and an origin write either sees the read hold taken here or
// made its in-flight entry before this look-up.
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw)
{
    // Settles how a part will be served. An in-flight entry or a map entry is used as found. A
    // write to a never-copied chunk creates an entry (created 2) for the caller to copy. A read of
    // a never-copied chunk takes a read hold, joining an existing one or inserting a new one. The
    // result is 1 only when an allocation fails.
    cl->ic = get_and_inc_if(cs, cl->chunk);
    cl->cc = find_copied_chunk(cs, cl->chunk);
    cl->new_ic = 0;
    if (cl->ic || cl->cc)
        return 0;
    if (rw == 1) {
        struct if_chunk *ic = alloc_if_chunk(cl->chunk);
        if (!ic) {
            printk("<3>%s: ERROR: could not allocate new ic for chunk: %llu.\n", VZT_NAME,
                   (unsigned long long)cl->chunk);
            return 1;
        }
        ic->created = 2;
        add_and_inc_if(cs, ic);
        cl->ic = ic;
        cl->new_ic = 1;
        return 0;
    }
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    struct rb_wl *rbwl = rb_serach_wl(&cs->write_locks, cl->chunk);
    if (rbwl)
        rbwl->reads++;
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    if (!rbwl) {
        rbwl = alloc_rb_wl();
        if (!rbwl) {
            printk("<3>%s: ERROR: could not allocate new rbl for chunk: %llu.\n", VZT_NAME,
                   (unsigned long long)cl->chunk);
            return 1;
        }
        // Searching and inserting happen in separate lock sections. Another reader cannot insert
        // in between, because callers hold session_work_lock, and the origin path only joins
        // existing holds.
        rbwl->n = cl->chunk;
        rbwl->reads = 1;
        rbwl->writes = 0;
        init_completion(&rbwl->done);
        spin_lock_irqsave(&cs->write_list_lock, flags);
        rb_instert_wl(&cs->write_locks, rbwl);
        rbwl->intree = 1;
        spin_unlock_irqrestore(&cs->write_list_lock, flags);
    }
    cl->rbwl = rbwl;
    return 0;
}

// Gives back what the preparation took for a part that will not be handled.
static void unprepare_chunk_list(struct cow_session *cs, struct chunk_list *cl)
{
    // Undoes prep_chunk_list: a created entry has both its locks released, an entry's reference is
    // dropped, and a read hold is released. Fields are cleared so nothing is given back twice.
    if (cl->ic) {
        if (cl->new_ic) {
            up(&cl->ic->real_lock);
            up(&cl->ic->vert_lock);
        }
        put_and_dec_if(cs, cl->ic);
        cl->ic = NULL;
    }
    if (cl->rbwl) {
        release_read_hold(cs, cl->rbwl);
        cl->rbwl = NULL;
    }
}

// Queues the part on the caller's local list; virt_request submits the whole list after every part
// has been handled. virtual_item later ends the request and frees both records.
static int hand_to_virtual_thread(struct handle_io *hio)
{
    struct cow_session *cs = hio->cs;
    struct saved_info *si = alloc_saved_info();
    if (!si) {
        invalidate_session(cs, "OUT OF MEMORY");
        return -1;
    }
    save_info(hio->bio, si);
    struct file_copy *fc = alloc_file_copy();
    if (!fc) {
        invalidate_session(cs, "OUT OF MEMORY");
        put_saved_info(si);
        return -1;
    }
    fc->bio = hio->bio;
    fc->cc = hio->cl->cc;
    fc->saved_info = si;
    list_add_tail(&fc->list, hio->lf);
    return 0;
}

// A never-copied chunk is read from the origin directly: the request is retargeted to the origin
// device with its sector made absolute by start_sect. Ownership of the hold passes to the
// completion by clearing cl->rbwl, so fail_parts cannot release it a second time. On a failed
// submit everything is put back and -1 lets fail_parts release the hold.
static int redirect_to_origin(struct handle_io *hio)
{
    struct cow_session *cs = hio->cs;
    struct bio *bio = hio->bio;
    struct request_queue *q = hio->bdev->bd_disk ? hio->bdev->bd_disk->queue : NULL;
    if (!q) {
        printk("<3>%s: ERROR: could not get target queue for read.\n", VZT_NAME);
        invalidate_session(cs, "GET QUEUE ERROR");
        return -1;
    }
    struct saved_info *si = alloc_saved_info();
    if (!si) {
        invalidate_session(cs, "OUT OF MEMORY");
        return -1;
    }
    save_info(bio, si);
    si->cs = cs;
    si->rbwl = hio->cl->rbwl;
    bio->bi_end_io = vrt_bio_endIO;
    bio->bi_private = si;
    bio->bi_bdev = hio->bdev;
    bio->bi_sector += cs->part.start_sect;
    // The completion gives back the hold and the session's use.
    inc_users(cs);
    hio->cl->rbwl = NULL;
    if (submitMRF(cs, q, hio->mrf, bio)) {
        // Not sent: the request ends as it came, and the hold goes with the error completion.
        hio->cl->rbwl = si->rbwl;
        restore_info(si, bio);
        put_saved_info(si);
        dec_users(cs);
        return -1;
    }
    return 0;
}

// Waits until the copy's old contents are in memory, then finds its map entry.
static void wait_for_copy(struct cow_session *cs, struct chunk_list *cl)
{
    // An entry created elsewhere keeps its vert_lock until its copy is in memory and its map entry
    // is published, so taking and releasing the lock waits for that. A failed copy leaves cl->cc
    // NULL.
    if (cl->cc)
        return;
    down(&cl->ic->vert_lock);
    up(&cl->ic->vert_lock);
    cl->cc = find_copied_chunk(cs, cl->chunk);
}

// served_from_memory: bytes moved and request ended; copy_written: request goes to the backing
// file; copy_failed: request fails.
enum memory_result { served_from_memory, copy_written, copy_failed };

// Serves a part from the chunk's copy in memory, unless the copy thread has written it already
// and the part must go to the backing file, or the copy failed and there is no image of it.
static enum memory_result serve_from_memory(struct handle_io *hio, int rw, unsigned *moved)
{
    // processed is read under the vert_lock that write_copied_chunk raises it under, so the check
    // and the transfer cannot straddle the copy's write-out. The entry's reference is dropped in
    // every case and cl->ic is cleared, so unprepare does not drop it again.
    struct cow_session *cs = hio->cs;
    struct chunk_list *cl = hio->cl;
    wait_for_copy(cs, cl);
    enum memory_result result = copy_failed;
    if (cl->cc) {
        down(&cl->ic->vert_lock);
        result = atomic_read(&cl->ic->processed) <= 0 ? served_from_memory : copy_written;
        if (result == served_from_memory)
            *moved = io_on_if_chunk(cs, cl->ic, cl->cc, hio->bio, rw);
        up(&cl->ic->vert_lock);
    }
    put_and_dec_if(cs, cl->ic);
    cl->ic = NULL;
    if (result == served_from_memory)
        bio_endIO(hio->bio, 0);
    return result;
}

// A part served from memory has its bytes moved; one that must go to the backing file goes to the
// virtual thread.
static int serve_chunk_in_flight(struct handle_io *hio, int rw)
{
    // Returns the bytes moved, 0 after queuing the part for the virtual thread, or -1 on failure.
    unsigned moved = 0;
    switch (serve_from_memory(hio, rw, &moved)) {
    case served_from_memory:
        return (int)moved;
    case copy_written:
        return hand_to_virtual_thread(hio);
    case copy_failed:
        break;
    }
    return -1;
}

// A read hold goes to the origin, an in-flight chunk is served from memory, and a chunk that is
// only in the map is served from the backing file.
int handle_vert_read(struct handle_io *hio)
{
    struct chunk_list *cl = hio->cl;
    if (cl->rbwl)
        return redirect_to_origin(hio);
    if (cl->ic)
        return serve_chunk_in_flight(hio, 0);
    return hand_to_virtual_thread(hio);
}

// A chunk not in flight is already copied, so the write goes to the backing file. One in flight
// elsewhere is written into the copy in memory. One created here is copied with the write merged
// into it, published, and has its locks released.
int handle_vert_write(struct handle_io *hio)
{
    struct cow_session *cs = hio->cs;
    struct chunk_list *cl = hio->cl;
    if (!cl->ic)
        return hand_to_virtual_thread(hio);
    if (!cl->new_ic)
        return serve_chunk_in_flight(hio, 1);
    unsigned moved = 0;
    struct if_chunk *ic = cl->ic;
    cl->cc = copy_chunk(cs, ic, hio->bdev, hio->mrf, NULL, hio->bio, &moved);
    if (cl->cc)
        add_copied_chunk(cs, cl->cc);
    up(&ic->real_lock);
    up(&ic->vert_lock);
    put_and_dec_if(cs, ic);
    cl->ic = NULL;
    // Without a copy the write is nowhere: it must not be reported as done.
    if (!cl->cc)
        return -1;
    bio_endIO(hio->bio, 0);
    return (int)moved;
}

// The session of a virtual device, with a use of it taken, or NULL when the device is gone or
// its session is stopping or failed. The record is read under rw_mutex, which its removal takes
// for writing, and the use is taken before the stop can count the session's users.
static struct cow_session *get_virtual_session(struct bio *bio, dev_t *origin, bool *stopping)
{
    // Fills *stopping for the caller's choice of error: true when the device has no session or its
    // session is shutting down. The origin device number is returned only with a usable session.
    down_read(&rw_mutex);
    struct blkdev_replica *r = get_blkdev_replica(MINOR(bio->bi_bdev->bd_dev));
    struct cow_session *cs = r ? r->cs : NULL;
    *stopping = !cs || is_shutdown(cs);
    if (cs && is_valid_session(cs)) {
        inc_users(cs);
        *origin = r->dev;
    } else {
        cs = NULL;
    }
    up_read(&rw_mutex);
    return cs;
}

// Ends the parts from cl on with the error completion and gives back what their preparation
// took. Parts already handled have ended or are queued for the virtual thread.
static void fail_parts(struct cow_session *cs, struct bio *bio, struct list_head *parts,
                       struct chunk_list *from)
{
    // Parts before from were handled and have ended or are queued. from and every part after it
    // are unprepared and ended with the error completion.
    set_bit(BIO_EOF, &bio->bi_flags);
    bool failing = false;
    struct chunk_list *cl;
    list_for_each_entry(cl, parts, list)
    {
        failing = failing || cl == from;
        if (!failing)
            continue;
        unprepare_chunk_list(cs, cl);
        virt_error(cs, cl->bio);
    }
}

// Serves one request on a virtual device. A request of more than a page is logged but still
// served.
int virt_request(struct request_queue *, struct bio *bio)
{
    int rw = bio->bi_rw & 3;
    // A value of 2 in the low bits, a read-ahead, ends at once with EIO.
    if (rw == 2) {
        set_bit(BIO_EOF, &bio->bi_flags);
        bio_endIO(bio, -EIO);
        return 0;
    }
    dev_t origin = 0;
    bool stopping = false;
    struct cow_session *cs = get_virtual_session(bio, &origin, &stopping);
    if (!cs) {
        set_bit(BIO_EOF, &bio->bi_flags);
        bio_endIO(bio, stopping ? -EIO : -ENOSPC);
        return 0;
    }
    // Recorded first, so that a write that fails further on has its record all the same.
    if (rw == 1)
        record_change(cs->cts, bio, 1);

    // The saved make_request function of the origin device is needed for copies and redirected
    // reads; without one, the request fails.
    struct block_device *bdev = bdget(origin);
    make_request_fn *mrf = bdev ? get_mrf(bdev, &savedMRFS) : NULL;
    if (!mrf) {
        virt_error(cs, bio);
        dec_users(cs);
        return 0;
    }
    if (bio->bi_size > PAGE_SIZE)
        printk("<3>%s: ERROR: bio larger than page, this is bad.\n", VZT_NAME);

    // Split at the chunk end; a request of at most a page spans two chunks at most.
    struct chunk_list parts[2];
    memset(parts, 0, sizeof(parts));
    LIST_HEAD(chunk_list_head);
    u64 c = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector);
    parts[0].chunk = c;
    parts[0].bio = bio;
    list_add_tail(&parts[0].list, &chunk_list_head);
    u64 p = bio->bi_sector << 9, e = p + bio->bi_size, b = (c + 1) * cs->chunk_size;
    if (e > b) {
        if (bio->bi_vcnt != 1 || bio->bi_idx != 0) {
            // Only a request of one segment can be split in two.
            printk("<3>%s: ERROR: could not split request at sector %llu.\n", VZT_NAME,
                   (unsigned long long)bio->bi_sector);
            virt_error(cs, bio);
            dec_users(cs);
            return 0;
        }
        struct bio_pair *bp = bio_split(bio, qmr_bp_cache, (int)((b - p) >> 9));
        parts[0].bio = &bp->bio1;
        parts[1].chunk = c + 1;
        parts[1].bio = &bp->bio2;
        list_add_tail(&parts[1].list, &chunk_list_head);
        // bio_pair_release drops the reference the split itself holds; the pair goes back to the
        // pool once both halves have ended.
        bio_pair_release(bp);
    }

    struct chunk_list *cl, *failed = NULL;
    // Both locks are taken, in this order, around preparation, so prep_chunk_list's look-ups and
    // insertions exclude the origin path's chunk-list building.
    down(&session_list_lock);
    down(&session_work_lock);
    list_for_each_entry(cl, &chunk_list_head, list)
    {
        if (prep_chunk_list(cs, cl, rw)) {
            failed = cl;
            break;
        }
    }
    up(&session_work_lock);
    up(&session_list_lock);
    if (failed) {
        // A preparation failure fails every part from the first, giving back what the earlier
        // parts took.
        fail_parts(cs, bio, &chunk_list_head, list_first_entry(&chunk_list_head, struct chunk_list, list));
        dec_users(cs);
        return 0;
    }

    LIST_HEAD(local_fc_list);
    // One handle_io serves every part; cl and bio are replaced for each part in the loop below.
    struct handle_io hio = {0, cs, NULL, bdev, mrf, NULL, get_blkdev_replica(cs->clone_id),
                            &local_fc_list};
    list_for_each_entry(cl, &chunk_list_head, list)
    {
        hio.cl = cl;
        hio.bio = cl->bio;
        // A negative result fails the current part and every part after it, and handling stops.
        int ret = rw == 1 ? handle_vert_write(&hio) : handle_vert_read(&hio);
        if (ret < 0) {
            fail_parts(cs, bio, &chunk_list_head, cl);
            break;
        }
    }

    struct file_copy *fc, *next;
    // Parts queued for the virtual thread are submitted only now, even after a later part failed;
    // the use taken by get_virtual_session is given back afterwards.
    list_for_each_entry_safe(fc, next, &local_fc_list, list)
    {
        list_del(&fc->list);
        submit_virt_fc(cs, fc);
    }
    dec_users(cs);
    return 0;
}
