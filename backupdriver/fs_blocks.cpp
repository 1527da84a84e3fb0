// Metadata reads for the allocation tests, and the metadata-block cache.
#include <linux/kernel.h>
#include <linux/bio.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/slab.h>
#include <linux/completion.h>
#include <linux/string.h>

#include "fs_blocks.h"
#include "fc.h"
#include "module_entries.h"
#include "trees.h"
#include "work_records.h"

// Runs when one of the module's own metadata reads ends: it wakes the reader waiting in
// read_metadata, and the enter/leave pair counts the callback as a request inside the module,
// which unload waits out.
static void end_metadata_read(struct bio *bio)
{
    request_enters_module();
    complete((struct completion *)bio->bi_private);
    request_leaves_module();
}

// On kernels that end a bio in several calls, the wake-up comes only once no bytes remain.
DEFINE_BIO_END_IO(cow_endIO, end_metadata_read)

u64 div(u64 x, u64 y)
{
    // do_div leaves the quotient in x and takes the divisor as 32 bits; div(10, 3) gives 3.
    do_div(x, (u32)y);
    return x;
}

int isSet(const u32 *addr, u32 nr)
{
    // Bit nr lies in word nr / 32 at position nr % 32: nr = 37 tests bit 5 of addr[1].
    return (addr[nr / 32] >> (nr % 32)) & 1;
}

u32 log2_of(u32 power_of_two)
{
    // Counts up until 1 << bits reaches the value: 4096 gives 12, and 1 gives 0.
    u32 bits = 0;
    while ((1u << bits) < power_of_two)
        bits++;
    return bits;
}

void fs_block_at(struct fs_block_read *fbr, u64 block, u32 block_size)
{
    // With 1024-byte blocks and 4 KiB pages, block_bits is 10 and a page holds 1 << 2 blocks:
    // block 7 lands in page 1 at offset (7 & 3) << 10 = 3072.
    u32 block_bits = log2_of(block_size);
    u32 blocks_per_page_bits = PAGE_SHIFT - block_bits;
    fbr->block_num = block;
    fbr->block_size = block_size;
    fbr->page_num = block >> blocks_per_page_bits;
    fbr->page_off = ((u32)block & ((1u << blocks_per_page_bits) - 1)) << block_bits;
}

bool written_blocks(struct cow_session *cs, struct bio *bio, u32 block_bits, u64 *first, u64 *last)
{
    // Everything is in bytes, and the write is clipped to the partition. With the partition at
    // sector 63, a 4096-byte write at sector 61 and block_bits 12: from = 32256, to = 35328, so
    // first and last are both block 0.
    u64 part_first = (u64)cs->part.start_sect << 9;
    u64 part_end = part_first + ((u64)cs->part.nr_sects << 9);
    u64 write_first = (u64)bio->bi_sector << 9;
    u64 write_end = write_first + bio->bi_size;
    u64 from = write_first > part_first ? write_first : part_first;
    u64 to = write_end < part_end ? write_end : part_end;
    if (from >= to)
        return false;
    *first = (from - part_first) >> block_bits;
    *last = (to - 1 - part_first) >> block_bits;
    return true;
}

// Reads part of one page from the device through the submit thread and waits for it; false when
// the read could not be sent or ended in an error (its page then holds no metadata).
static bool read_metadata(struct cow_session *cs, struct request_queue *q,
                          make_request_fn *savedMRF, struct bio *bio, struct block_device *bdev,
                          sector_t sector, struct page *page, unsigned len, unsigned offset)
{
    // The completion lives on this stack frame, so once the bio is handed off this function must
    // wait for it before returning.
    DECLARE_COMPLETION_ONSTACK(done);
    bio->bi_rw = READ;
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_end_io = cow_endIO;
    bio->bi_private = &done;
    // bio_add_page returns the bytes it added; fewer than len means the range did not fit in the
    // bio.
    if (bio_add_page(bio, page, len, offset) != (int)len)
        return false;
    if (submitMRF(cs, q, savedMRF, bio))
        return false;
    wait_for_completion(&done);
    // The flag is clear when the read ended in an error.
    return test_bit(BIO_UPTODATE, &bio->bi_flags);
}

