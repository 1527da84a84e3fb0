#pragma once

// ext2/3/4 allocation awareness: whether a write touches blocks the filesystem had allocated when
// the session started, from its super block, group descriptors and block bitmaps as they were
// then.
#include <linux/types.h>
#include <linux/blkdev.h>

#include "session.h"

struct bio;
struct ext2_super_block;

// One block group as the test knows it.
struct ext_group {
    u64 bitmap;   // its block bitmap's block
    u32 meta_end; // blocks from the group's start up to the end of the metadata lying in it
    u32 flags;    // EXT_GROUP_COMPUTED, EXT_GROUP_ALLOCATED
};

// The group's bitmap was never written (BLOCK_UNINIT): its allocated blocks are the metadata
// lying in it, the first meta_end blocks.
#define EXT_GROUP_COMPUTED 1
// Every block of the group counts as allocated.
#define EXT_GROUP_ALLOCATED 2

// The filesystem's layout as it was when the session started, loaded with its super block.
struct ext_fs {
    u32 block_bits; // log2 of the block size: 10 to 12
    u32 first_data_block;
    u32 blocks_per_group;
    u32 cluster_bits; // log2 of blocks per bitmap bit (bigalloc), else 0
    u64 blocks_count;
    u32 groups;
    struct ext_group *group; // by group number
    u64 *bitmaps;            // the bitmaps of groups judged by their bitmap, ascending
    u32 nr_bitmaps;
};

// Non-zero when the write touches an allocated block, or when it cannot be told.
int is_ext_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF);
struct ext2_super_block *get_ext_super(struct cow_session *cs, struct bio *write,
                                       make_request_fn *savedMRF);
u64 ext_descriptor_loc(struct ext2_super_block *sb, u32 nr);
int ext_bg_has_super(struct ext2_super_block *sb, u32 group_blk);
// Whether a is 0, 1 or a power of b.
int test_root(u32 a, u32 b);
struct ext2_super_block *alloc_ext2_super_block(void);
void put_ext2_super_block(struct ext2_super_block *sb);
void put_ext_fs(struct ext_fs *fs);
