#pragma once

// Chunk numbers and the per-session hash tables of copied and in-flight chunks.
#include <linux/types.h>
#include <linux/list.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

// A hash table of list heads; the bucket count is a power of two.
struct chunk_table {
    u32 hash_mask;
    struct list_head *table;
};

// A copied chunk: its number on the device and the backing-file slot holding its old contents.
struct cow_chunk {
    struct list_head list;
    u64 old_chunk;
    u64 new_chunk;
};

// A chunk whose old contents are being read or written right now.
struct if_chunk {
    struct list_head list;
    u64 chunk;
    atomic_t count;                // holders: requests, and the copy thread once queued to it
    struct semaphore real_lock;    // created held; up once the old contents are in memory
    struct semaphore vert_lock;    // created held; up at the same time as real_lock
    struct list_head fc_list_head; // the chunk's read requests: the in-memory copy
    struct list_head submit_list;  // link in the copy thread's queue
    atomic_t processed;            // raised once the copy thread has written the chunk
    s32 created;                   // -1 allocated, 1 origin write, 2 virtual-device write
    s32 real_free;
    s32 real_thread_free;
};

#define CHUNK_TABLE_SIZE 0x40000

static inline u64 get_chunk(u64 sector_shift, u64 chunk_mask, u64 chunk_shift, u64 sector)
{
    return ((sector << sector_shift) & ~chunk_mask) >> chunk_shift;
}

u32 down_to_power_of_2(u32 n);
static inline u32 chunk_hash(const struct chunk_table *ct, u64 chunk)
{
    return (u32)chunk & ct->hash_mask;
}

void *alloc_table(u32 n, size_t size);
int init_chunk_table(struct chunk_table *ct, u32 size);
void put_cow_chunk_table(struct chunk_table *ct);
void put_cow_if_table(struct chunk_table *ct);

struct cow_chunk *alloc_cow_chunk(void);
struct if_chunk *alloc_if_chunk(u64 chunk);
struct cow_chunk *get_cow_chunk(struct chunk_table *ct, u64 chunk);
struct if_chunk *get_if_chunk(struct chunk_table *ct, u64 chunk);
void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc);
void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic);
void free_cow_chunk(struct cow_chunk *cc);
void free_if_chunk(struct if_chunk *ic);
