// Grace periods (synchronize_sched, and synchronize_kernel in the first generations): the wait
// ends once every task that stood between generic_make_request's read of a queue's
// make_request_fn and its entry into it has entered, and does not wait for tasks that have passed
// a context switch since (sleeping inside the function) or returned from the call.
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/block_support.h"

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/tasks.h>

#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/genhd.h>
#include <linux/rcupdate.h>
#include <linux/spinlock.h>
#include <linux/version.h>

using vzt_test::end_record;
using vzt_test::record_end;
using vzt_test::task_thread;

namespace
{

// The grace-period waits the generation built offers.
struct grace_period_form {
    const char *name;
    void (*wait)(void);
};

const grace_period_form forms[] = {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 12)
    {"synchronize_sched", synchronize_sched},
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 16)
    {"synchronize_kernel", synchronize_kernel},
#endif
};

// Hooks put on a disk's queue in place of the disk's own function, as a driver hooks a queue.
std::atomic<int> entered{0};

int counting_entry(struct request_queue *q, struct bio *bio)
{
    ++entered;
    return ksim::disk_make_request(q, bio);
}

// Sleeps inside the function until the gate opens.
struct completion gate;
std::atomic<bool> inside{false};

int sleeping_entry(struct request_queue *q, struct bio *bio)
{
    inside = true;
    wait_for_completion(&gate);
    return ksim::disk_make_request(q, bio);
}

// Sends a bio to another disk from inside the function before passing its own on.
struct bio *nested_bio = nullptr;

int nesting_entry(struct request_queue *q, struct bio *bio)
{
    generic_make_request(nested_bio);
    return ksim::disk_make_request(q, bio);
}

class GracePeriod : public vzt_test::block_test,
                    public ::testing::WithParamInterface<grace_period_form>
{
  protected:
    void SetUp() override
    {
        vzt_test::block_test::SetUp();
        entered = 0;
        inside = false;
        init_completion(&gate);
    }

    void TearDown() override
    {
        for (struct bio *bio : bios_)
            bio_put(bio);
        for (struct block_device *bdev : opened_)
            ksim::close_bdev(bdev);
        for (ksim::disk *d : disks_)
            ksim::destroy_disk(d);
        for (struct page *p : pages_)
            __free_page(p);
        ksim::set_recursive_make_request(LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 22));
        vzt_test::block_test::TearDown();
    }

    // A disk whose queue calls entry, opened.
    struct block_device *hooked_disk(const std::string &name, unsigned first_minor,
                                     make_request_fn *entry)
    {
        ksim::disk_config cfg;
        cfg.name = name;
        cfg.first_minor = first_minor;
        ksim::disk *d = ksim::create_disk(cfg);
        EXPECT_NE(d, nullptr);
        disks_.push_back(d);
        ksim::disk_queue(d)->make_request_fn = entry;
        struct block_device *bdev = ksim::open_bdev(ksim::disk_dev(d));
        EXPECT_NE(bdev, nullptr);
        opened_.push_back(bdev);
        return bdev;
    }

    // A one-page write to bdev whose completion goes to rec; put at teardown.
    struct bio *write_bio(struct block_device *bdev, end_record *rec)
    {
        struct page *page = alloc_page(GFP_KERNEL);
        pages_.push_back(page);
        bios_.push_back(vzt_test::page_bio(bdev, 8, page, rec, WRITE));
        return bios_.back();
    }

    std::vector<ksim::disk *> disks_;
    std::vector<struct block_device *> opened_;
    std::vector<struct page *> pages_;
    std::vector<struct bio *> bios_;
};

using GracePeriodDeathTest = GracePeriod;

void PrintTo(const grace_period_form &form, std::ostream *os)
{
    *os << form.name;
}

std::string form_name(const ::testing::TestParamInfo<grace_period_form> &info)
{
    return info.param.name;
}

} // namespace

