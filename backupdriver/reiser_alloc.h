#pragma once

// reiserfs allocation awareness: the super block at 64 KiB or 8 KiB, and the block bitmaps.
#include <linux/types.h>
#include <linux/blkdev.h>

#include "session.h"

struct bio;
struct reiserfs_super_block;

// Every block a write touches counts, allocated or not, so every write is copied; the bitmaps are
// still read.
int is_reiser_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF);
struct reiserfs_super_block *get_reiser_super(struct cow_session *cs, struct bio *write,
                                              make_request_fn *savedMRF);
struct reiserfs_super_block *get_reiser_super_from_block(struct cow_session *cs, struct bio *write,
                                                         make_request_fn *savedMRF,
                                                         int four_k_block);
int is_any_reiserfs_magic_string(struct reiserfs_super_block *rs);
int isReiserfs35MagicString(struct reiserfs_super_block *rs);
int isReiserfs36MagicString(struct reiserfs_super_block *rs);
int isReiserfsJrMagicString(struct reiserfs_super_block *rs);
struct reiserfs_super_block *alloc_reiser_super_block(void);
void put_reiser_super_block(struct reiserfs_super_block *rs);
