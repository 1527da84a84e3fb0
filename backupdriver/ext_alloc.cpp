// ext2/3/4 allocation awareness, judged on the filesystem as it was when the session started.
//
// The first test of a session reads the super block and every group descriptor; nothing has been
// written past the hook for this session before that test, so they are read as they were at the
// start. A block bitmap is read when a write first needs it, or sooner: before any write that
// touches the bitmap block itself goes on, so that the filesystem can never have rewritten a
// bitmap the test has not read yet (a write reaches the disk only after this test has passed it).
// Whatever the test does not understand makes the session copy every write.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/highmem.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "ext_alloc.h"
#include "ext2.h"
#include "fs_blocks.h"
#include "work_records.h"

// More groups than this (32 TiB of 4 KiB blocks) make the group table too large to keep.
#define EXT_MAX_GROUPS (1u << 18)

#define EXT_KNOWN_INCOMPAT                                                                         \
    (EXT2_FEATURE_INCOMPAT_FILETYPE | EXT2_FEATURE_INCOMPAT_META_BG |                              \
     EXT3_FEATURE_INCOMPAT_EXTENTS | EXT4_FEATURE_INCOMPAT_64BIT | EXT4_FEATURE_INCOMPAT_MMP |     \
     EXT4_FEATURE_INCOMPAT_FLEX_BG | EXT4_FEATURE_INCOMPAT_EA_INODE |                              \
     EXT4_FEATURE_INCOMPAT_DIRDATA | EXT4_FEATURE_INCOMPAT_CSUM_SEED |                             \
     EXT4_FEATURE_INCOMPAT_LARGEDIR | EXT4_FEATURE_INCOMPAT_INLINE_DATA |                          \
     EXT4_FEATURE_INCOMPAT_ENCRYPT | EXT4_FEATURE_INCOMPAT_CASEFOLD)

#define EXT_KNOWN_RO_COMPAT                                                                        \
    (EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE |                     \
     EXT2_FEATURE_RO_COMPAT_BTREE_DIR | EXT4_FEATURE_RO_COMPAT_HUGE_FILE |                         \
     EXT4_FEATURE_RO_COMPAT_GDT_CSUM | EXT4_FEATURE_RO_COMPAT_DIR_NLINK |                          \
     EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE | EXT4_FEATURE_RO_COMPAT_QUOTA |                           \
     EXT4_FEATURE_RO_COMPAT_BIGALLOC | EXT4_FEATURE_RO_COMPAT_METADATA_CSUM |                      \
     EXT4_FEATURE_RO_COMPAT_READONLY | EXT4_FEATURE_RO_COMPAT_PROJECT |                            \
     EXT4_FEATURE_RO_COMPAT_VERITY | EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT)

int test_root(u32 a, u32 b)
{
    if (a == 0 || a == 1)
        return 1;
    while (a != 1) {
        if (a % b)
            return 0;
        a /= b;
    }
    return 1;
}

