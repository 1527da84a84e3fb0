// The kernel-generation forms of the interfaces the driver calls.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/statfs.h>
#include <linux/writeback.h>
#include <linux/vmstat.h>
#include <linux/time.h>
#include <linux/rcupdate.h>

#include "generation.h"

kmem_cache_q7 *kmem_cache_create_q7(const char *name, size_t size)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
#else
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
#endif
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 17)
static void *bp_alloc(gfp_t gfp_mask, void *)
{
    return kmalloc(sizeof(struct bio_pair), gfp_mask);
}
static void bp_free(void *element, void *)
{
    kfree(element);
}
#endif

mempool_t *create_bp_pool(void)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 17)
    return mempool_create(256, bp_alloc, bp_free, NULL);
#else
    return mempool_create(256, mempool_kmalloc, mempool_kfree, (void *)sizeof(struct bio_pair));
#endif
}

void bio_endIO(struct bio *bio, int err)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
    bio_endio(bio, err);
#else
    bio_endio(bio, bio->bi_size, err);
#endif
}

int bio_add_copy_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned len)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
    return bio_add_pc_page(q, bio, page, len, 0);
#else
    (void)q;
    return bio_add_page(bio, page, len, 0);
#endif
}

void count_page_in(struct bio *bio)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
    count_vm_events(PGPGIN, bio->bi_size >> 9);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
    mod_page_state_offset(offsetof(struct page_state, pgpgin), bio->bi_size >> 9);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 11)
    __mod_page_state(offsetof(struct page_state, pgpgin), bio->bi_size >> 9);
#else
    unsigned long flags;
    local_irq_save(flags);
    __get_cpu_var(page_states).pgpgin += bio->bi_size >> 9;
    local_irq_restore(flags);
#endif
}

int statfs_of_file(struct file *file, struct kstatfs *st)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
    return vfs_statfs(file->f_dentry, st);
#else
    return vfs_statfs(file->f_dentry->d_inode->i_sb, st);
#endif
}

void throttle_dirty_file(struct address_space *mapping)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
    balance_dirty_pages_ratelimited_nr(mapping, 1);
#else
    balance_dirty_pages_ratelimited(mapping);
#endif
}

unsigned long seconds_now(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
    return get_seconds();
#else
    return xtime.tv_sec;
#endif
}

// generic_make_request reads a queue's function and calls it without sleeping, and on a kernel
// without preemption a CPU passes no quiescent state in between: once every CPU has passed one,
// a request that found the module's function has entered it. With CONFIG_PREEMPT the task can be
// preempted in between, and neither form waits for it.
void wait_for_grace_period(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
    synchronize_sched();
#else
    synchronize_kernel();
#endif
}