// A task whose make_request call has returned is out of the stretch even though it has not slept
// since: the wait returns without sleeping.
TEST_P(GracePeriod, ReturnsAtOnceWhenNoTaskIsBetweenReadAndEntry)
{
    struct block_device *bdev = hooked_disk("gpa", 0, counting_entry);
    end_record rec;
    struct bio *bio = write_bio(bdev, &rec);
    std::atomic<bool> submitted{false}, go{false};
    task_thread submitter([&] {
        generic_make_request(bio);
        submitted = true;
        // Waits on the host: no schedule(), so no quiescent state after the call.
        while (!go)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    ASSERT_TRUE(vzt_test::eventually([&] { return submitted.load(); }));
    EXPECT_EQ(entered, 1);

    std::atomic<bool> returned{false}, slept{true};
    task_thread waiter([&] {
        long sleeps = ksim::host_sleeps(current);
        GetParam().wait();
        slept = ksim::host_sleeps(current) != sleeps;
        returned = true;
    });
    EXPECT_TRUE(
        vzt_test::eventually([&] { return returned.load() || ksim::grace_period_waiters() > 0; }));
    EXPECT_TRUE(returned) << GetParam().name << " waits for a task whose call returned";
    go = true;
    ASSERT_TRUE(waiter.finished());
    ASSERT_TRUE(submitter.finished());
    EXPECT_FALSE(slept) << GetParam().name << " slept";
    EXPECT_EQ(ksim::grace_period_waiters(), 0);
    EXPECT_EQ(rec.error, 0);
}

// A task paused after reading the function models a CPU busy between the read and the call: the
// wait sleeps until the task has entered the function. A call made from inside a make_request
// function starts a stretch of its own, whether the generation runs it at once (recursion) or
// after the outer function returned.
TEST_P(GracePeriod, WaitsForATaskPausedBetweenReadAndEntry)
{
    enum class call { direct, nested_recursive, nested_flattened };
    for (call c : {call::direct, call::nested_recursive, call::nested_flattened}) {
        bool nested = c != call::direct;
        std::string name = c == call::direct ? "gpd" : c == call::nested_recursive ? "gpr" : "gpf";
        SCOPED_TRACE(name);
        ksim::set_recursive_make_request(c == call::nested_recursive);
        unsigned minor = 32 * static_cast<unsigned>(c);
        struct block_device *bdev = hooked_disk(name, minor, counting_entry);
        entered = 0;
        end_record rec, outer_rec;
        struct bio *bio = write_bio(bdev, &rec);
        struct bio *submitted = bio;
        if (nested) {
            nested_bio = bio;
            submitted = write_bio(hooked_disk(name + "o", minor + 16, nesting_entry), &outer_rec);
        }
        ksim::pause_next(ksim::fault_kind::make_request_call, name);
        task_thread submitter([&] { generic_make_request(submitted); });
        vzt_test::release_paused_at_exit release;
        ASSERT_TRUE(vzt_test::eventually([] { return ksim::paused_calls() == 1; }));

        std::atomic<int> entered_at_return{-1};
        task_thread waiter([&] {
            GetParam().wait();
            entered_at_return = entered.load();
        });
        EXPECT_TRUE(waiter.sleeping()) << GetParam().name << " did not wait";
        EXPECT_EQ(ksim::grace_period_waiters(), 1);
        EXPECT_EQ(entered, 0);
        ksim::release_paused();
        ASSERT_TRUE(waiter.finished());
        EXPECT_EQ(ksim::grace_period_waiters(), 0);
        ASSERT_TRUE(submitter.finished());
        EXPECT_EQ(entered_at_return, 1) << "the wait ended before the paused task entered";
        EXPECT_EQ(rec.error, 0);
        EXPECT_EQ(outer_rec.error, nested ? 0 : 1);
    }
}

// A task sleeping inside a make_request function has passed through schedule(): the wait does
// not wait for it.
TEST_P(GracePeriod, DoesNotWaitForATaskSleepingInsideTheFunction)
{
    struct block_device *bdev = hooked_disk("gpa", 0, sleeping_entry);
    end_record rec;
    struct bio *bio = write_bio(bdev, &rec);
    task_thread submitter([&] { generic_make_request(bio); });
    ASSERT_TRUE(vzt_test::eventually([] { return inside.load(); }));
    // Blocked on the host: past the quiescent state at schedule()'s start.
    ASSERT_TRUE(vzt_test::eventually([&] { return ksim::host_sleeps(submitter.task()) > 0; }));

    std::atomic<bool> returned{false};
    task_thread waiter([&] {
        GetParam().wait();
        returned = true;
    });
    EXPECT_TRUE(
        vzt_test::eventually([&] { return returned.load() || ksim::grace_period_waiters() > 0; }));
    EXPECT_TRUE(returned) << GetParam().name << " waits for a task that passed schedule()";
    complete(&gate);
    ASSERT_TRUE(waiter.finished());
    ASSERT_TRUE(submitter.finished());
    EXPECT_EQ(rec.error, 0);
}

TEST_P(GracePeriodDeathTest, WaitingUnderASpinlockAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            spinlock_t lock;
            spin_lock_init(&lock);
            spin_lock(&lock);
            GetParam().wait();
        },
        "sleeping function called from invalid context");
}

INSTANTIATE_TEST_SUITE_P(Forms, GracePeriod, ::testing::ValuesIn(forms), form_name);
INSTANTIATE_TEST_SUITE_P(Forms, GracePeriodDeathTest, ::testing::ValuesIn(forms), form_name);
