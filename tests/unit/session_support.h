#pragma once

// White-box tests of a session's chunk structures: a loaded driver whose memory is checked after
// every test, and a session record with just its tables, locks and slot counter set up.
#include <gtest/gtest.h>

#include "platform/task_support.h"

#include <ksim/fault.h>
#include <ksim/log.h>
#include <ksim/memory.h>

#include "module_life.h"
#include "session_maps.h"
#include "session_new.h"
#include "session.h"

#include <linux/spinlock.h>

namespace vzt_test
{

class loaded_session_test : public platform_test
{
  protected:
    void SetUp() override
    {
        platform_test::SetUp();
        ASSERT_EQ(vzt_init(), 0);
        ksim::clear_log();
        kmalloc_ = ksim::kmalloc_live();
        vmalloc_ = ksim::vmalloc_live();
        pages_ = ksim::pages_live();
    }
    void TearDown() override
    {
        ksim::clear_faults();
        put_cow_session(cs_);
        EXPECT_EQ(ksim::kmalloc_live(), kmalloc_) << "kmalloc objects leaked";
        EXPECT_EQ(ksim::vmalloc_live(), vmalloc_) << "vmalloc areas leaked";
        EXPECT_EQ(ksim::pages_live(), pages_) << "pages leaked";
        EXPECT_EQ(ksim::slab_live("qmr_rb_cache"), 0);
        EXPECT_EQ(ksim::slab_live("qmr_rbwl_cache"), 0);
        vzt_exit();
        platform_test::TearDown();
    }

    // The record as the session build leaves the parts these structures use; freed at teardown.
    struct cow_session *make_session(u32 buckets)
    {
        cs_ = alloc_cow_session();
        EXPECT_NE(cs_, nullptr);
        EXPECT_EQ(init_chunk_table(&cs_->chunk_table, buckets), 0);
        EXPECT_EQ(init_chunk_table(&cs_->if_table, buckets), 0);
        spin_lock_init(&cs_->chunk_lock);
        spin_lock_init(&cs_->if_lock);
        spin_lock_init(&cs_->pos_lock);
        spin_lock_init(&cs_->write_list_lock);
        return cs_;
    }

    long kmalloc_ = 0;
    long vmalloc_ = 0;
    long pages_ = 0;

  private:
    struct cow_session *cs_ = nullptr;
};

// Every entry left in a table, over all buckets.
inline size_t table_entries(const struct chunk_table *ct)
{
    size_t n = 0;
    for (u64 i = 0; i <= ct->hash_mask; ++i)
        for (struct list_head *p = ct->table[i].next; p != &ct->table[i]; p = p->next)
            ++n;
    return n;
}

} // namespace vzt_test
