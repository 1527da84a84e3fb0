#pragma once

// A bio that a test builds and submits itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/version.h>

#include "platform/task_support.h"

namespace vzt::test
{

// One bio that the test builds itself, so that nothing of it is allocated once it is submitted:
// a fault armed between building and submitting hits the driver's path alone. Each page is one
// segment of seg_len bytes at the page's start (whole pages by default).
class own_bio
{
  public:
    own_bio(block_device *bdev, sector_t sector, size_t pages, int rw, uint8_t fill = 0,
            unsigned seg_len = PAGE_SIZE)
        : own_bio(bdev, sector, std::vector<uint8_t>(pages * PAGE_SIZE, fill), rw, seg_len)
    {
    }
    // A write of these bytes (whole pages), or a read into pages that hold them first.
    own_bio(block_device *bdev, sector_t sector, const std::vector<uint8_t> &bytes, int rw,
            unsigned seg_len = PAGE_SIZE)
    {
        size_t pages = bytes.size() / PAGE_SIZE;
        bio_ = bio_alloc(GFP_NOIO, static_cast<int>(pages));
        bio_->bi_bdev = bdev;
        bio_->bi_sector = sector;
        for (size_t i = 0; i < pages; i++) {
            struct page *page = alloc_page(GFP_KERNEL);
            memcpy(kmap(page), bytes.data() + i * PAGE_SIZE, PAGE_SIZE);
            kunmap(page);
            pages_.push_back(page);
            // A bio cut short by the queue's limits would test less than the test says.
            EXPECT_EQ(bio_add_page(bio_, page, seg_len, 0), static_cast<int>(seg_len));
        }
        bio_->bi_end_io = ended;
        bio_->bi_private = this;
        rw_ = rw;
    }
    own_bio(const own_bio &) = delete;
    own_bio &operator=(const own_bio &) = delete;
    ~own_bio()
    {
        if (!submitted_ || finished())
            bio_put(bio_);
        for (struct page *page : pages_) {
            page->mapping = nullptr;
            __free_pages(page, 0);
        }
    }

    struct page *page(size_t i) { return pages_[i]; }
    struct bio *bio() { return bio_; }
    void submit()
    {
        submitted_ = true;
        submit_bio(rw_, bio_);
    }
    bool finished() const
    {
        return vzt_test::eventually([this] { return done_.load(); });
    }
    bool done() const { return done_; }
    int error() const { return error_; }

  private:
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 24)
    static void ended(struct bio *bio, int err)
    {
        auto *self = static_cast<own_bio *>(bio->bi_private);
        self->error_ = err;
        self->done_ = true;
    }
#else
    static int ended(struct bio *bio, unsigned int, int err)
    {
        auto *self = static_cast<own_bio *>(bio->bi_private);
        self->error_ = err;
        self->done_ = true;
        return 0;
    }
#endif

    struct bio *bio_ = nullptr;
    std::vector<struct page *> pages_;
    int rw_ = 0;
    bool submitted_ = false;
    std::atomic<bool> done_{false};
    std::atomic<int> error_{0};
};

} // namespace vzt::test
