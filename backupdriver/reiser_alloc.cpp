// reiserfs allocation awareness.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/highmem.h>
#include <linux/string.h>

#include "reiser_alloc.h"
#include "reiserfs.h"
#include "fs_blocks.h"

// Compares only the magic's own length, without a terminator, so bytes of the 10-byte field beyond
// it are ignored. "ReIsEr2Fs" still fails the "ReIsErFs" test at its seventh byte.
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

// Tries once more when the first GFP_NOIO allocation fails, and returns NULL only when both
// attempts do.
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
    // Example: 4096 passes; 0 fails the lower bound and 8192 the upper; 1536 fails the
    // power-of-two test, since 1536 & 1535 is 1024.
    u16 bs = rs->s_v1.s_blocksize;
    return is_any_reiserfs_magic_string(rs) && bs >= 512 && bs <= 4096 && (bs & (bs - 1)) == 0;
}

// The message read_super logs for each kind of failure, the allocator of the buffer it fills, and
// that buffer's size.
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
    // A read that returned data without reiserfs magic or with an unusable block size is freed and
    // treated as no super block.
    if (rs && !plausible_reiser_super(rs)) {
        put_reiser_super_block(rs);
        rs = NULL;
    }
    // Recorded even when the read failed, so after both tries fail it holds 2. reiser_bitmap_loc
    // picks its layout by this value.
    cs->reiser_sb_block = four_k_block;
    return rs;
}

struct reiserfs_super_block *get_reiser_super(struct cow_session *cs, struct bio *write,
                                              make_request_fn *savedMRF)
{
    // Blocks 16 and 2 of 4 KiB are the 64 KiB and 8 KiB places. The 64 KiB one is tried first and
    // wins when both would read.
    struct reiserfs_super_block *rs = get_reiser_super_from_block(cs, write, savedMRF, 16);
    return rs ? rs : get_reiser_super_from_block(cs, write, savedMRF, 2);
}

// Where bitmap block `group` lies, in blocks of `bs` bytes. With the super block at 64 KiB the
// first bitmap follows it and the others open the stretch they describe; with it at 8 KiB (the
// old 4 KiB-block layout) they all follow it.
static u64 reiser_bitmap_loc(struct cow_session *cs, u32 bs, u64 group)
{
    // Example with bs 4096 and the super block at 64 KiB: group 0 lies at 65536/4096+1 = 17, and
    // group 2 at 2*4096*8 = 65536, the first block of the stretch it covers. With the super block
    // at block 2, group 2 lies at 2+1+2 = 5.
    if (cs->reiser_sb_block == 16)
        return group ? group * bs * 8 : 65536 / bs + 1;
    return cs->reiser_sb_block + 1 + group;
}

static u64 reiser_bitmaps(struct cow_session *cs)
{
    // One bitmap block holds bs*8 bits, hence log2(bs)+3, and the count rounds up. Example: 100000
    // blocks of 4096 bytes need (100000+32767)>>15 = 4 bitmaps.
    u32 bits_per_bitmap_bits = log2_of(cs->reiser_sb->s_v1.s_blocksize) + 3;
    u64 count = cs->reiser_sb->s_v1.s_block_count;
    return (count + (1u << bits_per_bitmap_bits) - 1) >> bits_per_bitmap_bits;
}

// Why the test cannot judge this filesystem, or NULL when it can.
static const char *understand_reiser_super(struct cow_session *cs)
{
    u32 bs = cs->reiser_sb->s_v1.s_blocksize;
    u64 count = cs->reiser_sb->s_v1.s_block_count;
    u64 partition_blocks = cs->part.nr_sects >> (log2_of(bs) - 9);
    // A zero count is refused first, which also keeps reiser_bitmaps(cs)-1 below from wrapping. A
    // 4096-byte block spans 8 sectors, so the sector count is shifted right by 3.
    if (count == 0 || count > partition_blocks)
        return "a filesystem larger than its partition";
    // Only the first and the last bitmap are checked against the block count.
    if (reiser_bitmap_loc(cs, bs, 0) >= count ||
        reiser_bitmap_loc(cs, bs, reiser_bitmaps(cs) - 1) >= count)
        return "bitmaps outside the filesystem";
    return NULL;
}

