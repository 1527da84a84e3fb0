#pragma once

// Read holds on never-copied chunks. A virtual-device read served from the origin takes one on
// its chunk until the read completes; an origin write to that chunk waits for it, so that the read
// returns the contents of the start. A hold's record is freed once, by the last of its reader and
// its writers, and never before its last reader signalled `done`.
#include <linux/types.h>

#include "session.h"
#include "work_records.h"

// The chunk's hold with one more reader, made if there is none; NULL when memory ran out.
struct rb_wl *take_read_hold(struct cow_session *cs, u64 chunk);
// A reader is done; the hold leaves the tree with its last reader and its waiting writers go on.
void release_read_hold(struct cow_session *cs, struct rb_wl *rbwl);
// The chunk's hold with one more waiting writer, or NULL when the chunk has none. Under
// session_work_lock, under which holds are made.
struct rb_wl *register_writer_on_hold(struct cow_session *cs, u64 chunk);
// Gives the writer's count back without waiting, for a write that will not wait after all.
void drop_writer_on_hold(struct cow_session *cs, struct rb_wl *rbwl);
// Waits until the hold's readers are done, then gives the writer's count back.
void release_writer_on_hold(struct cow_session *cs, struct rb_wl *rbwl);
