// The driver's bio completion callbacks in the generations whose kernels may end a bio in several
// calls (before 2.6.24): a call after which bytes remain does nothing, and the call that ends the
// last byte does the callback's whole work, once. From 2.6.24 a bio ends in one call.
#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)

#include <gtest/gtest.h>

#include "unit/session_support.h"

#include <ksim/memory.h>

#include "chunk_copy.h"
#include "fs_blocks.h"
#include "read_hold.h"
#include "virt_io.h"
#include "work_records.h"

#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/mm.h>
#include <linux/fs.h>

namespace
{

class EndIo : public vzt_test::loaded_session_test
{
  protected:
    // A bio of pages pages, as a read of that many pages is sent.
    struct bio *read_bio(unsigned short pages, bio_end_io_t *end_io, void *private_data)
    {
        struct bio *bio = bio_alloc(GFP_NOIO, pages);
        bio->bi_vcnt = pages;
        bio->bi_size = pages * PAGE_SIZE;
        bio->bi_end_io = end_io;
        bio->bi_private = private_data;
        return bio;
    }
};

// What the caller's own completion saw of its request.
struct caller_end {
    int calls = 0;
    unsigned int bytes_done = 0;
    unsigned int size_left = 0;
    sector_t sector = 0;
    unsigned short idx = 0;
    struct block_device *bdev = nullptr;
};

int caller_end_io(struct bio *bio, unsigned int bytes_done, int)
{
    auto *seen = static_cast<caller_end *>(bio->bi_private);
    ++seen->calls;
    seen->bytes_done = bytes_done;
    seen->size_left = bio->bi_size;
    seen->sector = bio->bi_sector;
    seen->idx = bio->bi_idx;
    seen->bdev = bio->bi_bdev;
    return 0;
}

} // namespace

TEST_F(EndIo, MetadataReadWakesItsWaiterOnTheLastCallOnly)
{
    struct completion done;
    init_completion(&done);
    struct bio *bio = read_bio(2, cow_endIO, &done);
    bio_endio(bio, PAGE_SIZE, 0);
    EXPECT_EQ(done.done, 0u) << "woken while a page was still being read";
    bio_endio(bio, PAGE_SIZE, 0);
    EXPECT_EQ(done.done, 1u);
    bio_put(bio);
}

TEST_F(EndIo, ChunkCopyReadSignalsItsRecordOnTheLastCallOnly)
{
    struct file_copy *fc = alloc_file_copy();
    ASSERT_NE(fc, nullptr);
    init_completion(&fc->event);
    struct bio *bio = read_bio(16, cow_bio_endIO, fc);
    for (int call = 0; call < 15; ++call) {
        bio_endio(bio, PAGE_SIZE, 0);
        EXPECT_EQ(fc->event.done, 0u) << "signalled after " << call + 1 << " of 16 pages";
    }
    bio_endio(bio, PAGE_SIZE, 0);
    EXPECT_EQ(fc->event.done, 1u);
    bio_put(bio);
    put_file_copy(fc);
}

// A virtual-device read sent to the origin: the partial call leaves the caller's request, the
// read hold and the session's use alone; the last one restores the request, ends it whole, gives
// the hold and the use back and frees the saved fields, each once.
TEST_F(EndIo, RedirectedReadEndsTheCallersRequestOnTheLastCallOnly)
{
    struct cow_session *cs = make_session(16);
    spin_lock_init(&cs->users_lock);
    cs->write_locks = RB_ROOT;
    cs->part.start_sect = 63;
    struct rb_wl *hold = take_read_hold(cs, 5);
    ASSERT_NE(hold, nullptr);

    caller_end seen;
    struct block_device virtual_device = {};
    struct bio *bio = read_bio(2, caller_end_io, &seen);
    bio->bi_sector = 640;
    bio->bi_bdev = &virtual_device;
    struct saved_info *si = alloc_saved_info();
    ASSERT_NE(si, nullptr);
    save_info(bio, si);
    si->cs = cs;
    si->rbwl = hold;
    // As the redirection sends it: to the origin, at the partition's place on the disk.
    bio->bi_end_io = vrt_bio_endIO;
    bio->bi_private = si;
    bio->bi_bdev = nullptr;
    bio->bi_sector += cs->part.start_sect;
    inc_users(cs);

    bio_endio(bio, PAGE_SIZE, 0);
    ++bio->bi_idx; // the block layer steps past the vector it ended
    EXPECT_EQ(seen.calls, 0) << "the caller's request ended before the read did";
    EXPECT_EQ(get_users(cs), 1u);
    EXPECT_EQ(hold->reads, 1u);
    EXPECT_EQ(ksim::slab_live("qmr_saved_cache"), 1);

    bio_endio(bio, PAGE_SIZE, 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bytes_done, 2 * PAGE_SIZE) << "the request ends whole";
    EXPECT_EQ(seen.size_left, 0u);
    EXPECT_EQ(seen.sector, 640u + 16) << "at its own sector, advanced by what it moved";
    EXPECT_EQ(seen.idx, 0) << "its index as the caller sent it";
    EXPECT_EQ(seen.bdev, &virtual_device);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(ksim::slab_live("qmr_rbwl_cache"), 0) << "the hold was not given back";
    EXPECT_EQ(ksim::slab_live("qmr_saved_cache"), 0);
    bio_put(bio);
}

#endif