// Reads the bitmaps among blocks [first, last] before the write may change them. False when one
// cannot be read (after its message).
static bool keep_reiser_bitmaps_written(struct cow_session *cs, struct fs_block_read *fbr,
                                        u64 first, u64 last)
{
    u32 bs = cs->reiser_sb->s_v1.s_blocksize;
    for (u64 g = 0, n = reiser_bitmaps(cs); g < n; g++) {
        u64 loc = reiser_bitmap_loc(cs, bs, g);
        // Under the 64 KiB layout, group 0 never ends the loop. From group 1 on, and throughout
        // the 8 KiB layout, locations rise with g, so the first one past last ends it.
        if (loc > last && (g > 0 || cs->reiser_sb_block != 16))
            break;
        if (loc < first || loc > last)
            continue;
        fs_block_at(fbr, loc, bs);
        if (!read_fs_block(fbr)) {
            printk("<3>%s: ERROR: Could not read bitmap block for block: %lu on session %d\n",
                   VZT_NAME, (unsigned long)loc, session_id(cs));
            return false;
        }
    }
    return true;
}

int is_reiser_block_alloc(struct cow_session *cs, struct bio *bio, make_request_fn *savedMRF)
{
    // The super block is read once per session and kept. If it cannot be read, or the filesystem
    // cannot be judged, exclusion is disabled and 1 is returned so the write is copied.
    if (!cs->reiser_sb) {
        cs->reiser_sb = get_reiser_super(cs, bio, savedMRF);
        if (!cs->reiser_sb) {
            printk("<3>%s: ERROR: Could not get reiser super block, disabling unallocated "
                   "excludes.\n",
                   VZT_NAME);
            disable_exclusion(cs);
            return 1;
        }
        const char *why = understand_reiser_super(cs);
        if (why) {
            printk("<6>%s: INFO: session %d copies every write: %s.\n", VZT_NAME, session_id(cs),
                   why);
            disable_exclusion(cs);
            return 1;
        }
    }
    u32 bs = cs->reiser_sb->s_v1.s_blocksize;
    u32 block_bits = log2_of(bs);
    u32 bits_per_bitmap_bits = block_bits + 3;
    u64 count = cs->reiser_sb->s_v1.s_block_count;
    u64 starting_block, ending_block;
    if (!written_blocks(cs, bio, block_bits, &starting_block, &ending_block))
        return 0;
    struct fs_block_read fbr = {cs, bio->bi_bdev, savedMRF, 0, 0, 0, 0};
    if (!keep_reiser_bitmaps_written(cs, &fbr, starting_block, ending_block)) {
        disable_exclusion(cs);
        return 1;
    }
    int is_alloc = 0;
    for (u64 b = starting_block; b <= ending_block; b++) {
        // Past the filesystem nothing is free; every block counts once more besides its bit.
        int bit = 1;
        if (b < count) {
            // Example with 4096-byte blocks: block 40000 is bit 40000 & 32767 = 7232 of group
            // 40000 >> 15 = 1.
            fs_block_at(&fbr, reiser_bitmap_loc(cs, bs, b >> bits_per_bitmap_bits), bs);
            bit = cached_bit(&fbr, (u32)(b & ((1u << bits_per_bitmap_bits) - 1)));
        }
        // A negative bit disables exclusion; returning the sum so far plus one keeps the result
        // above zero.
        if (bit < 0) {
            disable_exclusion(cs);
            return is_alloc + 1;
        }
        // Each block adds 1 or 2. Blocks 10 to 12 with bits 1, 0 and 1 give 2+1+2 = 5, so a
        // nonempty range never sums to 0.
        is_alloc += bit + 1;
    }
    return is_alloc;
}
