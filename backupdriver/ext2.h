#pragma once

// The published on-disk ext2 layouts the allocation test reads (ext3 and ext4 share them). All
// fields are little-endian, as the host is.
#include <linux/types.h>
#include <stddef.h>

#define EXT2_SUPER_OFFSET 1024
#define EXT2_SUPER_SIZE 1024
#define EXT2_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001

struct ext2_super_block {
    __le32 s_inodes_count;
    __le32 s_blocks_count;
    __le32 s_r_blocks_count;
    __le32 s_free_blocks_count;
    __le32 s_free_inodes_count;
    __le32 s_first_data_block;
    __le32 s_log_block_size;
    __le32 s_log_frag_size;
    __le32 s_blocks_per_group;
    __le32 s_frags_per_group;
    __le32 s_inodes_per_group;
    __le32 s_mtime;
    __le32 s_wtime;
    __le16 s_mnt_count;
    __le16 s_max_mnt_count;
    __le16 s_magic;
    __le16 s_state;
    __le16 s_errors;
    __le16 s_minor_rev_level;
    __le32 s_lastcheck;
    __le32 s_checkinterval;
    __le32 s_creator_os;
    __le32 s_rev_level;
    __le16 s_def_resuid;
    __le16 s_def_resgid;
    __le32 s_first_ino;
    __le16 s_inode_size;
    __le16 s_block_group_nr;
    __le32 s_feature_compat;
    __le32 s_feature_incompat;
    __le32 s_feature_ro_compat;
    __u8 s_unused_until_first_meta_bg[260 - 104];
    __le32 s_first_meta_bg;
    __u8 s_reserved[EXT2_SUPER_SIZE - 264];
};

struct ext2_group_desc {
    __le32 bg_block_bitmap;
    __le32 bg_inode_bitmap;
    __le32 bg_inode_table;
    __le16 bg_free_blocks_count;
    __le16 bg_free_inodes_count;
    __le16 bg_used_dirs_count;
    __le16 bg_pad;
    __le32 bg_reserved[3];
};

static_assert(sizeof(struct ext2_super_block) == 1024);
static_assert(offsetof(struct ext2_super_block, s_first_data_block) == 20);
static_assert(offsetof(struct ext2_super_block, s_log_block_size) == 24);
static_assert(offsetof(struct ext2_super_block, s_blocks_per_group) == 32);
static_assert(offsetof(struct ext2_super_block, s_magic) == 56);
static_assert(offsetof(struct ext2_super_block, s_feature_incompat) == 96);
static_assert(offsetof(struct ext2_super_block, s_feature_ro_compat) == 100);
static_assert(offsetof(struct ext2_super_block, s_first_meta_bg) == 260);
static_assert(sizeof(struct ext2_group_desc) == 32);
static_assert(offsetof(struct ext2_group_desc, bg_block_bitmap) == 0);
