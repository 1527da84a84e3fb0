// A session's chunk map, in-flight table and slot counter, each under its own spinlock.
#include <linux/kernel.h>
#include <linux/spinlock.h>

#include "session_maps.h"

// Held across both request paths' look-up and insertion of in-flight entries. It is a semaphore,
// so its holders may sleep.
struct semaphore session_work_lock;

// The in-flight protocol: references are counted under if_lock, and the reference that brings
// the count to zero unlinks and frees the entry in the same critical section.
struct if_chunk *get_and_inc_if(struct cow_session *cs, u64 chunk)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    struct if_chunk *ic = get_if_chunk(&cs->if_table, chunk);
    if (ic)
        atomic_inc(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
    return ic;
}

// The count is raised before the entry is linked, both under if_lock, so no look-up finds the
// entry uncounted.
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_inc(&ic->count);
    add_if_chunk(&cs->if_table, ic);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

// The unlink and the free share the critical section with the decrement. A concurrent
// get_and_inc_if therefore either counts the entry first or no longer finds it.
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    if (atomic_dec_and_test(&ic->count)) {
        list_del(&ic->list);
        free_if_chunk(ic);
    }
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

void inc_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_inc(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

// Lowers the count without unlinking or freeing, even at zero; only put_and_dec_if frees an entry.
void dec_if(struct cow_session *cs, struct if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    atomic_dec(&ic->count);
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

struct cow_chunk *find_copied_chunk(struct cow_session *cs, u64 chunk)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    struct cow_chunk *cc = get_cow_chunk(&cs->chunk_table, chunk);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    return cc;
}

void add_copied_chunk(struct cow_session *cs, struct cow_chunk *cc)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    add_cow_chunk(&cs->chunk_table, cc);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
}

// Slots are handed out in order, each once: the first three copied chunks get 0, 1 and 2.
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->pos_lock, flags);
    cc->new_chunk = cs->pos;
    cs->pos++;
    spin_unlock_irqrestore(&cs->pos_lock, flags);
}
