#pragma once

// Transfers between a request's pages and a chunk's copy in memory while the chunk is in flight.
// Positions count bytes from the start of the partition.
#include <linux/types.h>
#include <linux/bio.h>

#include "chunk.h"
#include "session.h"

u64 calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio);
u64 calc_bio_file_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio);
// Moves the overlap of one request segment and one page of the copy; rw 1 writes the copy.
unsigned bvec_to_if_bvec(struct bio_vec *bio_bvec, u64 bio_bvec_disk_pos, struct bio_vec *if_bvec,
                         u64 if_bvec_disk_pos, int rw);
unsigned bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *bio_bvec,
                          u64 bio_bvec_disk_pos, int rw);
// Moves a whole request to or from the copy; returns the bytes moved.
unsigned io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc,
                        struct bio *bio, int rw);
