#pragma once

// Helpers for block-layer tests: a fixture that checks nothing of the block layer leaked, and
// bios over fresh pages whose completions are counted.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/disk.h>
#include <ksim/memory.h>

#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/highmem.h>

namespace vzt_test
{

class block_test : public platform_test
{
  protected:
    void SetUp() override
    {
        platform_test::SetUp();
        bios_ = ksim::bios_live();
        disks_ = ksim::gendisks_live();
        queues_ = ksim::queues_live();
        pages_ = ksim::pages_live();
    }
    void TearDown() override
    {
        EXPECT_EQ(ksim::bios_live(), bios_) << "bios leaked";
        EXPECT_EQ(ksim::gendisks_live(), disks_) << "gendisks leaked";
        EXPECT_EQ(ksim::queues_live(), queues_) << "request queues leaked";
        EXPECT_EQ(ksim::pages_live(), pages_) << "pages leaked";
        platform_test::TearDown();
    }

  private:
    long bios_ = 0, disks_ = 0, queues_ = 0, pages_ = 0;
};

// What a bio's completion saw.
struct end_record {
    std::atomic<int> calls{0};
    std::atomic<int> error{1}; // 1: not ended yet
    std::atomic<bool> in_irq{false};
    struct completion done;
    end_record() { init_completion(&done); }
};

inline void note_end(struct bio *bio, int error)
{
    auto *r = static_cast<end_record *>(bio->bi_private);
    r->error = error;
    r->in_irq = in_interrupt() != 0;
    ++r->calls;
    complete(&r->done);
}

// bi_end_io and bio_endio in the form of the generation built.
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
inline void record_end(struct bio *bio, int error)
{
    note_end(bio, error);
}
inline void end_whole(struct bio *bio, int error)
{
    bio_endio(bio, error);
}
#else
inline int record_end(struct bio *bio, unsigned int, int error)
{
    if (bio->bi_size)
        return 1;
    note_end(bio, error);
    return 0;
}
inline void end_whole(struct bio *bio, int error)
{
    bio_endio(bio, bio->bi_size, error);
}
#endif

// A one-page bio at sector on bdev whose completion goes to rec.
inline struct bio *page_bio(struct block_device *bdev, sector_t sector, struct page *page,
                            end_record *rec, unsigned long rw = READ)
{
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_rw = rw;
    bio->bi_end_io = record_end;
    bio->bi_private = rec;
    bio->bi_io_vec[0] = {page, PAGE_SIZE, 0};
    bio->bi_vcnt = 1;
    bio->bi_size = PAGE_SIZE;
    return bio;
}

inline void fill_page(struct page *page, unsigned char seed)
{
    auto *p = static_cast<unsigned char *>(kmap(page));
    for (size_t i = 0; i < PAGE_SIZE; ++i)
        p[i] = static_cast<unsigned char>(seed + i * 7);
    kunmap(page);
}

inline std::vector<unsigned char> page_bytes(struct page *page)
{
    std::vector<unsigned char> out(PAGE_SIZE);
    memcpy(out.data(), kmap(page), PAGE_SIZE);
    kunmap(page);
    return out;
}

} // namespace vzt_test
