#pragma once

// The origin request path: the make_request function the module puts on a hooked disk's queue.
// Before a write reaches the disk, every session whose partition it touches has the old contents
// of each chunk it overwrites read into memory and queued for its backing file.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/blkdev.h>

#include "session.h"

struct bio;

int cow_request(struct request_queue *q, struct bio *bio);
// Whether the request writes the session's own backing file.
int is_cow_file(struct cow_session *cs, struct bio *bio);
// Adds to chunk_list_head a work item for each chunk of the request that is in flight or, for a
// write, never copied (with a new in-flight entry); the caller holds session_work_lock.
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head);
