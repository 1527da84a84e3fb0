#pragma once

// A tracked session's change records as a backup agent takes them for an incremental backup: a
// reader of its own drains the queue while the writes go on, and the checks prove the records
// whole: each write has its record (every sector is named by as many records as writes wrote
// it), and the frozen image with every recorded range, read from the partition after the
// writes, is the partition after the writes.
#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "verdict.h"

namespace ksim
{
struct disk;
}

namespace vzt
{
class agent;
}

namespace vztsim
{

// The partition whose writes the records must name.
struct tracked_partition {
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t first_sector = 0; // on its disk
    uint64_t sectors = 0;
};

// What the reader took.
struct record_log {
    uint64_t records = 0;        // taken, a dropped one included
    uint64_t commands = 0;       // records commands that returned
    uint64_t during_writes = 0;  // records taken before the writes ended
    uint64_t sectors_named = 0;  // the sum of their sector counts
    std::vector<uint32_t> named; // by sector of the partition: how many records name it
    uint64_t tracking_lost = 0;  // replies that reported tracking 0
    uint64_t first_lost = 0;     // the first of them, counted from 1
    uint64_t foreign = 0;        // records of another device or past the partition's end
    std::string first_foreign;
    std::string error; // the records command that failed, and why
    // The test hook: which record to drop (0: none), and the one dropped, when it came.
    uint64_t drop = 0;
    bool dropped = false;
    uint64_t dropped_first = 0, dropped_sectors = 0;
};

// Takes the change records from its own open of the control device, as an agent's reader thread
// does: while the writes go on it asks for a batch and sleeps in the command until the batch is
// queued; after finish() it takes what is left. It drops record `drop` (counted from 1) when it is
// not 0.
class record_reader
{
  public:
    record_reader(vzt::agent &control, const tracked_partition &partition, uint64_t drop);
    ~record_reader() { finish(); }
    record_reader(const record_reader &) = delete;
    record_reader &operator=(const record_reader &) = delete;

    // Call once the writes have returned (each has queued its record by then): from its next
    // command on, the reader takes what is queued and no more, and then ends.
    void writes_ended() { writes_ended_ = true; }
    // writes_ended(), then ends the reader's wait with the unblock command and waits for the
    // reader to take what is queued.
    const record_log &finish();

  private:
    void run(std::promise<void> &open);
    bool take(vzt::agent &own, int size, int &inqueue);

    vzt::agent &control_;
    const tracked_partition partition_;
    record_log log_;
    std::atomic<bool> writes_ended_{false};
    std::thread thread_;
};

// Test hook: the nth allocation of a change record in the driver from now on fails.
void fail_record_allocation(uint64_t nth);

// The verdict on the records: a failed records command, a reply that lost tracking, a record of
// another device, the test hooks' effects, a sector named by fewer or more records than `written`
// says writes wrote it (by sector of the partition), and the incremental image (the frozen image
// with every recorded range read from the disk now must be what the disk holds now). Prints what
// it found. `failed_allocation` is fail_record_allocation's nth, or 0.
void judge_records(const record_log &log, const tracked_partition &partition,
                   const std::vector<uint32_t> &written, const std::vector<uint8_t> &frozen,
                   ksim::disk *d, uint64_t failed_allocation, verdict &v);

} // namespace vztsim
