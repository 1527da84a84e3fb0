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
#include <asm/uaccess.h>

#include "cow.h"
#include "mrf.h"
#include "session.h"
#include "clone.h"

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Linux Tarnwick Driver");
MODULE_VERSION("4.0.1 build 9490");

struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;
LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
atomic_t shutdown_requested;

kmem_cache_q7 *record_cache;
kmem_cache_q7 *saved_cache;
kmem_cache_q7 *rbwl_cache;
kmem_cache_q7 *submit_cache;
kmem_cache_q7 *cl_cache;
kmem_cache_q7 *fc_cache;
kmem_cache_q7 *rb_cache;
mempool_t *qmr_bp_cache;

static ssize_t cow_read(struct file *, char __user *, size_t, loff_t *) { return 0; }
static ssize_t cow_write(struct file *, const char __user *, size_t, loff_t *) { return 0; }
static unsigned int cow_poll(struct file *, struct poll_table_struct *) { return 0; }
static int cow_mmap(struct file *, struct vm_area_struct *) { return 0; }
static int cow_open(struct inode *, struct file *) { return 0; }
static int cow_release(struct inode *, struct file *) { return 0; }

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
struct cache_spec {
    kmem_cache_q7 **cache;
    const char *name;
    size_t size;
    const char *failure;
};

static const struct cache_spec caches[] = {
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
static void *bp_alloc(gfp_t gfp_mask, void *) { return kmalloc(sizeof(struct bio_pair), gfp_mask); }
static void bp_free(void *element, void *) { kfree(element); }
#endif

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

int vzt_init(void)
{
    atomic_set(&shutdown_requested, 0);
    memset(savedMRFS, 0, sizeof(savedMRFS));

    sema_init(&session_list_lock, 1);
    sema_init(&session_work_lock, 1);
    sema_init(&workLock, 1);

    spin_lock_init(&record_list_lock);
    atomic_set(&record_list_lenght, 0);
    atomic_set(&record_list_unblock, 0);
    init_waitqueue_head(&record_list_wait_queue);

    for (const struct cache_spec &spec : caches) {
        *spec.cache = NULL;
        *spec.cache = kmem_cache_create_q7(spec.name, spec.size);
        if (!*spec.cache) {
            printk(spec.failure, VZT_NAME);
            goto failed;
        }
    }

    qmr_bp_cache = NULL;
    qmr_bp_cache = create_bp_pool();
    if (!qmr_bp_cache) {
        printk("<3>%s: ERROR: Could not create qmr bp cache.\n", VZT_NAME);
        goto failed;
    }

    cow_file_opts.owner = THIS_MODULE;
    if (register_chrdev(VZT_DEVICE_MAJOR, VZT_DEVICE_NAME, &cow_file_opts) < 0) {
        printk("<3>%s: ERROR: Could not register char device.\n", VZT_NAME);
        goto failed;
    }

    printk("<6>%s: INFO: vzt driver loaded: %d.%d.%d %s\n", VZT_NAME, VZT_VERSION_MAJOR,
           VZT_VERSION_MINOR, VZT_VERSION_MAINT, VZT_BUILD);
    return 0;

failed:
    destroy_caches_and_pool();
    return -1;
}

void vzt_exit(void)
{
    unregister_chrdev(VZT_DEVICE_MAJOR, VZT_DEVICE_NAME);
    vzt_unload();
    free_mrf_table(&savedMRFS);
    destroy_caches_and_pool();
    printk("<6>%s: INFO: driver unloaded.\n", VZT_NAME);
}

int vzt_unload(void)
{
    down(&workLock);
    atomic_set(&shutdown_requested, 1);
    stop_all_cow_sessions();
    put_all_cow_sessions();
    stop_all_cts(&savedMRFS);
    shutdown_flush_changed_recores();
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
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
#else
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
#endif
}

template <typename Record> static Record *alloc_record(kmem_cache_q7 *cache)
{
    void *r = kmem_cache_alloc(cache, GFP_ATOMIC);
    if (!r)
        r = kmem_cache_alloc(cache, GFP_ATOMIC);
    return (Record *)r;
}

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
    struct page *page = alloc_page(gfp);
    return page ? page : alloc_page(gfp);
}

struct page *alloc_high_page(void) { return alloc_page_twice(GFP_HIGHUSER); }

struct page *alloc_one_page(void) { return alloc_page_twice(GFP_NOIO); }

