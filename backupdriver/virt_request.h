#pragma once

// The virtual device's request path: the make_request function of every virtual device's queue.
// It serves the session's frozen image chunk by chunk, from the origin device under a read hold
// while the chunk was never copied, from the copy in memory while it is in flight, and from the
// backing file through the virtual thread once written; writes change only the image.
#include <linux/blkdev.h>

#include "session.h"
#include "work_records.h"

struct bio;

int virt_request(struct request_queue *q, struct bio *bio);
// Finds a chunk's image for one part of a request, taking what its handling needs: its in-flight
// entry, a new one for a write to a never-copied chunk, or a read hold; 1 when memory ran out.
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);
