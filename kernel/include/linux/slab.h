/*
 * Declares the kernel's allocator calls: kmalloc, kzalloc and kfree for single blocks, and named
 * object caches that are created, drawn from, returned to and destroyed through the kmem_cache
 * calls. The kmem_cache_create signature depends on the kernel generation. From 2.6.23 its
 * constructor takes the cache and the object. Before that, a constructor and a destructor each
 * take the object, the cache and flags. Before 2.6.20 the cache type can also be named
 * kmem_cache_t.
 */
#pragma once

#include <linux/types.h>
#include <linux/gfp.h>
#include <linux/version.h>

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_PANIC 0x00040000UL

struct kmem_cache;
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 20)
typedef struct kmem_cache kmem_cache_t;
#endif

KAPI void *kmalloc(size_t size, gfp_t flags);
KAPI void *kzalloc(size_t size, gfp_t flags);
KAPI void kfree(const void *objp);
#define ZERO_SIZE_PTR ((void *)16)

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
KAPI struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                          unsigned long flags,
                                          void (*ctor)(struct kmem_cache *, void *));
#else
KAPI struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                          unsigned long flags,
                                          void (*ctor)(void *, struct kmem_cache *, unsigned long),
                                          void (*dtor)(void *, struct kmem_cache *, unsigned long));
#endif
KAPI void kmem_cache_destroy(struct kmem_cache *cachep);
KAPI void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags);
KAPI void kmem_cache_free(struct kmem_cache *cachep, void *objp);
KAPI const char *kmem_cache_name(struct kmem_cache *cachep);
