// Chunk numbers and the per-session hash tables of copied and in-flight chunks.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "chunk.h"

u32 down_to_power_of_2(u32 n)
{
    if (n == 0)
        return 0;
    return 1u << (31 - __builtin_clz(n));
}

void *alloc_table(u32 n, size_t size)
{
    size_t bytes = (size_t)n * size;
    void *table = vmalloc(bytes);
    if (table)
        memset(table, 0, bytes);
    return table;
}

int init_chunk_table(struct chunk_table *ct, u32 size)
{
    ct->hash_mask = size - 1;
    ct->table = (struct list_head *)alloc_table(size, sizeof(struct list_head));
    if (!ct->table)
        return -ENOMEM;
    for (u32 i = 0; i < size; i++)
        INIT_LIST_HEAD(&ct->table[i]);
    return 0;
}

// Frees every entry of every bucket without unlinking it, then the buckets; a second call, or
// one on a table that was never built, does nothing.
template <typename Entry, void (*free_entry)(Entry *)> static void put_table(struct chunk_table *ct)
{
    if (!ct || !ct->table)
        return;
    for (u64 i = 0; i <= ct->hash_mask; i++) {
        Entry *e, *next;
        list_for_each_entry_safe(e, next, &ct->table[i], list) free_entry(e);
    }
    vfree(ct->table);
    ct->table = NULL;
}

void put_cow_chunk_table(struct chunk_table *ct)
{
    put_table<cow_chunk, free_cow_chunk>(ct);
}

void put_cow_if_table(struct chunk_table *ct)
{
    put_table<if_chunk, free_if_chunk>(ct);
}

struct cow_chunk *alloc_cow_chunk(void)
{
    return (struct cow_chunk *)kzalloc(sizeof(struct cow_chunk), GFP_NOIO);
}

struct if_chunk *alloc_if_chunk(u64 chunk)
{
    struct if_chunk *ic = (struct if_chunk *)kmalloc(sizeof(struct if_chunk), GFP_NOIO);
    if (!ic)
        return NULL;
    memset(ic, 0, sizeof(*ic));
    INIT_LIST_HEAD(&ic->fc_list_head);
    sema_init(&ic->real_lock, 0);
    sema_init(&ic->vert_lock, 0);
    atomic_set(&ic->count, 0);
    atomic_set(&ic->processed, 0);
    ic->created = -1;
    ic->real_free = 0;
    ic->real_thread_free = 0;
    ic->chunk = chunk;
    return ic;
}

// The entry nearest the head of its bucket wins, so the one added last for a key is found.
template <typename Entry, u64 Entry::*key>
static Entry *find_in_table(struct chunk_table *ct, u64 chunk)
{
    if (!ct || !ct->table)
        return NULL;
    Entry *e;
    list_for_each_entry(e, &ct->table[chunk_hash(ct, chunk)], list)
    {
        if (e->*key == chunk)
            return e;
    }
    return NULL;
}

struct cow_chunk *get_cow_chunk(struct chunk_table *ct, u64 chunk)
{
    return find_in_table<cow_chunk, &cow_chunk::old_chunk>(ct, chunk);
}

struct if_chunk *get_if_chunk(struct chunk_table *ct, u64 chunk)
{
    return find_in_table<if_chunk, &if_chunk::chunk>(ct, chunk);
}

void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc)
{
    list_add(&cc->list, &ct->table[chunk_hash(ct, cc->old_chunk)]);
}

void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic)
{
    list_add(&ic->list, &ct->table[chunk_hash(ct, ic->chunk)]);
}

void free_cow_chunk(struct cow_chunk *cc)
{
    kfree(cc);
}

void free_if_chunk(struct if_chunk *ic)
{
    kfree(ic);
}
