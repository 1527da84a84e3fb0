// The make_request hook table: holds counted per disk, the queue's own function saved by the
// first hold and put back by the last, lookups by any block device of the disk, and the disks
// that cannot be hooked at all.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/block_support.h"

#include <ksim/disk.h>
#include <ksim/fault.h>
#include <ksim/log.h>
#include <ksim/memory.h>

#include "mrf.h"

using vzt_test::end_record;
using vzt_test::record_end;

namespace
{

// The one log line unset_mrf is expected to write when it has no saved function to put back; the
// tests compare whole log lines, so this text must match exactly.
const std::string no_saved_function =
    "<3>vzt: ERROR: could not find orignal MRF, setting MRF to default.";

// What the hooked function saw of the last bio routed through it.
struct routed_bios {
    // Zeroed in each SetUp; the in-flight test compares against a reading taken before each round
    // instead of against zero.
    std::atomic<int> count{0};
    std::atomic<sector_t> sector{0};
    std::atomic<struct block_device *> bdev{nullptr};
    std::atomic<int> missing{0}; // bios that found no saved function: ended with -EIO
    // The table module_request looks the saved function up in; SetUp points it at the current
    // test's table before anything is hooked.
    saved_mrf_table *table = nullptr;
};
// Global because a make_request_fn receives only the queue and the bio, so module_request has no
// other way to reach test state.
routed_bios routed;

// Stands for the module's function: notes the bio and passes it on as the origin path does.
int module_request(struct request_queue *q, struct bio *bio)
{
    routed.sector = bio->bi_sector;
    routed.bdev = bio->bi_bdev;
    ++routed.count;
    // The bio arrives remapped to the whole disk, so this lookup uses the disk's block device,
    // which get_mrf maps to the same entry as any partition of that disk.
    make_request_fn *saved = get_mrf(bio->bi_bdev, routed.table);
    // With no saved function the bio is still ended, with -EIO, so a submitter waiting on it in
    // read_page returns with an error instead of waiting forever.
    if (!saved) {
        ++routed.missing;
        vzt_test::end_whole(bio, -EIO);
        return 0;
    }
    // Passing the bio to the saved function, normally ksim::disk_make_request, is what lets the
    // disk still receive it, which disk_bios_received checks.
    return saved(q, bio);
}

// Another driver's function that a queue may carry when the module hooks it.
int other_request(struct request_queue *q, struct bio *bio)
{
    // Behaves like the disk but is a distinct pointer, so a test can tell whether a queue carries
    // this function or the disk's own.
    return ksim::disk_make_request(q, bio);
}

// Reads a page at sector through the block layer, as any task submits I/O; the read's error.
int read_page(struct block_device *bdev, sector_t sector, struct page *page)
{
    end_record rec;
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_rw = READ;
    // The end callback reaches rec through bi_private; rec lives in this frame, so the function
    // must not return before rec.done completes.
    bio->bi_end_io = record_end;
    bio->bi_private = &rec;
    bio->bi_io_vec[0] = {page, PAGE_SIZE, 0};
    bio->bi_vcnt = 1;
    bio->bi_size = PAGE_SIZE;
    // The bio goes through the queue's current make_request_fn, which is where a hook sits, so
    // hooked and unhooked queues differ only here.
    generic_make_request(bio);
    wait_for_completion(&rec.done);
    // The bio is dropped only after completion, once the end callback can no longer touch it.
    bio_put(bio);
    return rec.error;
}

// The table is the module's; each test gets a fresh one of its own.
struct hook_table {
    // Value-initialised so every cell starts null; entries() counts the non-null cells.
    saved_mrf_table cells{};
};

class HookTable : public vzt_test::block_test
{
  protected:
    void SetUp() override
    {
        vzt_test::block_test::SetUp();
        table_ = std::make_unique<hook_table>();
        routed.count = 0;
        routed.table = table();
        // Leak baselines are taken before the test allocates anything; TearDown compares against
        // them after freeing the table.
        kmalloc_ = ksim::kmalloc_live();
        bdev_references_ = ksim::bdev_references();
        // Cleared so tests that expect an empty log see only what they themselves caused.
        ksim::clear_log();
    }
    void TearDown() override
    {
        // Block devices are closed before their disks are destroyed, each list in reverse order of
        // creation.
        for (auto it = opened_.rbegin(); it != opened_.rend(); ++it)
            ksim::close_bdev(*it);
        for (auto it = disks_.rbegin(); it != disks_.rend(); ++it)
            ksim::destroy_disk(*it);
        // Entries are kmalloc'd, so the table must be freed before the kmalloc leak check below.
        free_mrf_table(table());
        EXPECT_EQ(ksim::kmalloc_live(), kmalloc_) << "kmalloc objects leaked";
        EXPECT_EQ(ksim::bdev_references(), bdev_references_) << "block device references leaked";
        vzt_test::block_test::TearDown();
    }

