#pragma once

#include <linux/types.h>
#include <linux/gfp.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool_s;
typedef struct mempool_s mempool_t;

KAPI mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                               void *pool_data);
KAPI void mempool_destroy(mempool_t *pool);
// With __GFP_WAIT it never fails: it sleeps until an element comes back.
KAPI void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
KAPI void mempool_free(void *element, mempool_t *pool);

// Element functions for pools of kmalloc'd elements; pool_data is the element size.
KAPI void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
KAPI void mempool_kfree(void *element, void *pool_data);
