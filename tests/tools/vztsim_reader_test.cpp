// vztsim's reader of change records against the loaded driver: it takes every record, whether
// the writes end while it sleeps in the records command for a batch or while more than a batch is
// queued, notes each sector of the partition as many times as records name it, and tells records
// of another partition and the record its test hook drops.
#include <gtest/gtest.h>

#include <memory>

#include "platform/task_support.h"
#include "support/cow_fixture.h"
#include "tracking.h"

namespace
{

using vztsim::record_log;
using vztsim::record_reader;

class vztsim_reader : public vzt::test::cow_fixture
{
  protected:
    static constexpr sector_t part_start = 63;
    static constexpr sector_t part_len = 64 * vzt::test::chunk_sectors;

    void SetUp() override
    {
        cow_fixture::SetUp();
        make_disk(part_start + 2 * part_len + 1,
                  {{part_start, part_len}, {part_start + part_len, part_len}});
        start(1, 0, 1);
    }

    static vztsim::tracked_partition sda1() { return {8, 1, part_start, part_len}; }

    // n writes of two sectors to a partition, the ith at sector 4i: a record each.
    void write_records(int partno, int n)
    {
        for (int i = 0; i < n; i++)
            write_fill(partno, static_cast<uint64_t>(i) * 4 * 512, 1024, static_cast<uint8_t>(i));
    }

    // Ends the reader as vztsim does, within the hang bound.
    static record_log finish(record_reader &reader)
    {
        record_log log;
        vzt_test::task_thread finisher([&] { log = reader.finish(); });
        EXPECT_TRUE(finisher.finished());
        return log;
    }

    static void expect_named_once(const record_log &log, int writes, int dropped = -1)
    {
        ASSERT_EQ(log.named.size(), part_len);
        for (sector_t s = 0; s < part_len; s++) {
            const bool written = s / 4 < static_cast<sector_t>(writes) && s % 4 < 2;
            const bool lost = static_cast<long long>(s / 4) == dropped;
            ASSERT_EQ(log.named[s], written && !lost ? 1u : 0u) << "sector " << s;
        }
    }
};

} // namespace

// The writes end while far more than a batch is queued (the reader stands still in its first
// command meanwhile): it takes a batch, then asks how many are left and takes exactly those.
TEST_F(vztsim_reader, TakesEveryRecordQueuedPastABatchWhenTheWritesEnd)
{
    ksim::pause_next(ksim::fault_kind::copy_from_user);
    record_reader reader(*ag, sda1(), 0);
    vzt_test::release_paused_at_exit release;
    ASSERT_TRUE(vzt_test::eventually([] { return ksim::paused_calls() == 1; }));
    write_records(1, 1000);
    reader.writes_ended();
    ksim::release_paused();
    const record_log log = finish(reader);
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.records, 1000u);
    EXPECT_EQ(log.during_writes, 256u) << "the command begun while the writes went on";
    EXPECT_EQ(log.commands, 5u) << "256, then how many are left (744), then 256, 256 and 232";
    EXPECT_EQ(log.sectors_named, 2000u);
    EXPECT_EQ(log.tracking_lost, 0u);
    EXPECT_EQ(log.foreign, 0u) << log.first_foreign;
    expect_named_once(log, 1000);
}

// The writes end while the reader sleeps in the records command for a batch: the unblock
// command wakes it with what is queued, and nothing is left behind.
TEST_F(vztsim_reader, TakesWhatIsQueuedWhenTheWritesEndDuringItsWait)
{
    record_reader reader(*ag, sda1(), 0);
    write_records(1, 10);
    const record_log log = finish(reader);
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.records, 10u);
    EXPECT_EQ(log.tracking_lost, 0u);
    expect_named_once(log, 10);
}

// Records of another tracked partition are foreign to sda1's; the hook's record is taken and not
// noted.
TEST_F(vztsim_reader, TellsRecordsOfAnotherPartitionAndDropsTheHooksRecord)
{
    start(2, 0, 1);
    record_reader reader(*ag, sda1(), 3);
    write_records(1, 10);
    write_records(2, 2);
    const record_log log = finish(reader);
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.records, 12u);
    EXPECT_EQ(log.foreign, 2u);
    EXPECT_EQ(log.first_foreign, "8:2 sector 0 + 2");
    EXPECT_TRUE(log.dropped);
    EXPECT_EQ(log.dropped_first, 8u) << "the third write's";
    EXPECT_EQ(log.dropped_sectors, 2u);
    EXPECT_EQ(log.sectors_named, 22u) << "every record but the dropped one";
    expect_named_once(log, 10, 2);
}
