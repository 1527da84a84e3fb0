#pragma once

// Allocation awareness: a write that touches only blocks the session's filesystem has not
// allocated needs no copy.
#include <linux/blkdev.h>

#include "session.h"

struct bio;

// Non-zero when the write touches allocated blocks of the session's partition, or when it cannot
// be told. The part of a write that lies on the partition is judged, and the metadata it
// overwrites there is read first, also when the write runs beyond the partition.
int is_fs_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF);
