#pragma once

// Filesystem metadata for the allocation tests: super blocks and blocks read from the device below
// the hook, through the session's submit thread, and the per-session cache that keeps each block
// for the session's life.
#include <linux/types.h>
#include <linux/blkdev.h>

#include "generation.h"
#include "session.h"

struct page;

// Where one metadata block is read from, and where it lands in its cached page.
struct fs_block_read {
    struct cow_session *cs;
    struct block_device *bdev;
    make_request_fn *savedMRF;
    u64 block_num;
    u32 block_size;
    u64 page_num;
    u32 page_off;
};

// Points the record at a block of `block_size` bytes (a power of two, at most a page): the block,
// its page and its place in the page.
void fs_block_at(struct fs_block_read *fbr, u64 block, u32 block_size);

// The blocks of 1 << block_bits bytes, counted from the partition's start, that the write touches
// on the session's partition, even in part: first to last. False when it touches none of them (a
// write of no bytes). A write to the whole disk may begin before the partition or end past it.
bool written_blocks(struct cow_session *cs, struct bio *bio, u32 block_bits, u64 *first, u64 *last);

// The page that holds the block, read once per session; NULL when it cannot be had.
struct page *read_fs_block(struct fs_block_read *fbr);

// Reads the block into `page` at `offset`, bypassing the cache: for blocks read once when a
// filesystem's layout is loaded. False when it could not be read.
bool read_fs_block_into(struct fs_block_read *fbr, struct page *page, unsigned offset);

// Bit `bit` of the bitmap in a cached block; -1, after the bitmap message, when the block
// cannot be read.
int cached_bit(struct fs_block_read *fbr, u32 bit);

// How one filesystem's super block is read: where it lies, how much of it is kept, and the
// messages of each failure.
struct super_read {
    const char *no_queue, *no_page, *no_bio, *no_copy;
    void *(*alloc_copy)(void);
    size_t size;
};

// Reads the 4 KiB page at the partition's 4 KiB block `four_k_block` and copies `size` bytes from
// `offset` of it into a new copy; NULL when anything fails, after that step's message (a failed
// read has none).
void *read_super(struct cow_session *cs, struct bio *write, make_request_fn *savedMRF,
                 const struct super_read *how, sector_t four_k_block, size_t offset);

// From now on the session copies every write.
void disable_exclusion(struct cow_session *cs);

DECLARE_BIO_END_IO(cow_endIO);

u64 div(u64 x, u64 y);
// Whether bit nr of a little-endian bitmap is set.
int isSet(const u32 *addr, u32 nr);
// log2 of a power of two.
u32 log2_of(u32 power_of_two);
