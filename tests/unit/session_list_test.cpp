// The session listing that the fixed listing and the sized one share: with more sessions on the
// list than the array holds, it fills the array with the first of them and writes nothing past
// it, neither into the rest of a larger buffer nor into the kernel stack of the fixed listing.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <ksim/disk.h>

#include "platform/task_support.h"

#include "commands.h"
#include "module_life.h"
#include "registry.h"
#include "session_new.h"
#include "session.h"
#include "vztdriver.h"

#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

namespace
{

struct listing_case {
    const char *what;
    int sessions, size;
};

void PrintTo(const listing_case &c, std::ostream *os)
{
    *os << c.what;
}

// Session records with what the listing reads of them, on the driver's session list, each
// holding the device it is of, as every listed session does.
class session_listing : public vzt_test::platform_test,
                        public ::testing::WithParamInterface<listing_case>
{
  protected:
    void SetUp() override
    {
        platform_test::SetUp();
        ASSERT_EQ(vzt_init(), 0);
        disk_ = ksim::create_disk(ksim::disk_config{});
        ASSERT_NE(disk_, nullptr);
    }

    void TearDown() override
    {
        for (struct cow_session *cs : listed_) {
            list_del(&cs->list);
            kfree(cs->snap_info);
            blkdev_put(cs->bdev);
            kfree(cs);
        }
        ksim::destroy_disk(disk_);
        vzt_exit();
        platform_test::TearDown();
    }

    void list_sessions(int n)
    {
        for (int id = 1; id <= n; id++) {
            struct cow_session *cs = alloc_cow_session();
            ASSERT_NE(cs, nullptr);
            cs->snap_info =
                static_cast<struct snap_info *>(kzalloc(sizeof(*cs->snap_info), GFP_KERNEL));
            ASSERT_NE(cs->snap_info, nullptr);
            cs->bdev = open_by_devnum(ksim::disk_dev(disk_), FMODE_READ);
            ASSERT_FALSE(IS_ERR(cs->bdev));
            cs->clone_id = id;
            cs->chunk_size = 65536;
            spin_lock_init(&cs->pos_lock);
            list_add_tail(&cs->list, &session_list_head);
            listed_.push_back(cs);
        }
    }

    ksim::disk *disk_ = nullptr;
    std::vector<struct cow_session *> listed_;
};

} // namespace

TEST_P(session_listing, FillsTheArrayWithTheFirstSessionsAndNothingPastIt)
{
    const listing_case &c = GetParam();
    list_sessions(c.sessions);
    const auto size = static_cast<size_t>(c.size);
    std::vector<struct session_list> entries(size + 1);
    memset(entries.data(), 0x5a, entries.size() * sizeof(struct session_list));
    EXPECT_EQ(ioctl_get_session_list(entries.data(), c.size), 0);
    for (size_t i = 0; i < size; i++) {
        EXPECT_EQ(entries[i].id, static_cast<int>(i + 1)) << "entry " << i;
        EXPECT_EQ(entries[i].block_size, 65536u) << "entry " << i;
    }
    const auto *guard = reinterpret_cast<const unsigned char *>(&entries[size]);
    for (size_t i = 0; i < sizeof(struct session_list); i++)
        ASSERT_EQ(guard[i], 0x5a) << "byte " << i << " past the " << c.size << " entries asked for";
}

INSTANTIATE_TEST_SUITE_P(Counts, session_listing,
                         ::testing::Values(listing_case{"OneOfThree", 3, 1},
                                           listing_case{"TwoOfThree", 3, 2},
                                           listing_case{"FixedOfSeventeen",
                                                        SESSION_LIST_FIXED_ENTRIES + 1,
                                                        SESSION_LIST_FIXED_ENTRIES},
                                           listing_case{"AsManyAsListed", 3, 3}),
                         [](const auto &info) { return std::string(info.param.what); });
