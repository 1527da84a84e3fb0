#include "tracking.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>

#include <ksim/disk.h>
#include <ksim/fault.h>

#include "agent.h"
#include "image_check.h"
#include "options.h"
#include "progress.h"
#include "write_stamp.h"

namespace vztsim
{

namespace
{

// Records asked for at a time while the writes go on: the command sleeps until that many are
// queued, so the reader wakes once per batch rather than once per write.
constexpr int batch = 256;
// The driver's slab cache of change records, as the platform's fault injection names it.
constexpr const char *record_cache_name = "qmr_record_cache";

// "; " and what `holding`, as holding_write says it, tells; "" when it tells nothing.
std::string after_semicolon(const std::string &holding)
{
    return holding.empty() ? "" : "; " + holding;
}

std::string range_text(uint64_t first, uint64_t sectors)
{
    if (sectors == 0)
        return "no sector, at sector " + std::to_string(first);
    return "sectors " + std::to_string(first) + " to " + std::to_string(first + sectors - 1);
}

// Counts a record and each sector it names; one of another device or past the partition's end is
// foreign, and the test hook's is dropped.
void note(record_log &log, const tracked_partition &partition, const change_record_usr &record)
{
    log.records++;
    if (log.records == log.drop) {
        log.dropped = true;
        log.dropped_first = record.start_sector;
        log.dropped_sectors = record.num_sectors;
        return;
    }
    log.sectors_named += record.num_sectors;
    const bool ours = record.major == partition.major && record.minor == partition.minor;
    if (!ours || record.start_sector > partition.sectors ||
        record.num_sectors > partition.sectors - record.start_sector) {
        if (log.foreign++ == 0)
            log.first_foreign = std::to_string(record.major) + ":" + std::to_string(record.minor) +
                                " sector " + std::to_string(record.start_sector) + " + " +
                                std::to_string(record.num_sectors);
        return;
    }
    for (uint64_t sector = record.start_sector; sector < record.start_sector + record.num_sectors;
         sector++)
        log.named[sector]++;
}

// The first byte of the partition, from `at`, where the frozen image with the recorded sectors
// of `now` laid over it differs from `now`; -1 when it does not. `unrecorded` counts the sectors
// that differ; `from` names the write whose data `now` holds in the first of them, if any.
long long incremental_difference(const record_log &log, const uint8_t *frozen, const uint8_t *now,
                                 size_t n, uint64_t at, uint64_t &unrecorded, std::string &from)
{
    long long first = -1;
    std::vector<uint8_t> rebuilt(frozen, frozen + n);
    for (size_t off = 0; off < n; off += 512)
        if (log.named[(at + off) / 512])
            memcpy(rebuilt.data() + off, now + off, std::min<size_t>(512, n - off));
    for (size_t off = 0; off < n; off += 512) {
        const size_t len = std::min<size_t>(512, n - off);
        long long diff =
            vzt::check::first_difference(rebuilt.data() + off, now + off, len, at + off, nullptr);
        if (diff < 0)
            continue;
        unrecorded++;
        if (first < 0) {
            first = static_cast<long long>(at + off) + diff;
            from = holding_write("sda1", now + off);
        }
    }
    return first;
}

void judge_reader(const record_log &log, verdict &v)
{
    if (!log.error.empty()) {
        printf("the change-record reader stopped: %s\n", log.error.c_str());
        v.fail("the change-record reader stopped: " + log.error);
    }
    if (log.tracking_lost) {
        std::string what = "change tracking was lost: the records command reported tracking 0 in " +
                           std::to_string(log.tracking_lost) + " of " +
                           counted(log.commands, "reply", "replies") + ", the first in reply " +
                           std::to_string(log.first_lost);
        printf("%s\n", what.c_str());
        v.fail(what);
    }
    if (log.foreign) {
        std::string what =
            counted(log.foreign, "change record") + (log.foreign == 1 ? " names" : " name") +
            " another device or sectors past sda1's end, the first " + log.first_foreign;
        printf("%s\n", what.c_str());
        v.fail(what);
    }
}

void judge_hooks(const record_log &log, uint64_t failed_allocation, verdict &v)
{
    if (log.drop && log.dropped)
        printf("test hook: change record %llu (%s of sda1) dropped by the reader\n",
               (unsigned long long)log.drop,
               range_text(log.dropped_first, log.dropped_sectors).c_str());
    else if (log.drop)
        v.fail(std::string(drop_record_variable) + ": the reader took only " +
               counted(log.records, "change record") + ", so record " + std::to_string(log.drop) +
               " was not dropped");
    if (!failed_allocation)
        return;
    const int hit = ksim::faults_hit(ksim::fault_kind::slab);
    ksim::clear_faults();
    if (hit)
        printf("test hook: allocation %llu of a change record failed in the driver\n",
               (unsigned long long)failed_allocation);
    else
        v.fail(std::string(fail_record_variable) + ": the driver made fewer than " +
               std::to_string(failed_allocation) + " change records, so none failed");
}

// Each write has a record of its own: a sector is named by as many records as writes wrote it.
// The first sector that is not names the write whose data sda1 holds there now.
void judge_counts(const record_log &log, const tracked_partition &partition,
                  const std::vector<uint32_t> &written, ksim::disk *d, verdict &v)
{
    uint64_t differ = 0, first = 0;
    for (uint64_t sector = 0; sector < log.named.size(); sector++)
        if (log.named[sector] != (sector < written.size() ? written[sector] : 0) && differ++ == 0)
            first = sector;
    if (!differ) {
        printf("each write has its change record: every sector of sda1 is named by as many "
               "records as writes wrote it\n");
        return;
    }
    const uint32_t writes = first < written.size() ? written[first] : 0;
    uint8_t now[512];
    ksim::disk_read(d, partition.first_sector + first, now, sizeof(now));
    std::string what = "sector " + std::to_string(first) + " of sda1 (chunk " +
                       std::to_string(first * 512 / 65536) +
                       after_semicolon(holding_write("sda1", now)) + ") was written " +
                       counted(writes, "time") + " but is named by " +
                       counted(log.named[first], "change record") + " (" +
                       counted(differ, "sector") + (differ == 1 ? " differs" : " differ") + " so)";
    printf("%s\n", what.c_str());
    v.fail(what);
}

} // namespace

record_reader::record_reader(vzt::agent &control, const tracked_partition &partition, uint64_t drop)
    : control_(control), partition_(partition)
{
    log_.named.assign(partition.sectors, 0);
    log_.drop = drop;
    // Back once the reader has its device open and is about to ask: the writes that come after
    // find it waiting.
    std::promise<void> open;
    std::future<void> opened = open.get_future();
    thread_ = std::thread([this, &open] { run(open); });
    opened.wait();
}

const record_log &record_reader::finish()
{
    if (thread_.joinable()) {
        writes_ended();
        control_.unblock_changed_records();
        thread_.join();
    }
    return log_;
}

void record_reader::run(std::promise<void> &open)
{
    vzt::agent own;
    if (!own.is_open())
        log_.error =
            std::string("cannot open ") + vzt::control_node + ": " + strerror(own.open_error());
    open.set_value();
    if (!own.is_open())
        return;
    int inqueue = 0;
    while (!writes_ended_)
        if (!take(own, batch, inqueue))
            return;
    // Every write queued its record before it returned, and nothing writes any more: what is
    // queued now is all there is, and a command that asks for no more than that does not wait.
    if (!take(own, 0, inqueue))
        return;
    while (inqueue > 0)
        if (!take(own, std::min(batch, inqueue), inqueue))
            return;
}

bool record_reader::take(vzt::agent &own, int size, int &inqueue)
{
    change_recrod_request crr{};
    crr.size = size;
    std::vector<change_record_usr> got;
    const bool during_writes = !writes_ended_;
    vzt::call_result r = own.changed_records(crr, got);
    if (r.value < 0 || r.value > size) {
        log_.error = r.value < 0 ? std::string("the records command failed: ") + strerror(r.error)
                                 : "the records command returned " + std::to_string(r.value) +
                                       " records for " + std::to_string(size) + " asked";
        return false;
    }
    log_.commands++;
    if (crr.tracking != 1 && log_.tracking_lost++ == 0)
        log_.first_lost = log_.commands;
    for (int i = 0; i < r.value; i++)
        note(log_, partition_, got[static_cast<size_t>(i)]);
    if (during_writes)
        log_.during_writes += static_cast<uint64_t>(r.value);
    inqueue = crr.inqueue;
    return true;
}

void fail_record_allocation(uint64_t nth)
{
    ksim::fail_nth(ksim::fault_kind::slab, static_cast<int>(nth), record_cache_name);
}

void judge_records(const record_log &log, const tracked_partition &partition,
                   const std::vector<uint32_t> &written, const std::vector<uint8_t> &frozen,
                   ksim::disk *d, uint64_t failed_allocation, verdict &v)
{
    printf("change records: %llu taken in %s (%llu while the writes ran), naming %s; tracking %s\n",
           (unsigned long long)log.records, counted(log.commands, "records command").c_str(),
           (unsigned long long)log.during_writes, mib(log.sectors_named * 512).c_str(),
           log.tracking_lost ? "lost" : "1 in every reply");
    judge_reader(log, v);
    judge_hooks(log, failed_allocation, v);
    judge_counts(log, partition, written, d, v);

    // The incremental backup an agent builds from the records, checked piece by piece.
    const uint64_t bytes = std::min<uint64_t>(partition.sectors * 512, frozen.size());
    std::vector<uint8_t> now(1 << 20);
    uint64_t unrecorded = 0, recorded_sectors = 0;
    long long first = -1;
    std::string from;
    for (uint64_t at = 0; at < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(now.size(), bytes - at));
        ksim::disk_read(d, partition.first_sector + at / 512, now.data(), n);
        std::string from_here;
        long long diff = incremental_difference(log, frozen.data() + at, now.data(), n, at,
                                                unrecorded, from_here);
        if (first < 0) {
            first = diff;
            from = from_here;
        }
        at += n;
    }
    for (uint32_t n : log.named)
        recorded_sectors += n > 0;
    if (first < 0) {
        printf("incremental image: the frozen image with the recorded ranges (%s of sda1), read "
               "from sda1 after the writes, is sda1 after the writes, byte for byte\n",
               mib(recorded_sectors * 512).c_str());
        return;
    }
    std::string what = "the frozen image with the recorded ranges differs from sda1 after the "
                       "writes at byte " +
                       std::to_string(first) + " of sda1 (chunk " +
                       std::to_string(static_cast<uint64_t>(first) / 65536) +
                       after_semicolon(from) + "): " + counted(unrecorded, "changed sector") +
                       " that no record names";
    printf("incremental image: %s\n", what.c_str());
    v.fail(what);
}

} // namespace vztsim