    saved_mrf_table *table() { return &table_->cells; }

    ksim::disk *make_disk(const ksim::disk_config &cfg)
    {
        ksim::disk *d = ksim::create_disk(cfg);
        // EXPECT rather than ASSERT because gtest allows ASSERT only in functions returning void.
        EXPECT_NE(d, nullptr);
        disks_.push_back(d);
        return d;
    }
    // Takes the disk down, with its open block devices, and makes one of the same numbers.
    ksim::disk *replace(ksim::disk *d, const ksim::disk_config &cfg)
    {
        struct gendisk *g = ksim::disk_gendisk(d);
        // Closes only the block devices of this disk and drops them from opened_, so TearDown does
        // not close them a second time.
        std::erase_if(opened_, [g](struct block_device *b) {
            if (b->bd_disk != g)
                return false;
            ksim::close_bdev(b);
            return true;
        });
        std::erase(disks_, d);
        ksim::destroy_disk(d);
        // With the same config the new disk gets the same major and first minor, and so the same
        // table cell as the old one.
        return make_disk(cfg);
    }
    struct block_device *open(ksim::disk *d, int partno = 0)
    {
        // partno 0 opens the whole disk; other values open that partition.
        struct block_device *bdev = ksim::open_bdev(ksim::disk_dev(d, partno));
        EXPECT_NE(bdev, nullptr);
        opened_.push_back(bdev);
        return bdev;
    }
    // A disk that is hooked once, to show that work on other disks leaves its hold alone.
    ksim::disk *hooked_bystander()
    {
        ksim::disk_config cfg;
        // Given its own name and major so it does not take the cell of the disk a test builds.
        cfg.name = "sdz";
        cfg.major = 9;
        ksim::disk *d = make_disk(cfg);
        EXPECT_EQ(set_mrf(open(d), module_request, table()), 0);
        return d;
    }

    struct saved_mrf *entry(ksim::disk *d)
    {
        struct gendisk *g = ksim::disk_gendisk(d);
        // Indexed by the gendisk's major and first minor, so the whole disk and every partition of
        // it share one cell; a disk at first minor 254 with partition minors 255 and 256 still
        // uses cell [major][254].
        return (*table())[g->major][g->first_minor];
    }
    // Dereferences the entry, so it may be called only for a disk that has one.
    int count(ksim::disk *d) { return atomic_read(&entry(d)->count); }
    int entries()
    {
        int n = 0;
        for (auto &row : *table())
            for (struct saved_mrf *e : row)
                n += e != nullptr;
        return n;
    }
    static make_request_fn *queue_fn(ksim::disk *d) { return ksim::disk_queue(d)->make_request_fn; }

