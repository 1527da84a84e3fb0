#pragma once

// The virtual device's handling of one chunk of a request: a never-copied chunk is read from the
// origin under a read hold; a chunk in flight is served from its copy in memory (a write to a
// never-copied chunk is merged into a new copy); a copied chunk goes to the virtual thread.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/blkdev.h>

#include "generation.h"
#include "session.h"
#include "work_records.h"

struct blkdev_replica;

// What the handlers of one request part work with.
struct handle_io {
    int submitted;
    struct cow_session *cs;
    struct chunk_list *cl;
    struct block_device *bdev;
    make_request_fn *mrf;
    struct bio *bio;
    struct blkdev_replica *clone;
    struct list_head *lf; // parts for the virtual thread, handed over when all are handled
};

// Each returns the bytes it moved, or -1 when the part failed and must be ended with an error.
int handle_vert_read(struct handle_io *hio);
int handle_vert_write(struct handle_io *hio);
void save_info(struct bio *bio, struct saved_info *si);
void restore_info(struct saved_info *si, struct bio *bio);
DECLARE_BIO_END_IO(vrt_bio_endIO);
// The error a request of the virtual device ends with when it is not served: -EIO when it has no
// session, or once its session is stopping or its disk has gone; else -ENOSPC.
int virt_error_code(struct cow_session *cs);
// Ends a request of the virtual device as failed, with that error.
void virt_error(struct cow_session *cs, struct bio *bio);
