// The slab-cached records and the allocation helpers of the I/O paths.
#include <gtest/gtest.h>

#include <cstdint>

#include <ksim/fault.h>
#include <ksim/log.h>
#include <ksim/memory.h>

#include "module_life.h"
#include "work_records.h"

#include <linux/mm.h>
#include <linux/highmem.h>

namespace
{

// Each test runs against a freshly loaded driver. SetUp clears faults before vzt_init so nothing
// left armed can fail the load. It clears the log after the load so the load's own lines do not
// count against tests that expect silence.
class loaded_driver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ksim::clear_faults();
        ASSERT_EQ(vzt_init(), 0);
        ksim::clear_log();
    }
    void TearDown() override
    {
        // Faults are cleared before vzt_exit so a fault a test armed but never consumed cannot
        // strike the unload.
        ksim::clear_faults();
        vzt_exit();
    }
};

} // namespace

TEST_F(loaded_driver, RecordsComeFromCacheLineAlignedCaches)
{
    struct file_copy *fc = alloc_file_copy();
    struct chunk_list *cl = alloc_chunk_list();
    ASSERT_NE(fc, nullptr);
    ASSERT_NE(cl, nullptr);
    // An address divisible by 64 shows that each record starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fc) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cl) % 64, 0u);
    // slab_live counts the objects still out of the named cache: one after each alloc, and back to
    // zero after the put.
    EXPECT_EQ(ksim::slab_live("qmr_fc_cache"), 1);
    EXPECT_EQ(ksim::slab_live("qmr_chunk_list_cache"), 1);
    put_file_copy(fc);
    put_chunk_list(cl);
    EXPECT_EQ(ksim::slab_live("qmr_fc_cache"), 0);
}

// Each slab helper takes a second try when the first fails, and reports nothing itself.
struct helper_case {
    // Name of the slab cache the helper draws from; fail_next aims faults at it and slab_live
    // counts it.
    const char *cache;
    // Allocation and release helpers are widened to void pointers so one parameter type covers
    // every record.
    void *(*take)();
    void (*give)(void *);
};

class SlabHelper : public loaded_driver, public ::testing::WithParamInterface<helper_case>
{
};

TEST_P(SlabHelper, RetriesOnceAndStaysSilent)
{
    const helper_case &h = GetParam();
    // With one armed failure the first try fails, the retry succeeds, and the fault counter reads
    // 1.
    ksim::fail_next(ksim::fault_kind::slab, 1, h.cache);
    void *obj = h.take();
    ASSERT_NE(obj, nullptr) << "the second try succeeds";
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::slab), 1);
    h.give(obj);

    // Two armed failures beat both tries, so the helper returns null and the counter reaches 1 + 2
    // = 3.
    ksim::fail_next(ksim::fault_kind::slab, 2, h.cache);
    EXPECT_EQ(h.take(), nullptr);
    EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::slab), 3);
    // The log stays empty even on failure, and slab_live 0 shows that the failed call keeps
    // nothing.
    EXPECT_TRUE(ksim::log_lines().empty());
    EXPECT_EQ(ksim::slab_live(h.cache), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EachRecord, SlabHelper,
    ::testing::Values(helper_case{"qmr_saved_cache", [] { return (void *)alloc_saved_info(); },
                                  [](void *p) { put_saved_info((struct saved_info *)p); }},
                      helper_case{"qmr_rbwl_cache", [] { return (void *)alloc_rb_wl(); },
                                  [](void *p) { put_rbwl((struct rb_wl *)p); }},
                      helper_case{"qmr_submit_cache", [] { return (void *)alloc_submit_bio(); },
                                  [](void *p) { put_submit_bio((struct submit_bio *)p); }},
                      helper_case{"qmr_chunk_list_cache", [] { return (void *)alloc_chunk_list(); },
                                  [](void *p) { put_chunk_list((struct chunk_list *)p); }},
                      helper_case{"qmr_fc_cache", [] { return (void *)alloc_file_copy(); },
                                  [](void *p) { put_file_copy((struct file_copy *)p); }},
                      helper_case{"qmr_rb_cache", [] { return (void *)alloc_rb_cache(); },
                                  [](void *p) { put_rb_cache((struct rb_cache *)p); }}));

TEST_F(loaded_driver, CachePagesMayLieInHighMemory)
{
    struct page *high = alloc_high_page();
    struct page *data = alloc_one_page();
    ASSERT_NE(high, nullptr);
    ASSERT_NE(data, nullptr);
    // A highmem page has no permanent kernel address. The byte written through the atomic mapping
    // is read back through kmap, so both mappings reach the same page.
    EXPECT_EQ(page_address(high), nullptr) << "reached only through a mapping";
    EXPECT_NE(page_address(data), nullptr);
    char *mapped = static_cast<char *>(kmap_atomic(high, KM_USER0));
    mapped[0] = 'x';
    kunmap_atomic(mapped, KM_USER0);
    EXPECT_EQ(static_cast<char *>(kmap(high))[0], 'x');
    kunmap(high);
    __free_pages(high, 0);
    __free_pages(data, 0);
}

TEST_F(loaded_driver, PagesAreTriedTwiceAndCompletionsOnce)
{
    // Both page helpers get the same check: the retry absorbs a single failure, and two failures
    // make the helper return null.
    for (struct page *(*take)() : {alloc_one_page, alloc_high_page}) {
        ksim::fail_next(ksim::fault_kind::pages, 1);
        struct page *page = take();
        ASSERT_NE(page, nullptr);
        __free_pages(page, 0);
        ksim::fail_next(ksim::fault_kind::pages, 2);
        EXPECT_EQ(take(), nullptr);
    }
    // alloc_compleation gets no retry, so one kmalloc fault is enough to make it return null.
    ksim::fail_next(ksim::fault_kind::kmalloc);
    EXPECT_EQ(alloc_compleation(), nullptr);

    struct completion *c = alloc_compleation();
    ASSERT_NE(c, nullptr);
    // done starts at 0, so the wait below returns only because complete() ran first.
    EXPECT_EQ(c->done, 0u);
    complete(c);
    wait_for_completion(c); // initialised: the one completion lets the wait through
    kfree(c);
}