void *read_super(struct cow_session *cs, struct bio *write, make_request_fn *savedMRF,
                 const struct super_read *how, sector_t four_k_block, size_t offset)
{
    // The super block is read from the disk the write targets.
    struct request_queue *q = write->bi_bdev->bd_disk ? write->bi_bdev->bd_disk->queue : NULL;
    if (!q) {
        printk(how->no_queue, VZT_NAME);
        return NULL;
    }
    struct page *page = alloc_high_page();
    if (!page) {
        printk(how->no_page, VZT_NAME);
        return NULL;
    }
    struct bio *bio = alloc_bio(BIO_MAX_PAGES);
    if (!bio) {
        printk(how->no_bio, VZT_NAME);
        __free_pages(page, 0);
        return NULL;
    }
    void *copy = how->alloc_copy();
    if (!copy) {
        printk(how->no_copy, VZT_NAME);
        bio_put(bio);
        __free_pages(page, 0);
        return NULL;
    }
    bool read = read_metadata(cs, q, savedMRF, bio, write->bi_bdev,
                              cs->part.start_sect + four_k_block * 8, page, PAGE_SIZE, 0);
    if (read) {
        char *mapped = (char *)kmap_atomic(page, KM_USER0);
        memmove(copy, mapped + offset, how->size);
        kunmap_atomic(mapped, KM_USER0);
    }
    bio_put(bio);
    __free_pages(page, 0);
    // The page and bio are freed on both outcomes; the copy is kept only after a good read.
    if (!read) {
        kfree(copy);
        return NULL;
    }
    return copy;
}

void disable_exclusion(struct cow_session *cs)
{
    // Once this is zero, is_fs_block_alloc answers 1 for every later write.
    atomic_set(&cs->exclude_unallocated, 0);
}

enum block_read_result { block_read, no_queue, no_bio, not_read };

// One block from the device into `page` at `offset`, through the submit thread.
static enum block_read_result read_block(struct fs_block_read *fbr, struct page *page,
                                         unsigned offset)
{
    struct cow_session *cs = fbr->cs;
    struct request_queue *q = fbr->bdev->bd_disk ? fbr->bdev->bd_disk->queue : NULL;
    if (!q)
        return no_queue;
    struct bio *bio = alloc_bio(BIO_MAX_PAGES);
    if (!bio)
        return no_bio;
    // block_size >> 9 sectors per block: block 10 of 1024 bytes starts at sector start_sect + 20.
    sector_t sector = cs->part.start_sect + fbr->block_num * (fbr->block_size >> 9);
    bool read =
        read_metadata(cs, q, fbr->savedMRF, bio, fbr->bdev, sector, page, fbr->block_size, offset);
    bio_put(bio);
    return read ? block_read : not_read;
}

bool read_fs_block_into(struct fs_block_read *fbr, struct page *page, unsigned offset)
{
    return read_block(fbr, page, offset) == block_read;
}

struct page *read_fs_block(struct fs_block_read *fbr)
{
    struct cow_session *cs = fbr->cs;
    // block_tree is keyed by block number, page_tree by page number; blocks that share a page
    // share one cached page.
    struct page *page = rb_search(&cs->block_tree, fbr->block_num);
    if (page)
        return page;
    page = rb_search(&cs->page_tree, fbr->page_num);
    // A new page joins page_tree before its block is read, and it stays there when the read fails.
    if (!page) {
        struct rb_cache *node = alloc_rb_cache();
        if (!node) {
            printk("<3>%s: ERROR: Could not allocate rb page cache on session: %d\n", VZT_NAME,
                   session_id(cs));
            return NULL;
        }
        node->p = page = alloc_high_page();
        if (!page) {
            printk("<3>%s: ERROR: Could not allocate rb page on session: %d\n", VZT_NAME,
                   session_id(cs));
            put_rb_cache(node);
            return NULL;
        }
        node->n = fbr->page_num;
        rb_insert(&cs->page_tree, node);
    }
    struct rb_cache *block = alloc_rb_cache();
    if (!block) {
        printk("<3>%s: ERROR: Could not allocate rb block cache on session: %d\n", VZT_NAME,
               session_id(cs));
        return NULL;
    }
    // The block goes to its own slot in the shared page, so the page's other blocks are left
    // alone.
    switch (read_block(fbr, page, fbr->page_off)) {
    case block_read:
        block->n = fbr->block_num;
        block->p = page;
        rb_insert(&cs->block_tree, block);
        return page;
    case no_queue:
        printk("<3>%s: ERROR: Failed to get request queue while reading block on session :%d.\n",
               VZT_NAME, session_id(cs));
        break;
    case no_bio:
        printk("<3>%s: ERROR: Failed to allocate bio to read block on session: %d\n", VZT_NAME,
               session_id(cs));
        break;
    case not_read:
        // Nothing trustworthy is in the block's slot: it is not cached.
        break;
    }
    // Every failure path ends here, so after any failed read the session stops judging allocation
    // and copies every write.
    disable_exclusion(cs);
    put_rb_cache(block);
    return NULL;
}

int cached_bit(struct fs_block_read *fbr, u32 bit)
{
    struct page *page = read_fs_block(fbr);
    if (!page) {
        printk("<3>%s: ERROR: Could not read bitmap block for block: %lu on session %d\n", VZT_NAME,
               (unsigned long)fbr->block_num, session_id(fbr->cs));
        return -1;
    }
    char *mapped = (char *)kmap_atomic(page, KM_USER0);
    // page_off, set by fs_block_at, finds the block in its page, and the bit is counted from the
    // block's first word.
    int set = isSet((const u32 *)(mapped + fbr->page_off), bit);
    kunmap_atomic(mapped, KM_USER0);
    return set;
}
