#pragma once

// A session's chunk map and in-flight table under their locks, and its backing-file slot counter.
// session_work_lock serialises, across both request paths, the look-ups that decide whether a
// chunk needs a new in-flight entry, so that one chunk never gets two.
#include <linux/types.h>
#include <asm/semaphore.h>

#include "chunk.h"
#include "session.h"

extern struct semaphore session_work_lock;

// The in-flight protocol: every holder counts; the last one unlinks and frees the entry.
struct if_chunk *get_and_inc_if(struct cow_session *cs, u64 chunk);
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic);
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic);
void inc_if(struct cow_session *cs, struct if_chunk *ic);
void dec_if(struct cow_session *cs, struct if_chunk *ic);

// The chunk map: a chunk's backing-file slot once its copy is read.
struct cow_chunk *find_copied_chunk(struct cow_session *cs, u64 chunk);
void add_copied_chunk(struct cow_session *cs, struct cow_chunk *cc);

// Gives cc the next backing-file slot.
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc);
