// ext2/3/4 allocation awareness. The super block is read once per session; a block's group
// descriptor and its group's bitmap are read the first time a write touches the group.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/highmem.h>
#include <linux/string.h>

#include "ext_alloc.h"
#include "ext2.h"
#include "fs_blocks.h"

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
    if (!(sb->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return 1;
    return test_root(group_blk, 3) || test_root(group_blk, 5) || test_root(group_blk, 7);
}

static u32 ext_block_size(struct ext2_super_block *sb)
{
    return 1024u << sb->s_log_block_size;
}

u32 ext_descriptor_loc(struct ext2_super_block *sb, u32 nr)
{
    if (!(sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) || nr < sb->s_first_meta_bg)
        return sb->s_first_data_block + 1 + nr;
    printk("<3>%s: ERROR: This ext code has not been test!\n", VZT_NAME);
    u32 g = nr * (ext_block_size(sb) / 32);
    return sb->s_first_data_block + g * sb->s_blocks_per_group + (ext_bg_has_super(sb, g) ? 1 : 0);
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

// A copy no mounted filesystem of these kernels has, which a failed read may leave, is refused.
static bool plausible_ext_super(struct ext2_super_block *sb)
{
    return sb->s_log_block_size <= 2 && sb->s_blocks_per_group != 0;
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
    struct ext2_super_block *sb = (struct ext2_super_block *)read_super(
        cs, write, savedMRF, &ext_super_read, 0, EXT2_SUPER_OFFSET);
    if (sb && !plausible_ext_super(sb)) {
        put_ext2_super_block(sb);
        return NULL;
    }
    return sb;
}

// One block's bit in its group's bitmap; -1 when a metadata block could not be read.
static int ext_block_bit(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF, u32 b)
{
    struct ext2_super_block *sb = cs->ext_sb;
    u32 bs = ext_block_size(sb);
    u32 blocks_per_page = PAGE_SIZE / bs;
    // The boot block in front of group 0 belongs to no group: keep whatever is written there.
    if (b < sb->s_first_data_block)
        return 1;
    u32 r = b - sb->s_first_data_block;
    u32 start_group = r / sb->s_blocks_per_group;
    u32 bit = r % sb->s_blocks_per_group;
    u32 descs_per_block = bs / 32;
    u32 descrp_block_loc = ext_descriptor_loc(sb, start_group / descs_per_block);

    struct fs_block_read fbr = {cs,
                                bio->bi_bdev,
                                savedMRF,
                                descrp_block_loc,
                                bs,
                                descrp_block_loc / blocks_per_page,
                                (descrp_block_loc % blocks_per_page) * bs};
    struct page *page = read_fs_block(&fbr);
    if (!page) {
        printk("<3>%s: ERROR: Could not read block group block for block: %lu on session %d\n",
               VZT_NAME, (unsigned long)descrp_block_loc, cs->clone_id);
        return -1;
    }
    struct ext2_group_desc desc;
    char *mapped = (char *)kmap_atomic(page, KM_USER0);
    memmove(&desc, mapped + fbr.page_off + (start_group % descs_per_block) * 32, sizeof(desc));
    kunmap_atomic(mapped, KM_USER0);

    u32 bitmap_loc = desc.bg_block_bitmap;
    fbr.block_num = bitmap_loc;
    fbr.page_num = bitmap_loc / blocks_per_page;
    fbr.page_off = (bitmap_loc % blocks_per_page) * bs;
    page = read_fs_block(&fbr);
    if (!page) {
        printk("<3>%s: ERROR: Could not read bitmap block for block: %lu on session %d\n", VZT_NAME,
               (unsigned long)bitmap_loc, cs->clone_id);
        return -1;
    }
    mapped = (char *)kmap_atomic(page, KM_USER0);
    int set = isSet((const u32 *)(mapped + fbr.page_off), bit);
    kunmap_atomic(mapped, KM_USER0);
    return set;
}

int is_ext_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (!cs->ext_sb) {
        cs->ext_sb = get_ext_super(cs, bio, savedMRF);
        if (!cs->ext_sb) {
            printk("<3>%s: ERROR: Could not get ext super block, disabling unallocated excludes.",
                   VZT_NAME);
            disable_exclusion(cs);
            return 1;
        }
    }
    if (bio->bi_size == 0)
        return 0;
    u32 bs = ext_block_size(cs->ext_sb);
    u64 off = (bio->bi_sector - cs->part.start_sect) * 512;
    u32 starting_block = (u32)div(off, bs);
    u32 ending_block = (u32)div(off + bio->bi_size - 1, bs);
    int is_alloc = 0;
    for (u64 b = starting_block; b <= ending_block; b++) {
        int bit = ext_block_bit(cs, bio, savedMRF, (u32)b);
        if (bit < 0) {
            disable_exclusion(cs);
            return is_alloc + 1;
        }
        is_alloc += bit;
    }
    return is_alloc;
}