struct bio *alloc_bio(int pages)
{
    struct bio *bio = bio_alloc(GFP_NOIO, pages);
    return bio ? bio : bio_alloc(GFP_NOIO, pages);
}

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
    memset(kbuf, 0, size);
    return copy_from_user(kbuf, (const void __user *)arg, size) == 0;
}

static bool copy_record_out(unsigned long uaddr, const void *kbuf, size_t size)
{
    return copy_to_user((void __user *)uaddr, kbuf, size) == 0;
}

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

static int ioctl_start(unsigned long arg)
{
    struct snap_shot_request *ssr = ssr_in(arg);
    if (!ssr)
        return -1;
    bool locked = down_interruptible(&workLock) == 0;
    struct cow_session *cs = locked ? ioctl_start_vzt_session(ssr) : NULL;
    ssr->active_sessions = session_count;
    bool delivered = copy_record_out(arg, ssr, sizeof(*ssr));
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
    ioctl_get_session_list(ls, SESSION_LIST_FIXED_ENTRIES);
    return copy_record_out(arg, ls, sizeof(ls)) ? 0 : 1;
}

// The kernel array of a listing or of the change records: size entries, zeroed. A negative size
// asks for more than any allocation can give.
static void *alloc_user_array(int size, size_t entry)
{
    size_t bytes = (size_t)(long)size * entry;
    void *array = kmalloc(bytes, GFP_KERNEL);
    if (array)
        memset(array, 0, bytes);
    return array;
}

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

static bool same_backing_file(struct cow_session *cs, const char *backing_file)
{
    return strncmp(cs->other_info->backing_file, backing_file, sizeof(cs->other_info->backing_file)) == 0;
}

// Runs with workLock held by the caller.
struct cow_session *ioctl_start_vzt_session(struct snap_shot_request *ssr)
{
    if (atomic_read(&shutdown_requested) == 1) {
        printk("<3>%s: ERROR: Driver is currently not accepting new Tarnwick sessions request.\n",
               VZT_NAME);
        return NULL;
    }
    struct cow_session *cs;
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
    if (start_cow_session(cs) != 0) {
        printk("<3>%s: ERROR: could not start new session for device:(%d,%d).\n", VZT_NAME,
               MAJOR(cs->dev), MINOR(cs->dev));
        stop_cow_session(cs);
        put_cow_session(cs);
        return NULL;
    }
    printk("<6>%s: INFO: session started for device:(%d,%d) with session id: vzt%d\n", VZT_NAME,
           MAJOR(cs->dev), MINOR(cs->dev), cs->clone_id);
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
    struct block_device *bdev = bdget(MKDEV(CLONE_MAJOR, id));
    return bdev && bdev->bd_disk;
}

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
        strcpy(ssr->backing_file, cs->other_info->backing_file);
        stop_cow_session(cs);
        unlink_session(cs);
        put_cow_session(cs);
        printk("<6>%s: INFO: vzt session vzt%d stopped.\n", VZT_NAME, ssr->id);
    }
    up(&workLock);
    return 0;
}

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

int ioctl_get_real_device_path(struct get_string *gs)
{
    struct cow_session *cs = find_session(gs->id);
    if (!cs)
        return 255;
    strcpy(gs->string, cs->other_info->device_path);
    return 0;
}

int ioctl_get_backing_file(struct get_string *gs)
{
    struct cow_session *cs = find_session(gs->id);
    if (!cs)
        return 255;
    strcpy(gs->string, cs->other_info->backing_device);
    return 0;
}

int ioctl_get_session_error(struct get_string *gs)
{
    struct cow_session *cs = find_session(gs->id);
    if (cs) {
        memcpy(gs->string, cs->errorMsg, sizeof(cs->errorMsg));
    } else {
        memset(gs->string, 0, sizeof(gs->string));
        strcpy(gs->string, "NO ERROR");
    }
    return 0;
}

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
    if (down_trylock(sem))
        return 1;
    up(sem);
    return 0;
}

static void list_chunk_locks(struct cow_session *cs)
{
    for (u64 chunk = 0; chunk <= cs->chunk_table.hash_mask; chunk++) {
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        if (!ic)
            continue;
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
    return atomic_read(&record_list_lenght) >= size || atomic_read(&record_list_unblock) != 0;
}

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

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
    int size = crr->size;
    int taken = 0;
    unsigned long flags;

    wait_for_records(size);
    atomic_set(&record_list_unblock, 0);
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

void unblock_changed_records(void)
{
    atomic_inc(&record_list_unblock);
    wake_up_interruptible(&record_list_wait_queue);
}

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