  private:
    std::unique_ptr<hook_table> table_;
    std::vector<ksim::disk *> disks_;
    std::vector<struct block_device *> opened_;
    long kmalloc_ = 0;
    long bdev_references_ = 0;
};

ksim::disk_config partitioned()
{
    ksim::disk_config cfg;
    // Partition 1 covers sectors 63 to 2110 and partition 2 starts at 2111; the 63 is the offset
    // the read tests add to sector numbers, as in 63 + 8.
    cfg.partitions = {{63, 2048}, {63 + 2048, 1024}};
    return cfg;
}

// Two holders on one disk, named through different block devices of it.
struct holders_case {
    const char *name;
    ksim::disk_config cfg;
    // A partition number as passed to open().
    int first_partno; // 0: the whole disk
    int second_partno;
};

class TwoHolders : public HookTable, public ::testing::WithParamInterface<holders_case>
{
};

TEST_P(TwoHolders, ShareOneEntryAndTheLastRestores)
{
    const holders_case &c = GetParam();
    ksim::disk *d = make_disk(c.cfg);
    struct block_device *first = open(d, c.first_partno);
    struct block_device *second = open(d, c.second_partno);
    // A disk never hooked has no entry, so the lookup gives nullptr.
    EXPECT_EQ(get_mrf(first, table()), nullptr) << "never hooked";

    // The first hold makes the entry, saves the queue's function and installs module_request with
    // a count of 1.
    ASSERT_EQ(set_mrf(first, module_request, table()), 0);
    struct saved_mrf *e = entry(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mrf, ksim::disk_make_request);
    EXPECT_EQ(count(d), 1);
    EXPECT_EQ(queue_fn(d), module_request);

    // The second hold, through another block device, reaches the same entry; the queue now carries
    // module_request, so the saved function stays the disk's.
    ASSERT_EQ(set_mrf(second, module_request, table()), 0);
    EXPECT_EQ(entry(d), e);
    EXPECT_EQ(e->mrf, ksim::disk_make_request) << "the module's own function is never saved";
    EXPECT_EQ(count(d), 2);
    EXPECT_EQ(queue_fn(d), module_request);
    EXPECT_EQ(get_mrf(first, table()), ksim::disk_make_request);
    EXPECT_EQ(get_mrf(second, table()), ksim::disk_make_request);

    // Dropping one of two holds only lowers the count.
    ASSERT_EQ(unset_mrf(first, table()), 0);
    EXPECT_EQ(count(d), 1);
    EXPECT_EQ(queue_fn(d), module_request) << "the other holder still wants it";

    // The last hold puts the saved function back on the queue.
    ASSERT_EQ(unset_mrf(second, table()), 0);
    EXPECT_EQ(count(d), 0);
    EXPECT_EQ(queue_fn(d), ksim::disk_make_request);
    // The entry keeps its saved function at count 0, so get_mrf still answers for both block
    // devices afterwards.
    EXPECT_EQ(entry(d), e) << "the entry outlives the last hold";
    EXPECT_EQ(get_mrf(first, table()), ksim::disk_make_request);
    EXPECT_EQ(get_mrf(second, table()), ksim::disk_make_request);

    EXPECT_EQ(entries(), 1);
    EXPECT_TRUE(ksim::log_lines().empty());
}

ksim::disk_config unlocked_queue()
{
    ksim::disk_config cfg = partitioned();
    // A queue with no lock pointer must hook and restore the same way as one with a lock.
    cfg.queue_lock = false;
    return cfg;
}

// Partition minors of 255 and more on a disk whose first minor lies inside the table.
ksim::disk_config high_partition_minors()
{
    ksim::disk_config cfg = partitioned();
    // Partitions 1 and 2 then get minors 255 and 256, yet the entry is found under first minor
    // 254.
    cfg.first_minor = 254;
    return cfg;
}

ksim::disk_config last_cell()
{
    ksim::disk_config cfg = partitioned();
    // Major 254 is kept in the table, while the Refused cases show major 255 is refused.
    cfg.major = 254;
    cfg.first_minor = 238;
    return cfg;
}

// Each instance is named after its case, so a failure names the layout it came from.
INSTANTIATE_TEST_SUITE_P(
    OneDisk, TwoHolders,
    ::testing::Values(holders_case{"TwoPartitions", partitioned(), 1, 2},
                      holders_case{"PartitionThenWholeDisk", partitioned(), 1, 0},
                      holders_case{"WholeDiskThenPartition", partitioned(), 0, 2},
                      holders_case{"QueueWithoutLockPointer", unlocked_queue(), 1, 2},
                      holders_case{"PartitionMinorsAbove254", high_partition_minors(), 2, 1},
                      holders_case{"HighestMajorInsideTheTable", last_cell(), 1, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HookTable, RehookingAfterARestoreReusesTheEntryAndSavesTheCurrentFunction)
{
    ksim::disk *d = make_disk(partitioned());
    struct block_device *part = open(d, 1);
    ASSERT_EQ(set_mrf(part, module_request, table()), 0);
    struct saved_mrf *e = entry(d);
    ASSERT_EQ(unset_mrf(part, table()), 0);

    // Meanwhile another driver took the queue over.
    EXPECT_EQ(setMRFQ(ksim::disk_queue(d), other_request), ksim::disk_make_request);
    // The entry left at count 0 is reused, and this first hold after a restore saves whatever the
    // queue carries now, here other_request.
    ASSERT_EQ(set_mrf(part, module_request, table()), 0);
    EXPECT_EQ(entry(d), e);
    EXPECT_EQ(e->mrf, other_request);
    EXPECT_EQ(count(d), 1);
    EXPECT_EQ(queue_fn(d), module_request);

    ASSERT_EQ(unset_mrf(part, table()), 0);
    // The restore puts back the function saved at the latest first hold, not the disk's own.
    EXPECT_EQ(queue_fn(d), other_request);
    EXPECT_EQ(entries(), 1);
}

// Disks that cannot be hooked: set_mrf refuses and leaves the table and the queue as they were.
struct refusal_case {
    const char *name;
    ksim::disk_config cfg;
    // When true, the next kmalloc fails, which must be the allocation of the entry.
    bool fail_entry_allocation;
    bool shares_hooked_queue; // the queue already carries the module's function
};

class Refused : public HookTable, public ::testing::WithParamInterface<refusal_case>
{
};

TEST_P(Refused, LeavesTableAndQueueUntouched)
{
    const refusal_case &c = GetParam();
    ksim::disk_config cfg = c.cfg;
    ksim::disk *hooked = nullptr;
    // The sharing disk's queue then already carries module_request; saving it as the function to
    // pass bios on to would save the module's own function, which a hold never does.
    if (c.shares_hooked_queue) {
        ksim::disk_config first;
        first.name = "sdy";
        first.major = 9;
        hooked = make_disk(first);
        ASSERT_EQ(set_mrf(open(hooked), module_request, table()), 0);
        cfg.share_queue_with = hooked;
    }
    ksim::disk *d = make_disk(cfg);
    // Partition 1 when the config has partitions, otherwise the whole disk.
    struct block_device *bdev = open(d, cfg.partitions.empty() ? 0 : 1);
    // A disk without a queue has no function to read, so before stays nullptr and the queue check
    // below is skipped.
    make_request_fn *before = cfg.queue ? queue_fn(d) : nullptr;
    int entries_before = entries();
    // Cleared after the sharing setup so only output from the refused call is checked.
    ksim::clear_log();

    if (c.fail_entry_allocation)
        ksim::fail_next(ksim::fault_kind::kmalloc);
    // set_mrf answers 1 for a refusal and 0 for a hold taken.
    EXPECT_EQ(set_mrf(bdev, module_request, table()), 1);
    if (c.fail_entry_allocation) {
        // Exactly one injected failure was hit, so the refusal came from the entry allocation.
        EXPECT_EQ(ksim::faults_hit(ksim::fault_kind::kmalloc), 1);
    }

    EXPECT_EQ(entries(), entries_before) << "no entry made";
    EXPECT_EQ(get_mrf(bdev, table()), nullptr);
    if (cfg.queue) {
        EXPECT_EQ(queue_fn(d), before);
    }
    // The refusal must not touch the hold or saved function of the disk whose queue is shared.
    if (hooked) {
        EXPECT_EQ(count(hooked), 1);
        EXPECT_EQ(entry(hooked)->mrf, ksim::disk_make_request);
    }
    // set_mrf itself logs nothing on refusal.
    EXPECT_TRUE(ksim::log_lines().empty()) << "the session start reports it";
}

ksim::disk_config disk_at(unsigned major, unsigned first_minor, bool with_partitions = true)
{
    ksim::disk_config cfg = with_partitions ? partitioned() : ksim::disk_config{};
    cfg.name = "sdx";
    cfg.major = major;
    cfg.first_minor = first_minor;
    return cfg;
}

ksim::disk_config without_queue()
{
    ksim::disk_config cfg = disk_at(11, 0);
    cfg.name = "sdq";
    // The queue flag off makes a disk with no request queue at all.
    cfg.queue = false;
    return cfg;
}

INSTANTIATE_TEST_SUITE_P(
    Disks, Refused,
    ::testing::Values(refusal_case{"Major255", disk_at(255, 0), false, false},
                      refusal_case{"Major300", disk_at(300, 16), false, false},
                      refusal_case{"FirstMinor255", disk_at(8, 255, false), false, false},
                      refusal_case{"FirstMinor256", disk_at(8, 256), false, false},
                      refusal_case{"EntryAllocationFails", disk_at(8, 0), true, false},
                      refusal_case{"NoQueue", without_queue(), false, false},
                      refusal_case{"QueueSharedWithAHookedDisk", disk_at(8, 0), false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// unset_mrf without a saved function to put back: the message, a refusal, and nothing touched.
struct unhook_case {
    const char *name;
    ksim::disk_config cfg;
    bool hooked_over_an_empty_function;
};

class UnhookWithoutSavedFunction : public HookTable,
                                   public ::testing::WithParamInterface<unhook_case>
{
};

TEST_P(UnhookWithoutSavedFunction, ReportsAndLeavesQueueAndCounts)
{
    const unhook_case &c = GetParam();
    ksim::disk *bystander = hooked_bystander();
    ksim::disk *d = make_disk(c.cfg);
    struct block_device *bdev = open(d, 1);
    // Putting nullptr on the queue first makes set_mrf save nullptr, leaving an entry with a count
    // of 1 and no function.
    if (c.hooked_over_an_empty_function) {
        setMRFQ(ksim::disk_queue(d), nullptr);
        ASSERT_EQ(set_mrf(bdev, module_request, table()), 0);
    }
    make_request_fn *before = queue_fn(d);
    int entries_before = entries();
    ksim::clear_log();

    // With no saved function, unset_mrf answers 1, writes the message and changes no count.
    EXPECT_EQ(unset_mrf(bdev, table()), 1);
    EXPECT_EQ(ksim::log_lines(), std::vector<std::string>{no_saved_function});
    EXPECT_EQ(queue_fn(d), before);
    // In the empty-function case the queue keeps module_request rather than receiving the saved
    // nullptr.
    EXPECT_NE(queue_fn(d), nullptr);
    EXPECT_EQ(entries(), entries_before);
    if (c.hooked_over_an_empty_function) {
        EXPECT_EQ(count(d), 1);
    }
    // The bystander's hold shows a refused unhook on one disk leaves other disks' entries alone.
    EXPECT_EQ(count(bystander), 1);
    EXPECT_EQ(queue_fn(bystander), module_request);

    // Puts the disk's own function back, so the queue no longer routes through module_request
    // after the test.
    setMRFQ(ksim::disk_queue(d), ksim::disk_make_request);
}

INSTANTIATE_TEST_SUITE_P(Disks, UnhookWithoutSavedFunction,
                         ::testing::Values(unhook_case{"NeverHooked", disk_at(8, 0), false},
                                           unhook_case{"OutsideTheTable", disk_at(300, 0), false},
                                           unhook_case{"EntryWithoutFunction", disk_at(8, 0),
                                                       true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HookTable, HookedQueueRoutesBiosThroughTheInstalledFunctionUntilTheRestore)
{
    ksim::disk_config cfg = partitioned();
    // The disk records each bio it receives, which the checks after the restore read.
    cfg.record_bios = true;
    ksim::disk *d = make_disk(cfg);
    struct block_device *part = open(d, 1);
    struct page *page = alloc_page(GFP_HIGHUSER);
    ASSERT_EQ(set_mrf(part, module_request, table()), 0);

    auto submit = [&](sector_t sector) { EXPECT_EQ(read_page(part, sector, page), 0); };

    submit(8);
    EXPECT_EQ(routed.count.load(), 1);
    // Partition 1 starts at sector 63, so a read at partition sector 8 reaches the module as disk
    // sector 71.
    EXPECT_EQ(routed.sector.load(), 63u + 8u) << "the partition's bio arrives remapped to the disk";
    // The routed bio names the whole disk's block device, not the partition's.
    EXPECT_EQ(routed.bdev.load(), part->bd_contains);
    ASSERT_EQ(ksim::disk_bios_received(d), 1u) << "passed on to the disk's own function";

    ASSERT_EQ(unset_mrf(part, table()), 0);
    submit(16);
    // After the restore the count stays 1, and the disk's second recorded bio is at 63 + 16 = 79.
    EXPECT_EQ(routed.count.load(), 1) << "the restored queue no longer calls the module";
    auto got = ksim::disk_received(d);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].sector, 63u + 16u);
    __free_page(page);
}

// A disk hooked for the first time while requests flow: a request that finds the module's
// function on the queue finds the table entry it looks up built, with the function it replaced.
// (The race detector sees an entry that could be found before it was built.)
TEST_F(HookTable, RequestsInFlightFindTheEntryOfADiskHookedForTheFirstTime)
{
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ksim::disk_config cfg = partitioned();
        cfg.name = "sd" + std::string(1, char('a' + round));
        // First minors 0, 16, ..., 112 give each round a new disk whose table cell is hooked for
        // the first time.
        cfg.first_minor = 16 * unsigned(round);
        ksim::disk *d = make_disk(cfg);
        struct block_device *part = open(d, 1);
        int routed_before = routed.count.load();
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        // Reads run without pause from before the hook until stop is set, so some are in flight
        // while set_mrf installs module_request.
        vzt_test::task_thread reader([&] {
            struct page *page = alloc_page(GFP_HIGHUSER);
            while (!stop.load())
                failed += read_page(part, 8, page) != 0;
            __free_page(page);
        });
        ASSERT_EQ(set_mrf(part, module_request, table()), 0);
        // More than two reads routed after the hook means reads went through module_request while
        // the reader kept running.
        ASSERT_TRUE(vzt_test::eventually([&] { return routed.count.load() > routed_before + 2; }));
        stop = true;
        ASSERT_TRUE(reader.finished());
        EXPECT_EQ(failed.load(), 0);
        // Unhooked each round so the restored queue is back to the disk's own function before the
        // next disk is made.
        ASSERT_EQ(unset_mrf(part, table()), 0);
    }
}

// A disk replaced under the same numbers while its hook is held: its entry's hold sits on the old
// queue. Counting one more hold would leave the new queue unhooked, so set_mrf refuses; the holds
// move to the new queue only when the caller names them all.
TEST_F(HookTable, HoldsOfAReplacedDiskMoveToItsNewQueueOnlyAllTogether)
{
    ksim::disk *old_disk = make_disk(partitioned());
    // Two holds, through partitions 1 and 2, give the entry a count of 2 tied to the old queue.
    ASSERT_EQ(set_mrf(open(old_disk, 1), module_request, table()), 0);
    ASSERT_EQ(set_mrf(open(old_disk, 2), module_request, table()), 0);
    struct request_queue *old_queue = ksim::disk_queue(old_disk);
    // The new disk has the same numbers, so it maps to the old disk's cell and finds that entry
    // still there.
    ksim::disk *d = replace(old_disk, partitioned());
    struct block_device *part = open(d, 1);
    EXPECT_FALSE(hook_on_current_queue(part, table()));

    EXPECT_EQ(set_mrf(part, module_request, table()), 1) << "the new queue would stay unhooked";
    // Naming 1 hold of 2 is refused and changes neither the count nor the new queue.
    EXPECT_EQ(move_mrf_holds(part, 1, module_request, table()), 1) << "a hold is not named";
    EXPECT_EQ(count(d), 2);
    EXPECT_EQ(queue_fn(d), ksim::disk_make_request) << "refusals leave the new queue alone";

    // Naming both holds moves the entry to the new queue, hooks it and saves the new disk's
    // function.
    ASSERT_EQ(move_mrf_holds(part, 2, module_request, table()), 0);
    EXPECT_TRUE(hook_on_current_queue(part, table()));
    EXPECT_EQ(queue_fn(d), module_request);
    EXPECT_EQ(ksim::disk_queue(d), entry(d)->q);
    EXPECT_NE(entry(d)->q, old_queue);
    EXPECT_EQ(count(d), 2);
    EXPECT_EQ(get_mrf(part, table()), ksim::disk_make_request);

    // A third hold, then three drops: only the last one restores the new queue.
    ASSERT_EQ(set_mrf(part, module_request, table()), 0);
    for (int holds = 3; holds > 0; --holds)
        ASSERT_EQ(unset_mrf(part, table()), 0);
    EXPECT_EQ(queue_fn(d), ksim::disk_make_request) << "the last hold restores the new queue";
}

TEST_F(HookTable, SetMRFQSwapsTheQueueFunctionAndNeedsAQueue)
{
    ksim::disk *d = make_disk(partitioned());
    struct request_queue *q = ksim::disk_queue(d);
    // A null queue gives nullptr and nothing is swapped.
    EXPECT_EQ(setMRFQ(nullptr, module_request), nullptr);
    // setMRFQ answers the function the queue carried before the swap.
    EXPECT_EQ(setMRFQ(q, module_request), ksim::disk_make_request);
    EXPECT_EQ(q->make_request_fn, module_request);
    // setMRF works through the block device's queue and also answers the previous function.
    EXPECT_EQ(setMRF(open(d, 1), ksim::disk_make_request), module_request);
    EXPECT_EQ(q->make_request_fn, ksim::disk_make_request);
    EXPECT_EQ(setMRF(open(make_disk(without_queue()), 1), module_request), nullptr);
    EXPECT_EQ(entries(), 0) << "no table involved";
}

TEST_F(HookTable, CountsChangeOnlyForExistingEntries)
{
    // The bystander starts with a count of 1, so one increment gives 2 and two decrements give 0.
    ksim::disk *d = hooked_bystander();
    struct gendisk *g = ksim::disk_gendisk(d);
    inc_mrf_count(g->major, g->first_minor, table());
    EXPECT_EQ(count(d), 2);
    dec_mrf_count(g->major, g->first_minor, table());
    dec_mrf_count(g->major, g->first_minor, table());
    EXPECT_EQ(count(d), 0);

    // Cells with no entry, out-of-range majors and minors, and negative numbers: none of them may
    // create an entry or change the existing one's count.
    const int nowhere[][2] = {{8, 0}, {254, 254}, {255, 0}, {0, 255}, {-1, 0}, {0, -1}, {4095, 1}};
    for (const auto &cell : nowhere) {
        inc_mrf_count(cell[0], cell[1], table());
        dec_mrf_count(cell[0], cell[1], table());
    }
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(count(d), 0);
}

// Disks of one controller share a queue; one of them hooked puts the module's function before
// the other's requests too, which find the function to pass them on to through the queue.
TEST_F(HookTable, ADiskSharingAHookedQueueFindsItsFunctionThroughTheQueue)
{
    ksim::disk_config first = disk_at(9, 0);
    first.name = "sdy";
    ksim::disk *hooked = make_disk(first);
    ksim::disk_config second = disk_at(9, 16);
    second.name = "sdz";
    second.share_queue_with = hooked;
    ksim::disk *sharing = make_disk(second);
    ksim::disk *apart = make_disk(disk_at(9, 32));
    struct request_queue *q = ksim::disk_queue(sharing);
    ASSERT_EQ(q, ksim::disk_queue(hooked));
    EXPECT_EQ(get_mrf_of_queue(q, 9, table()), nullptr) << "nothing hooked yet";

    struct block_device *bdev = open(hooked, 1);
    ASSERT_EQ(set_mrf(bdev, module_request, table()), 0);
    EXPECT_EQ(get_mrf(open(sharing, 1), table()), nullptr) << "the other disk has no entry";
    // The lookup finds the hooked disk's saved function through the shared queue under major 9,
    // though the sharing disk has no entry of its own.
    EXPECT_EQ(get_mrf_of_queue(q, 9, table()), ksim::disk_make_request);
    EXPECT_EQ(get_mrf_of_queue(ksim::disk_queue(apart), 9, table()), nullptr);
    EXPECT_EQ(get_mrf_of_queue(q, 10, table()), nullptr) << "only disks of the same major";
    EXPECT_EQ(get_mrf_of_queue(q, 255, table()), nullptr);

    ASSERT_EQ(unset_mrf(bdev, table()), 0);
    // After the last unset the entry still exists with its function, yet the lookup gives nullptr,
    // so it needs the hook to be on the queue, not only an entry.
    EXPECT_EQ(get_mrf_of_queue(q, 9, table()), nullptr) << "the hook is off the queue";
}

TEST_F(HookTable, FreeingTheTableFreesEveryEntry)
{
    long before = ksim::kmalloc_live();
    std::vector<ksim::disk *> disks;
    // Three majors give three entries, each one kmalloc object, which the check of before + 3
    // relies on.
    for (unsigned major : {3u, 8u, 254u}) {
        ksim::disk_config cfg = disk_at(major, 0);
        cfg.name = "sd" + std::to_string(major);
        disks.push_back(make_disk(cfg));
        struct block_device *part = open(disks.back(), 1);
        ASSERT_EQ(set_mrf(part, module_request, table()), 0);
        ASSERT_EQ(unset_mrf(part, table()), 0);
    }
    EXPECT_EQ(entries(), 3);
    EXPECT_EQ(ksim::kmalloc_live(), before + 3);
    // Nulls every cell as it frees, so TearDown's second free_mrf_table finds nothing left to
    // free.
    free_mrf_table(table());
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(ksim::kmalloc_live(), before);
}

} // namespace
