#pragma once

// The chunk copy: reads a chunk's old contents into memory, gives it the next backing-file slot
// and hands the in-memory copy to the copy thread. A request that several sessions of one disk
// copy reads each old page once: the first session's reads fill a per-request page cache that
// the others copy from.
#include <linux/types.h>
#include <linux/rbtree.h>
#include <linux/blkdev.h>

#include "chunk.h"
#include "generation.h"
#include "session.h"
#include "work_records.h"

// Copies the chunk of ic into memory and queues it to the copy thread; with merge_bio, a
// virtual-device write, the write is merged into the copy and its bytes added to *copied. The
// chunk's map entry, or NULL after the session was marked failed.
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned *copied);
int read_from_page_cache(struct rb_root *rb, struct bio *bio);
void cache_pages(struct cow_session *cs, struct rb_root *rb, struct file_copy *fc);
DECLARE_BIO_END_IO(cow_bio_endIO);
// Frees one read of a chunk copy: the pages still in it, its bio and its record.
void free_copy_read(struct file_copy *fc);
