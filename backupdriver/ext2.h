/*
 * Lays out the ext2 super block and group descriptor byte for byte, and defines the feature, flag
 * and size values the allocation test checks them against. Raw disk bytes are copied over these
 * structures, so each field must sit at its on-disk offset: padding arrays fill the gaps between
 * the fields used, and the static_asserts pin those offsets.
 */
#pragma once

// The published on-disk ext2 layouts the allocation test reads, with the fields ext3 and ext4
// added to them. All fields are little-endian, as the host is.
#include <linux/types.h>
#include <stddef.h>

// The super block starts 1024 bytes into the partition whatever the block size: with 1 KiB blocks
// it fills block 1, with 2 or 4 KiB blocks it lies inside block 0.
#define EXT2_SUPER_OFFSET 1024
#define EXT2_SUPER_SIZE 1024
#define EXT2_SUPER_MAGIC 0xEF53

// With this flag, super block backups lie only in group 0 and the two groups named in
// s_backup_bgs.
#define EXT2_FEATURE_COMPAT_SPARSE_SUPER2 0x0200

#define EXT2_FEATURE_INCOMPAT_COMPRESSION 0x0001
#define EXT2_FEATURE_INCOMPAT_FILETYPE 0x0002
// The test refuses a filesystem with either of these two flags, and with any incompatible flag
// missing from EXT_KNOWN_INCOMPAT.
#define EXT3_FEATURE_INCOMPAT_RECOVER 0x0004
#define EXT3_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008
// From descriptor block s_first_meta_bg on, descriptor blocks lie inside their own meta group
// instead of following the super block.
#define EXT2_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT3_FEATURE_INCOMPAT_EXTENTS 0x0040
#define EXT4_FEATURE_INCOMPAT_64BIT 0x0080
#define EXT4_FEATURE_INCOMPAT_MMP 0x0100
#define EXT4_FEATURE_INCOMPAT_FLEX_BG 0x0200
#define EXT4_FEATURE_INCOMPAT_EA_INODE 0x0400
#define EXT4_FEATURE_INCOMPAT_DIRDATA 0x1000
#define EXT4_FEATURE_INCOMPAT_CSUM_SEED 0x2000
#define EXT4_FEATURE_INCOMPAT_LARGEDIR 0x4000
#define EXT4_FEATURE_INCOMPAT_INLINE_DATA 0x8000
#define EXT4_FEATURE_INCOMPAT_ENCRYPT 0x10000
#define EXT4_FEATURE_INCOMPAT_CASEFOLD 0x20000

// Without this flag every group holds a super block backup; with it only groups 0 and 1 and powers
// of 3, 5 or 7 do, e.g. 9, 25 and 49.
#define EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT2_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT2_FEATURE_RO_COMPAT_BTREE_DIR 0x0004
#define EXT4_FEATURE_RO_COMPAT_HUGE_FILE 0x0008
#define EXT4_FEATURE_RO_COMPAT_GDT_CSUM 0x0010
#define EXT4_FEATURE_RO_COMPAT_DIR_NLINK 0x0020
#define EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE 0x0040
#define EXT4_FEATURE_RO_COMPAT_QUOTA 0x0100
// Each bitmap bit then covers 2^(s_log_frag_size - s_log_block_size) blocks; e.g. 4 KiB blocks and
// 64 KiB clusters give 16 blocks per bit.
#define EXT4_FEATURE_RO_COMPAT_BIGALLOC 0x0200
#define EXT4_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400
#define EXT4_FEATURE_RO_COMPAT_READONLY 0x1000
#define EXT4_FEATURE_RO_COMPAT_PROJECT 0x2000
#define EXT4_FEATURE_RO_COMPAT_VERITY 0x8000
#define EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT 0x10000

// A group with this bg_flags bit counts by its metadata alone only when a checksum feature is on
// and bigalloc is off; otherwise the whole group counts as allocated.
#define EXT4_BG_BLOCK_UNINIT 0x0002

#define EXT2_GOOD_OLD_INODE_SIZE 128
#define EXT4_DESC_SIZE_64BIT 64
#define EXT4_MAX_DESC_SIZE 1024

