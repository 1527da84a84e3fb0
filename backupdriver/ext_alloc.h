#pragma once

// ext2/3/4 allocation awareness: whether a write touches blocks the filesystem has allocated, from
// its super block, group descriptors and block bitmaps.
#include <linux/types.h>
#include <linux/blkdev.h>

#include "session.h"

struct bio;
struct ext2_super_block;

// Non-zero when the write touches an allocated block, or when it cannot be told.
int is_ext_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF);
struct ext2_super_block *get_ext_super(struct cow_session *cs, struct bio *write,
                                       make_request_fn *savedMRF);
u32 ext_descriptor_loc(struct ext2_super_block *sb, u32 nr);
int ext_bg_has_super(struct ext2_super_block *sb, u32 group_blk);
// Whether a is 0, 1 or a power of b.
int test_root(u32 a, u32 b);
struct ext2_super_block *alloc_ext2_super_block(void);
void put_ext2_super_block(struct ext2_super_block *sb);
