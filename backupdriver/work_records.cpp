// The slab-cached records of the I/O paths and the allocation helpers. Slab records never sleep
// and get a second try; pages, bios and completions may sleep but never start I/O, except the
// page-cache copies.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/gfp.h>

#include "work_records.h"

kmem_cache_q7 *saved_cache;
kmem_cache_q7 *rbwl_cache;
kmem_cache_q7 *submit_cache;
kmem_cache_q7 *cl_cache;
kmem_cache_q7 *fc_cache;
kmem_cache_q7 *rb_cache;
mempool_t *qmr_bp_cache;

template <typename Record> static Record *alloc_record(kmem_cache_q7 *cache)
{
    void *r = kmem_cache_alloc(cache, GFP_ATOMIC);
    if (!r)
        r = kmem_cache_alloc(cache, GFP_ATOMIC);
    return (Record *)r;
}

struct saved_info *alloc_saved_info(void)
{
    return alloc_record<saved_info>(saved_cache);
}
void put_saved_info(struct saved_info *si)
{
    kmem_cache_free(saved_cache, si);
}
struct rb_wl *alloc_rb_wl(void)
{
    return alloc_record<rb_wl>(rbwl_cache);
}
void put_rbwl(struct rb_wl *rbwl)
{
    kmem_cache_free(rbwl_cache, rbwl);
}
struct submit_bio *alloc_submit_bio(void)
{
    return alloc_record<struct submit_bio>(submit_cache);
}
void put_submit_bio(struct submit_bio *sb)
{
    kmem_cache_free(submit_cache, sb);
}
struct chunk_list *alloc_chunk_list(void)
{
    return alloc_record<chunk_list>(cl_cache);
}
void put_chunk_list(struct chunk_list *cl)
{
    kmem_cache_free(cl_cache, cl);
}
struct file_copy *alloc_file_copy(void)
{
    return alloc_record<file_copy>(fc_cache);
}
void put_file_copy(struct file_copy *fc)
{
    kmem_cache_free(fc_cache, fc);
}
struct rb_cache *alloc_rb_cache(void)
{
    return alloc_record<struct rb_cache>(rb_cache);
}
void put_rb_cache(struct rb_cache *rbc)
{
    kmem_cache_free(rb_cache, rbc);
}

// Pages and bios get one more try when the first fails; a completion gets one.
static struct page *alloc_page_twice(gfp_t gfp)
{
    struct page *page = alloc_page(gfp);
    return page ? page : alloc_page(gfp);
}

struct page *alloc_high_page(void)
{
    return alloc_page_twice(GFP_HIGHUSER);
}

struct page *alloc_one_page(void)
{
    return alloc_page_twice(GFP_NOIO);
}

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