int ext_bg_has_super(struct ext2_super_block *sb, u32 group_blk)
{
    if (group_blk == 0)
        return 1;
    if (sb->s_feature_compat & EXT2_FEATURE_COMPAT_SPARSE_SUPER2)
        return group_blk == sb->s_backup_bgs[0] || group_blk == sb->s_backup_bgs[1];
    if (!(sb->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return 1;
    return test_root(group_blk, 3) || test_root(group_blk, 5) || test_root(group_blk, 7);
}

static u32 ext_block_size(struct ext2_super_block *sb)
{
    return 1024u << sb->s_log_block_size;
}

static u32 ext_desc_size(struct ext2_super_block *sb)
{
    return (sb->s_feature_incompat & EXT4_FEATURE_INCOMPAT_64BIT) ? sb->s_desc_size : 32;
}

static u32 ext_descs_per_block(struct ext2_super_block *sb)
{
    return ext_block_size(sb) / ext_desc_size(sb);
}

static bool ext_is_64bit(struct ext2_super_block *sb)
{
    return (sb->s_feature_incompat & EXT4_FEATURE_INCOMPAT_64BIT) &&
           ext_desc_size(sb) >= EXT4_DESC_SIZE_64BIT;
}

// The block that holds the super block: block 1 with 1 KiB blocks, else block 0.
static u32 ext_super_block_nr(struct ext2_super_block *sb)
{
    return ext_block_size(sb) == 1024 ? 1 : 0;
}

u64 ext_descriptor_loc(struct ext2_super_block *sb, u32 nr)
{
    if (!(sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) || nr < sb->s_first_meta_bg)
        return ext_super_block_nr(sb) + 1 + nr;
    printk("<3>%s: ERROR: This ext code has not been test!\n", VZT_NAME);
    u32 g = nr * ext_descs_per_block(sb);
    u32 has_super = ext_bg_has_super(sb, g) ? 1 : 0;
    // With 1 KiB blocks and no block in front of group 0, group 0's descriptors follow the super
    // block's own block.
    if (nr == 0 && ext_block_size(sb) == 1024 && sb->s_first_data_block == 0)
        has_super++;
    return sb->s_first_data_block + (u64)g * sb->s_blocks_per_group + has_super;
}

struct ext2_super_block *alloc_ext2_super_block(void)
{
    void *p = kmalloc(sizeof(struct ext2_super_block), GFP_NOIO);
    if (!p)
        p = kmalloc(sizeof(struct ext2_super_block), GFP_NOIO);
    return (struct ext2_super_block *)p;
}

void put_ext2_super_block(struct ext2_super_block *sb)
{
    if (sb)
        kfree(sb);
}

void put_ext_fs(struct ext_fs *fs)
{
    if (!fs)
        return;
    if (fs->group)
        vfree(fs->group);
    kfree(fs);
}

static const struct super_read ext_super_read = {
    "<3>%s: ERROR: Failed to get request queue while reading ext super block.\n",
    "<3>%s: ERROR: Failed to allocate page to read ext super block.\n",
    "<3>%s: ERROR: Failed to allocate bio to read ext super block.\n",
    "<3>%s: ERROR: Failed to allocate ext super block.\n",
    [] { return (void *)alloc_ext2_super_block(); },
    sizeof(struct ext2_super_block),
};

struct ext2_super_block *get_ext_super(struct cow_session *cs, struct bio *write,
                                       make_request_fn *savedMRF)
{
    return (struct ext2_super_block *)read_super(cs, write, savedMRF, &ext_super_read, 0,
                                                 EXT2_SUPER_OFFSET);
}

static bool power_of_two(u32 v)
{
    return v && (v & (v - 1)) == 0;
}

static u64 ext_blocks_count(struct ext2_super_block *sb)
{
    u64 count = sb->s_blocks_count;
    if (sb->s_feature_incompat & EXT4_FEATURE_INCOMPAT_64BIT)
        count |= (u64)sb->s_blocks_count_hi << 32;
    return count;
}

static u32 ext_inode_size(struct ext2_super_block *sb)
{
    return sb->s_rev_level == 0 ? EXT2_GOOD_OLD_INODE_SIZE : sb->s_inode_size;
}

// Why the test cannot judge this filesystem, or NULL when it can; fills the geometry.
static const char *understand_super(struct cow_session *cs, struct ext2_super_block *sb,
                                    struct ext_fs *fs)
{
    if (sb->s_magic != EXT2_SUPER_MAGIC)
        return "no ext2/3/4 super block magic";
    if (sb->s_log_block_size > 2)
        return "blocks larger than 4096 bytes";
    u32 bs = ext_block_size(sb);
    if (sb->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER)
        return "the journal needs recovery";
    if (sb->s_feature_incompat & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)
        return "an external journal device";
    if (sb->s_feature_incompat & ~(u32)EXT_KNOWN_INCOMPAT)
        return "an unknown incompatible feature";
    if (sb->s_feature_ro_compat & ~(u32)EXT_KNOWN_RO_COMPAT)
        return "an unknown read-only feature";
    u32 desc = ext_desc_size(sb);
    if (!power_of_two(desc) || desc < 32 || desc > EXT4_MAX_DESC_SIZE || desc > bs ||
        ((sb->s_feature_incompat & EXT4_FEATURE_INCOMPAT_64BIT) && desc < EXT4_DESC_SIZE_64BIT))
        return "a group descriptor size out of range";
    u32 inode_size = ext_inode_size(sb);
    if (!power_of_two(inode_size) || inode_size < EXT2_GOOD_OLD_INODE_SIZE || inode_size > bs ||
        sb->s_inodes_per_group == 0 || sb->s_inodes_per_group > bs * 8)
        return "inodes per group or inode size out of range";

    fs->block_bits = 10 + sb->s_log_block_size;
    fs->first_data_block = sb->s_first_data_block;
    fs->blocks_per_group = sb->s_blocks_per_group;
    fs->blocks_count = ext_blocks_count(sb);
    u32 bits_per_group = sb->s_blocks_per_group;
    if (sb->s_feature_ro_compat & EXT4_FEATURE_RO_COMPAT_BIGALLOC) {
        if (sb->s_log_frag_size <= sb->s_log_block_size || sb->s_log_frag_size > 20 ||
            sb->s_first_data_block != 0)
            return "a cluster size out of range";
        fs->cluster_bits = sb->s_log_frag_size - sb->s_log_block_size;
        bits_per_group = sb->s_frags_per_group;
        if ((u64)bits_per_group << fs->cluster_bits != sb->s_blocks_per_group)
            return "blocks per group that do not match clusters per group";
    }
    // Every bit of a group lies in its one bitmap block.
    if (bits_per_group == 0 || bits_per_group > bs * 8)
        return "blocks per group out of range";
    if (fs->first_data_block > (bs == 1024 ? 1u : 0u))
        return "a first data block out of range";
    u64 partition_blocks = cs->part.nr_sects >> (fs->block_bits - 9);
    if (fs->blocks_count <= fs->first_data_block || fs->blocks_count > partition_blocks)
        return "a filesystem larger than its partition";
    u64 groups = fs->blocks_count - fs->first_data_block + fs->blocks_per_group - 1;
    do_div(groups, fs->blocks_per_group);
    if (groups > EXT_MAX_GROUPS)
        return "too many block groups";
    fs->groups = (u32)groups;
    u32 descriptor_blocks = (fs->groups + ext_descs_per_block(sb) - 1) / ext_descs_per_block(sb);
    if ((sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) &&
        sb->s_first_meta_bg > descriptor_blocks)
        return "a first meta group out of range";
    return NULL;
}

static u64 group_first_block(const struct ext_fs *fs, u32 g)
{
    return fs->first_data_block + (u64)g * fs->blocks_per_group;
}

// The group a block lies in, and its place in the group.
static u32 group_of(const struct ext_fs *fs, u64 block, u32 *offset)
{
    u64 r = block - fs->first_data_block;
    *offset = do_div(r, fs->blocks_per_group);
    return (u32)r;
}

// Blocks at the start of a group that the super block backup and the descriptors take.
static u32 base_metadata_blocks(struct ext2_super_block *sb, const struct ext_fs *fs, u32 g)
{
    u32 per_block = ext_descs_per_block(sb);
    u32 blocks = ext_bg_has_super(sb, g) ? 1 : 0;
    if (!(sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) ||
        g / per_block < sb->s_first_meta_bg) {
        if (blocks) {
            u32 descriptor_blocks = (sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG)
                                        ? sb->s_first_meta_bg
                                        : (fs->groups + per_block - 1) / per_block;
            blocks += descriptor_blocks + sb->s_reserved_gdt_blocks;
        }
    } else {
        u32 in_meta_group = g % per_block;
        if (in_meta_group == 0 || in_meta_group == 1 || in_meta_group == per_block - 1)
            blocks++;
    }
    return blocks;
}

// Extends the metadata ends of the groups that blocks [first, first + count) lie in.
static void note_metadata(struct ext_fs *fs, u64 first, u64 count)
{
    u64 end = first + count;
    while (first < end) {
        u32 offset;
        u32 g = group_of(fs, first, &offset);
        u64 group_end = group_first_block(fs, g) + fs->blocks_per_group;
        u64 stop = end < group_end ? end : group_end;
        u32 meta_end = offset + (u32)(stop - first);
        if (meta_end > fs->group[g].meta_end)
            fs->group[g].meta_end = meta_end;
        first = stop;
    }
}

static bool inside(const struct ext_fs *fs, u64 first, u64 count)
{
    return first >= fs->first_data_block && first < fs->blocks_count &&
           count <= fs->blocks_count - first;
}

// Reads one descriptor block and fills its groups; NULL, or why the test cannot go on with it.
// A block that cannot be read is reported here and answered with "".
static const char *load_descriptor_block(struct cow_session *cs, struct fs_block_read *fbr,
                                         struct page *page, struct ext2_super_block *sb,
                                         struct ext_fs *fs, u32 nr)
{
    u32 bs = 1u << fs->block_bits;
    u64 loc = ext_descriptor_loc(sb, nr);
    if (!inside(fs, loc, 1) && !(loc < fs->blocks_count))
        return "a descriptor block outside the filesystem";
    fs_block_at(fbr, loc, bs);
    if (!read_fs_block_into(fbr, page, 0)) {
        printk("<3>%s: ERROR: Could not read block group block for block: %lu on session %d\n",
               VZT_NAME, (unsigned long)loc, session_id(cs));
        return "";
    }
    bool csum = sb->s_feature_ro_compat &
                (EXT4_FEATURE_RO_COMPAT_GDT_CSUM | EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
    u32 desc_size = ext_desc_size(sb), per_block = ext_descs_per_block(sb);
    u32 itable_blocks =
        (u32)(((u64)sb->s_inodes_per_group * ext_inode_size(sb) + bs - 1) >> fs->block_bits);
    const char *why = NULL;
    char *mapped = (char *)kmap_atomic(page, KM_USER0);
    for (u32 i = 0; i < per_block && !why; i++) {
        u32 g = nr * per_block + i;
        if (g >= fs->groups)
            break;
        struct ext4_group_desc d;
        memset(&d, 0, sizeof(d));
        memmove(&d, mapped + i * desc_size, desc_size < sizeof(d) ? desc_size : sizeof(d));
        u64 bitmap = d.lo.bg_block_bitmap, inode_bitmap = d.lo.bg_inode_bitmap,
            inode_table = d.lo.bg_inode_table;
        if (ext_is_64bit(sb)) {
            bitmap |= (u64)d.bg_block_bitmap_hi << 32;
            inode_bitmap |= (u64)d.bg_inode_bitmap_hi << 32;
            inode_table |= (u64)d.bg_inode_table_hi << 32;
        }
        if (!inside(fs, bitmap, 1) || !inside(fs, inode_bitmap, 1) ||
            !inside(fs, inode_table, itable_blocks)) {
            why = "group metadata outside the filesystem";
            break;
        }
        struct ext_group *grp = &fs->group[g];
        grp->bitmap = bitmap;
        // A bitmap never written counts only where the kernel itself takes it as such.
        if (d.lo.bg_flags & EXT4_BG_BLOCK_UNINIT)
            grp->flags |= csum && !fs->cluster_bits ? EXT_GROUP_COMPUTED : EXT_GROUP_ALLOCATED;
        note_metadata(fs, bitmap, 1);
        note_metadata(fs, inode_bitmap, 1);
        note_metadata(fs, inode_table, itable_blocks);
    }
    kunmap_atomic(mapped, KM_USER0);
    return why;
}

static void sift_down(u64 *a, u32 root, u32 n)
{
    for (u32 child; (child = 2 * root + 1) < n; root = child) {
        if (child + 1 < n && a[child + 1] > a[child])
            child++;
        if (a[root] >= a[child])
            return;
        u64 t = a[root];
        a[root] = a[child];
        a[child] = t;
    }
}

static void sort_blocks(u64 *a, u32 n)
{
    for (u32 i = n / 2; i-- > 0;)
        sift_down(a, i, n);
    for (u32 end = n; end-- > 1;) {
        u64 t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift_down(a, 0, end);
    }
}

// Reads every group descriptor; NULL, or why the test cannot judge (""  after a read failure's
// own message).
static const char *load_groups(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF,
                               struct ext2_super_block *sb, struct ext_fs *fs)
{
    unsigned long bytes = (unsigned long)fs->groups * (sizeof(struct ext_group) + sizeof(u64));
    fs->group = (struct ext_group *)vmalloc(bytes);
    if (!fs->group)
        return "no memory for the block group table";
    memset(fs->group, 0, bytes);
    fs->bitmaps = (u64 *)(fs->group + fs->groups);
    struct page *page = alloc_high_page();
    if (!page)
        return "no memory to read the group descriptors";
    struct fs_block_read fbr = {cs, bio->bi_bdev, savedMRF, 0, 0, 0, 0};
    u32 per_block = ext_descs_per_block(sb);
    u32 descriptor_blocks = (fs->groups + per_block - 1) / per_block;
    const char *why = NULL;
    for (u32 nr = 0; nr < descriptor_blocks && !why; nr++)
        why = load_descriptor_block(cs, &fbr, page, sb, fs, nr);
    __free_pages(page, 0);
    if (why)
        return why;
    for (u32 g = 0; g < fs->groups; g++) {
        u32 base = base_metadata_blocks(sb, fs, g);
        if (base > fs->group[g].meta_end)
            fs->group[g].meta_end = base;
        if (!(fs->group[g].flags & (EXT_GROUP_COMPUTED | EXT_GROUP_ALLOCATED)))
            fs->bitmaps[fs->nr_bitmaps++] = fs->group[g].bitmap;
    }
    sort_blocks(fs->bitmaps, fs->nr_bitmaps);
    return NULL;
}

// Loads the super block and the group table. 0 when the session can judge writes; otherwise
// exclusion is off, with the reason in the log.
static int load_ext_fs(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    cs->ext_sb = get_ext_super(cs, bio, savedMRF);
    if (!cs->ext_sb) {
        printk("<3>%s: ERROR: Could not get ext super block, disabling unallocated excludes.",
               VZT_NAME);
        disable_exclusion(cs);
        return -1;
    }
    struct ext_fs *fs = (struct ext_fs *)kmalloc(sizeof(*fs), GFP_NOIO);
    const char *why = "no memory for the filesystem's layout";
    if (fs) {
        memset(fs, 0, sizeof(*fs));
        why = understand_super(cs, cs->ext_sb, fs);
        if (!why)
            why = load_groups(cs, bio, savedMRF, cs->ext_sb, fs);
    }
    if (why) {
        if (*why)
            printk("<6>%s: INFO: session %d copies every write: %s.\n", VZT_NAME, session_id(cs),
                   why);
        put_ext_fs(fs);
        disable_exclusion(cs);
        return -1;
    }
    cs->ext_fs = fs;
    return 0;
}

// The first bitmap at or after `block` in the ascending list.
static u32 first_bitmap_from(const struct ext_fs *fs, u64 block)
{
    u32 lo = 0, hi = fs->nr_bitmaps;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (fs->bitmaps[mid] < block)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Reads the bitmaps among blocks [first, last] before the write may change them. False when one
// cannot be read (after its message).
static bool keep_bitmaps_written(struct cow_session *cs, struct fs_block_read *fbr, u64 first,
                                 u64 last)
{
    const struct ext_fs *fs = cs->ext_fs;
    for (u32 i = first_bitmap_from(fs, first); i < fs->nr_bitmaps && fs->bitmaps[i] <= last; i++) {
        fs_block_at(fbr, fs->bitmaps[i], 1u << fs->block_bits);
        if (!read_fs_block(fbr)) {
            printk("<3>%s: ERROR: Could not read bitmap block for block: %lu on session %d\n",
                   VZT_NAME, (unsigned long)fs->bitmaps[i], session_id(cs));
            return false;
        }
    }
    return true;
}

// Whether a block was allocated at the start: 1 or 0; -1 when its bitmap cannot be read.
static int ext_block_bit(struct cow_session *cs, struct fs_block_read *fbr, u64 b)
{
    const struct ext_fs *fs = cs->ext_fs;
    // The boot block in front of group 0 and the partition past the filesystem belong to no
    // group: keep whatever is written there.
    if (b < fs->first_data_block || b >= fs->blocks_count)
        return 1;
    u32 offset;
    const struct ext_group *grp = &fs->group[group_of(fs, b, &offset)];
    if (grp->flags & EXT_GROUP_ALLOCATED)
        return 1;
    if (grp->flags & EXT_GROUP_COMPUTED)
        return offset < grp->meta_end;
    fs_block_at(fbr, grp->bitmap, 1u << fs->block_bits);
    return cached_bit(fbr, offset >> fs->cluster_bits);
}

int is_ext_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (!cs->ext_fs && load_ext_fs(cs, bio, savedMRF))
        return 1;
    u64 starting_block, ending_block;
    if (!written_blocks(cs, bio, cs->ext_fs->block_bits, &starting_block, &ending_block))
        return 0;
    struct fs_block_read fbr = {cs, bio->bi_bdev, savedMRF, 0, 0, 0, 0};
    if (!keep_bitmaps_written(cs, &fbr, starting_block, ending_block)) {
        disable_exclusion(cs);
        return 1;
    }
    int is_alloc = 0;
    for (u64 b = starting_block; b <= ending_block; b++) {
        int bit = ext_block_bit(cs, &fbr, b);
        if (bit < 0) {
            disable_exclusion(cs);
            return is_alloc + 1;
        }
        is_alloc += bit;
    }
    return is_alloc;
}
