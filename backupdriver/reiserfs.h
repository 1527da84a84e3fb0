/*
 * Lays out the reiserfs super block byte for byte. The version-1 fields read by the allocation
 * test are packed to 76 bytes, and padding brings the record up to the 204 bytes read from disk.
 */
#pragma once

// The published on-disk reiserfs super block, as far as the allocation test reads it.
#include <linux/types.h>
#include <stddef.h>

#define REISERFS_SUPER_SIZE 204
#define REISERFS_35_MAGIC "ReIsErFs"
#define REISERFS_36_MAGIC "ReIsEr2Fs"
#define REISERFS_JR_MAGIC "ReIsEr3Fs"

struct reiserfs_super_block_v1 {
    __le32 s_block_count;
    __le32 s_free_blocks;
    __le32 s_root_block;
    __le32 s_journal[8];
    __le16 s_blocksize;
    __le16 s_oid_maxsize;
    __le16 s_oid_cursize;
    __le16 s_umount_state;
    char s_magic[10];
    __le16 s_fs_state;
    __le32 s_hash_function_code;
    __le16 s_tree_height;
    __le16 s_bmap_nr;
    __le16 s_version;
    __le16 s_reserved_for_journal;
} __attribute__((packed));

struct reiserfs_super_block {
    struct reiserfs_super_block_v1 s_v1;
    __u8 s_rest[REISERFS_SUPER_SIZE - sizeof(struct reiserfs_super_block_v1)];
} __attribute__((packed));

// The offsets follow from the fields: s_blocksize sits at 3*4 + 8*4 = 44, and s_magic four 16-bit
// fields later at 52.
static_assert(sizeof(struct reiserfs_super_block_v1) == 76);
static_assert(sizeof(struct reiserfs_super_block) == 204);
static_assert(offsetof(struct reiserfs_super_block_v1, s_blocksize) == 44);
static_assert(offsetof(struct reiserfs_super_block_v1, s_magic) == 52);
