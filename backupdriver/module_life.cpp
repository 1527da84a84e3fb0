// The module's load and unload: the locks and queues start empty, the seven slab caches and the
// pool of bio pairs are made in their order, the control device is registered; the unload takes
// it all down again after the shutdown step.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/string.h>
#include <asm/semaphore.h>

#include "module_life.h"
#include "change_records.h"
#include "control.h"
#include "lifecycle.h"
#include "mrf.h"
#include "registry.h"
#include "session_maps.h"
#include "vzt.h"
#include "work_records.h"

#define VZT_BUILD "build 9490"

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Linux Tarnwick Driver");
MODULE_VERSION("4.0.1 build 9490");

// The slab caches, in the order of their creation.
struct cache_entry {
    kmem_cache_q7 **cache;
    const char *name;
    size_t size;
    const char *failure;
};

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

    init_record_queue();

    for (const struct cache_entry &entry : caches) {
        *entry.cache = NULL;
        *entry.cache = kmem_cache_create_q7(entry.name, entry.size);
        if (!*entry.cache) {
            printk(entry.failure, VZT_NAME);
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

module_init(vzt_init);
module_exit(vzt_exit);