struct ext2_super_block {
    __le32 s_inodes_count;
    __le32 s_blocks_count;
    __le32 s_r_blocks_count;
    __le32 s_free_blocks_count;
    __le32 s_free_inodes_count;
    __le32 s_first_data_block;
    __le32 s_log_block_size;
    __le32 s_log_frag_size; // the cluster size with bigalloc
    __le32 s_blocks_per_group;
    __le32 s_frags_per_group; // clusters per group with bigalloc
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
    // Padding from the end of s_feature_ro_compat at byte 104 up to byte 206; each gap array is
    // sized from the two offsets it spans.
    __u8 s_unused_until_reserved_gdt[206 - 104];
    __le16 s_reserved_gdt_blocks;
    __u8 s_unused_until_desc_size[254 - 208];
    __le16 s_desc_size;
    __le32 s_default_mount_opts;
    __le32 s_first_meta_bg;
    __u8 s_unused_until_blocks_count_hi[336 - 264];
    __le32 s_blocks_count_hi;
    __u8 s_unused_until_backup_bgs[588 - 340];
    __le32 s_backup_bgs[2];
    // s_backup_bgs ends at 588 + 8 = 596, so this fills the structure to 1024 bytes.
    __u8 s_reserved[EXT2_SUPER_SIZE - 596];
};

// A group descriptor: its first 32 bytes are ext2's; ext4 with 64-byte descriptors adds the high
// words of the block numbers.
struct ext2_group_desc {
    __le32 bg_block_bitmap;
    __le32 bg_inode_bitmap;
    __le32 bg_inode_table;
    __le16 bg_free_blocks_count;
    __le16 bg_free_inodes_count;
    __le16 bg_used_dirs_count;
    __le16 bg_flags;
    __le32 bg_reserved[3];
};

// A descriptor shorter than 64 bytes is copied into a zeroed one, so its high words stay 0; they
// are used only with 64BIT and a descriptor of at least 64 bytes.
struct ext4_group_desc {
    struct ext2_group_desc lo;
    __le32 bg_block_bitmap_hi;
    __le32 bg_inode_bitmap_hi;
    __le32 bg_inode_table_hi;
    // bg_inode_table_hi ends at byte 44; this pads the descriptor to 64 bytes.
    __u8 bg_rest[64 - 44];
};

// A miscounted padding array stops the build here instead of leaving fields read at the wrong
// offsets.
static_assert(sizeof(struct ext2_super_block) == 1024);
static_assert(offsetof(struct ext2_super_block, s_blocks_count) == 4);
static_assert(offsetof(struct ext2_super_block, s_first_data_block) == 20);
static_assert(offsetof(struct ext2_super_block, s_log_block_size) == 24);
static_assert(offsetof(struct ext2_super_block, s_log_frag_size) == 28);
static_assert(offsetof(struct ext2_super_block, s_blocks_per_group) == 32);
static_assert(offsetof(struct ext2_super_block, s_frags_per_group) == 36);
static_assert(offsetof(struct ext2_super_block, s_inodes_per_group) == 40);
static_assert(offsetof(struct ext2_super_block, s_magic) == 56);
static_assert(offsetof(struct ext2_super_block, s_rev_level) == 76);
static_assert(offsetof(struct ext2_super_block, s_inode_size) == 88);
static_assert(offsetof(struct ext2_super_block, s_feature_compat) == 92);
static_assert(offsetof(struct ext2_super_block, s_feature_incompat) == 96);
static_assert(offsetof(struct ext2_super_block, s_feature_ro_compat) == 100);
static_assert(offsetof(struct ext2_super_block, s_reserved_gdt_blocks) == 206);
static_assert(offsetof(struct ext2_super_block, s_desc_size) == 254);
static_assert(offsetof(struct ext2_super_block, s_first_meta_bg) == 260);
static_assert(offsetof(struct ext2_super_block, s_blocks_count_hi) == 336);
static_assert(offsetof(struct ext2_super_block, s_backup_bgs) == 588);
static_assert(sizeof(struct ext2_group_desc) == 32);
static_assert(offsetof(struct ext2_group_desc, bg_block_bitmap) == 0);
static_assert(offsetof(struct ext2_group_desc, bg_flags) == 18);
static_assert(sizeof(struct ext4_group_desc) == 64);
static_assert(offsetof(struct ext4_group_desc, bg_block_bitmap_hi) == 32);
static_assert(offsetof(struct ext4_group_desc, bg_inode_table_hi) == 40);
