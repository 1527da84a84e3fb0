// reiserfs allocation awareness.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/highmem.h>
#include <linux/string.h>

#include "reiser_alloc.h"
#include "reiserfs.h"
#include "fs_blocks.h"

static int has_magic(struct reiserfs_super_block *rs, const char *magic)
{
    return strncmp(rs->s_v1.s_magic, magic, strlen(magic)) == 0;
}

int isReiserfs35MagicString(struct reiserfs_super_block *rs)
{
    return has_magic(rs, REISERFS_35_MAGIC);
}
int isReiserfs36MagicString(struct reiserfs_super_block *rs)
{
    return has_magic(rs, REISERFS_36_MAGIC);
}
int isReiserfsJrMagicString(struct reiserfs_super_block *rs)
{
    return has_magic(rs, REISERFS_JR_MAGIC);
}

int is_any_reiserfs_magic_string(struct reiserfs_super_block *rs)
{
    return isReiserfs35MagicString(rs) || isReiserfs36MagicString(rs) ||
           isReiserfsJrMagicString(rs);
}

struct reiserfs_super_block *alloc_reiser_super_block(void)
{
    void *p = kmalloc(sizeof(struct reiserfs_super_block), GFP_NOIO);
    if (!p)
        p = kmalloc(sizeof(struct reiserfs_super_block), GFP_NOIO);
    return (struct reiserfs_super_block *)p;
}

void put_reiser_super_block(struct reiserfs_super_block *rs)
{
    if (rs)
        kfree(rs);
}

// A block size no mounted reiserfs has, which a failed read may leave, is refused too.
static bool plausible_reiser_super(struct reiserfs_super_block *rs)
{
    u16 bs = rs->s_v1.s_blocksize;
    return is_any_reiserfs_magic_string(rs) && bs >= 512 && bs <= 4096 && (bs & (bs - 1)) == 0;
}

static const struct super_read reiser_super_read = {
    "<3>%s: ERROR: Failed to get request queue while reading reiser super block.\n",
    "<3>%s: ERROR: Failed to allocate page to read reiser super block.\n",
    "<3>%s: ERROR: Failed to allocate bio to read reiser super block.\n",
    "<3>%s: ERROR: Failed to allocate reiser super block.\n",
    [] { return (void *)alloc_reiser_super_block(); },
    sizeof(struct reiserfs_super_block),
};

struct reiserfs_super_block *get_reiser_super_from_block(struct cow_session *cs, struct bio *write,
                                                         make_request_fn *savedMRF,
                                                         int four_k_block)
{
    struct reiserfs_super_block *rs = (struct reiserfs_super_block *)read_super(
        cs, write, savedMRF, &reiser_super_read, (sector_t)four_k_block, 0);
    if (rs && !plausible_reiser_super(rs)) {
        put_reiser_super_block(rs);
        rs = NULL;
    }
    cs->reiser_sb_block = four_k_block;
    return rs;
}

struct reiserfs_super_block *get_reiser_super(struct cow_session *cs, struct bio *write,
                                              make_request_fn *savedMRF)
{
    struct reiserfs_super_block *rs = get_reiser_super_from_block(cs, write, savedMRF, 16);
    return rs ? rs : get_reiser_super_from_block(cs, write, savedMRF, 2);
}

int is_reiser_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    if (!cs->reiser_sb) {
        cs->reiser_sb = get_reiser_super(cs, bio, savedMRF);
        if (!cs->reiser_sb) {
            printk("<3>%s: ERROR: Could not get reiser super block, disabling unallocated "
                   "excludes.\n",
                   VZT_NAME);
            disable_exclusion(cs);
            return 1;
        }
    }
    if (bio->bi_size == 0)
        return 0;
    u32 bs = cs->reiser_sb->s_v1.s_blocksize;
    u32 blocks_per_page = PAGE_SIZE / bs;
    u32 bits_per_bitmap = bs * 8;
    u64 off = (bio->bi_sector - cs->part.start_sect) * 512;
    u32 starting_block = (u32)div(off, bs);
    u32 ending_block = (u32)div(off + bio->bi_size - 1, bs);
    int is_alloc = 0;
    for (u64 b = starting_block; b <= ending_block; b++) {
        u32 group = (u32)div(b, bits_per_bitmap);
        u32 loc = cs->reiser_sb_block == 16 ? (group ? group * bits_per_bitmap : 17)
                                            : cs->reiser_sb_block + 1 + group;
        struct fs_block_read fbr = {cs,
                                    bio->bi_bdev,
                                    savedMRF,
                                    loc,
                                    bs,
                                    loc / blocks_per_page,
                                    (loc % blocks_per_page) * bs};
        struct page *page = read_fs_block(&fbr);
        if (!page) {
            printk("<3>%s: ERROR: Could not read bitmap block for block: %lu on session %d\n",
                   VZT_NAME, (unsigned long)loc, cs->clone_id);
            disable_exclusion(cs);
            return is_alloc + 1;
        }
        char *mapped = (char *)kmap_atomic(page, KM_USER0);
        is_alloc += isSet((const u32 *)(mapped + fbr.page_off), (u32)b % bits_per_bitmap) + 1;
        kunmap_atomic(mapped, KM_USER0);
    }
    return is_alloc;
}
