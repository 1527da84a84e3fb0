// Reads each chunk of a session's partition from where the session keeps its frozen contents,
// following the driver's own protocol for in-flight chunks, and compares it with the contents
// taken at the start.
#include "image_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <ksim/disk.h>

#include "session_maps.h"
#include "work_records.h"
#include "chunk.h"
#include "session.h"

#include <linux/highmem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

namespace vzt::check
{

namespace
{

constexpr size_t chunk_bytes = 65536;
// 65536 / 512 gives 128 sectors per chunk, the step used to find a chunk's origin sector.
constexpr uint64_t sectors_per_chunk = chunk_bytes / 512;

// A reference on the chunk's in-flight entry, taken as get_and_inc_if takes it, or nullptr when
// the chunk is not in flight.
if_chunk *hold_in_flight(cow_session *cs, uint64_t chunk)
{
    unsigned long flags;
    if_chunk *found = nullptr;
    // The count is raised while if_lock is still held, so the entry cannot be freed between
    // finding it and using it.
    spin_lock_irqsave(&cs->if_lock, flags);
    struct list_head *bucket = &cs->if_table.table[chunk_hash(&cs->if_table, chunk)];
    if_chunk *ic;
    list_for_each_entry(ic, bucket, list)
    {
        if (ic->chunk == chunk) {
            atomic_inc(&ic->count);
            found = ic;
            break;
        }
    }
    spin_unlock_irqrestore(&cs->if_lock, flags);
    return found;
}

// Gives the reference back under the driver's rule: whoever drops the last one unlinks and
// frees the entry, inside if_lock. The copy thread may have dropped its own meanwhile.
void release_in_flight(cow_session *cs, if_chunk *ic)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    // Only the holder of the last reference unlinks and frees, so the checker's release may be the
    // one that frees the entry after the copy thread has let go.
    if (atomic_dec_and_test(&ic->count)) {
        list_del(&ic->list);
        kfree(ic);
    }
    spin_unlock_irqrestore(&cs->if_lock, flags);
}

bool slot_of(cow_session *cs, uint64_t chunk, uint64_t &slot)
{
    unsigned long flags;
    bool found = false;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    struct list_head *bucket = &cs->chunk_table.table[chunk_hash(&cs->chunk_table, chunk)];
    cow_chunk *cc;
    list_for_each_entry(cc, bucket, list)
    {
        if (cc->old_chunk == chunk) {
            // new_chunk is a slot index counted in chunks; read_slot multiplies it by 65536 to get
            // the file offset.
            slot = cc->new_chunk;
            found = true;
            break;
        }
    }
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    return found;
}

uint64_t partition_bytes(const cow_session *cs)
{
    return cs->part.nr_sects * 512;
}

// A partition's last chunk may be cut short by the partition's end; only those bytes are copied.
size_t bytes_on_partition(const cow_session *cs, uint64_t chunk)
{
    // A partition of 200 sectors (102400 bytes) gives 65536 for chunk 0 and 36864 for chunk 1. The
    // caller must pass a chunk that starts inside the partition.
    return static_cast<size_t>(
        std::min<uint64_t>(chunk_bytes, partition_bytes(cs) - chunk * chunk_bytes));
}

// The copy's pages, each placed by its read's disk_start; every byte of the chunk on the
// partition must be there.
bool read_memory_copy(const cow_session *cs, if_chunk *ic, std::vector<uint8_t> &out,
                      std::string &why)
{
    const uint64_t chunk_start = ic->chunk * cs->chunk_size;
    size_t covered = 0;
    file_copy *fc;
    list_for_each_entry(fc, &ic->fc_list_head, fc_list)
    {
        // disk_start is the read's byte position on the disk, so subtracting the chunk's start
        // places each read within the chunk buffer.
        uint64_t at = static_cast<uint64_t>(fc->disk_start) - chunk_start;
        for (int i = 0; i < fc->bio->bi_vcnt; i++) {
            const bio_vec &bv = fc->bio->bi_io_vec[i];
            // Checking the page and its end before the memcpy keeps every segment inside the
            // 65536-byte buffer.
            if (!bv.bv_page || at + bv.bv_len > chunk_bytes) {
                why = "in-memory copy has a page missing or outside its chunk";
                return false;
            }
            char *mapped = static_cast<char *>(kmap(bv.bv_page));
            memcpy(out.data() + at, mapped + bv.bv_offset, bv.bv_len);
            kunmap(bv.bv_page);
            at += bv.bv_len;
            covered += bv.bv_len;
        }
    }
    // Covered counts the bytes of every segment, so a gap or a missing read leaves it short of the
    // bytes the chunk has on the partition, such as 36864 for that last chunk.
    if (covered != bytes_on_partition(cs, ic->chunk)) {
        why = "in-memory copy holds " + std::to_string(covered) + " bytes";
        return false;
    }
    return true;
}

bool read_slot(cow_session *cs, uint64_t chunk, std::vector<uint8_t> &out, std::string &why)
{
    uint64_t slot = 0;
    if (!slot_of(cs, chunk, slot)) {
        why = "written chunk has no map entry";
        return false;
    }
    // The host's stdio, not the kernel's file calls: the checker reads as an outside observer.
    FILE *file = fopen(cs->other_info->backing_file, "rb");
    if (!file) {
        why = std::string("cannot open backing file ") + cs->other_info->backing_file;
        return false;
    }
    size_t want = bytes_on_partition(cs, chunk);
    size_t got = 0;
    // When the seek fails, got stays 0 and the check below reports a slot that gave 0 bytes; a
    // truncated file gives a short count the same way.
    if (fseeko(file, static_cast<off_t>(slot * chunk_bytes), SEEK_SET) == 0)
        got = fread(out.data(), 1, want, file);
    fclose(file);
    if (got != want) {
        why =
            "backing-file slot " + std::to_string(slot) + " gave " + std::to_string(got) + " bytes";
        return false;
    }
    return true;
}

} // namespace

const char *source_name(chunk_source source)
{
    switch (source) {
    case chunk_source::origin:
        return "origin";
    case chunk_source::memory:
        return "in-memory copy";
    case chunk_source::backing_file:
        return "backing file";
    }
    // Reached only for a value outside the enum's three members.
    return "?";
}

cow_session *find_session(list_head *session_list, int clone_id)
{
    cow_session *cs;
    list_for_each_entry(cs, session_list, list)
    {
        if (cs->clone_id == clone_id)
            return cs;
    }
    return nullptr;
}

std::vector<uint8_t> partition_contents(ksim::disk *d, const cow_session *cs)
{
    std::vector<uint8_t> bytes(partition_bytes(cs));
    ksim::disk_read(d, cs->part.start_sect, bytes.data(), bytes.size());
    return bytes;
}

bool read_frozen_chunk(cow_session *cs, ksim::disk *d, uint64_t chunk, std::vector<uint8_t> &out,
                       chunk_source &source, std::string &why)
{
    // Refilled with zeros on every call, so a buffer reused across chunks carries nothing over.
    out.assign(chunk_bytes, 0);
    // In flight first: an entry leaves the in-flight table only after its chunk is in the map.
    if (if_chunk *ic = hold_in_flight(cs, chunk)) {
        // The processed test and the read happen under one hold of vert_lock, as the driver's own
        // readers do.
        down(&ic->vert_lock);
        // A processed count of zero or below means the copy is not yet in the backing file, so the
        // pages in memory are read.
        bool in_memory = atomic_read(&ic->processed) <= 0;
        bool read = in_memory ? read_memory_copy(cs, ic, out, why) : read_slot(cs, chunk, out, why);
        up(&ic->vert_lock);
        // The reference is given back only after vert_lock is released, since release may free the
        // entry that holds the lock.
        release_in_flight(cs, ic);
        source = in_memory ? chunk_source::memory : chunk_source::backing_file;
        return read;
    }
    uint64_t slot;
    if (slot_of(cs, chunk, slot)) {
        source = chunk_source::backing_file;
        return read_slot(cs, chunk, out, why);
    }
    source = chunk_source::origin;
    // Neither in flight nor mapped means never copied; chunk 3 is read from sector start_sect +
    // 384, only as many bytes as the partition holds.
    ksim::disk_read(d, cs->part.start_sect + chunk * sectors_per_chunk, out.data(),
                    bytes_on_partition(cs, chunk));
    return true;
}

bool chunk_in_flight(cow_session *cs, uint64_t chunk)
{
    // The answer can be stale as soon as the reference is dropped; it holds only while nothing
    // else moves the chunk.
    if_chunk *ic = hold_in_flight(cs, chunk);
    if (ic)
        release_in_flight(cs, ic);
    return ic != nullptr;
}

bool chunk_copied(cow_session *cs, uint64_t chunk)
{
    // In flight first: an entry leaves the in-flight table only after its chunk is in the map.
    uint64_t slot;
    return chunk_in_flight(cs, chunk) || slot_of(cs, chunk, slot);
}

bool block_map::any_allocated(uint64_t offset, uint64_t len) const
{
    // Returning early for zero length keeps offset + len - 1 from wrapping below offset.
    if (len == 0)
        return false;
    // With 4096-byte blocks, offset 4000 and length 200 touch blocks 0 and 1.
    for (uint64_t b = offset / block_size; b <= (offset + len - 1) / block_size; b++)
        if (is_allocated(b))
            return true;
    return false;
}

std::vector<std::pair<uint64_t, uint64_t>> block_map::allocated_ranges(uint64_t offset,
                                                                       uint64_t len) const
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const uint64_t end = offset + len;
    // Each step covers one block clipped to the window. With 4096-byte blocks and the window from
    // 65536, allocated blocks 16 and 17 followed by a free block 18 give one range (65536, 8192),
    // because the second block's bytes are merged onto the first.
    for (uint64_t at = offset; at < end;) {
        uint64_t block = at / block_size;
        uint64_t next = std::min(end, (block + 1) * block_size);
        if (is_allocated(block)) {
            if (!ranges.empty() && ranges.back().first + ranges.back().second == at)
                ranges.back().second += next - at;
            else
                ranges.emplace_back(at, next - at);
        }
        at = next;
    }
    return ranges;
}

long long first_difference(const uint8_t *a, const uint8_t *b, size_t len, uint64_t offset,
                           const block_map *only)
{
    // Without a map, the whole window is one range, so every byte is compared.
    std::vector<std::pair<uint64_t, uint64_t>> ranges =
        only ? only->allocated_ranges(offset, len)
             : std::vector<std::pair<uint64_t, uint64_t>>{{offset, len}};
    for (const auto &[at, n] : ranges) {
        const size_t from = static_cast<size_t>(at - offset);
        auto diff = std::mismatch(a + from, a + from + n, b + from);
        if (diff.first != a + from + n)
            return static_cast<long long>(diff.first - a);
    }
    return -1;
}

image_report check_image(cow_session *cs, ksim::disk *d, const std::vector<uint8_t> &frozen,
                         const block_map *allocated)
{
    image_report report;
    // A session that recorded an error fails with its message before any chunk is read.
    if (READ_ONCE(cs->error)) {
        report.ok = false;
        report.error = std::string("session failed: ") + cs->errorMsg;
        return report;
    }
    if (frozen.size() != partition_bytes(cs)) {
        report.ok = false;
        report.error = "frozen contents are not the partition's size";
        return report;
    }
    std::vector<uint8_t> image;
    // Rounds up, so a 102400-byte partition has 2 chunks and the second is partly past the end.
    const uint64_t chunks = (frozen.size() + chunk_bytes - 1) / chunk_bytes;
    for (uint64_t chunk = 0; chunk < chunks; chunk++) {
        chunk_source source;
        std::string why;
        bool read = read_frozen_chunk(cs, d, chunk, image, source, why);
        (source == chunk_source::origin   ? report.from_origin
         : source == chunk_source::memory ? report.from_memory
                                          : report.from_file)++;
        if (!read) {
            report.ok = false;
            report.error = why;
            report.chunk = chunk;
            report.source = source;
            return report;
        }
        const size_t begin = chunk * chunk_bytes;
        // Compares only the chunk's bytes on the partition, such as 36864 for the last chunk of
        // 102400.
        const size_t len = std::min(chunk_bytes, frozen.size() - begin);
        long long offset =
            first_difference(image.data(), frozen.data() + begin, len, begin, allocated);
        if (offset >= 0) {
            report.ok = false;
            report.chunk = chunk;
            report.offset = static_cast<size_t>(offset);
            report.source = source;
            // Rounds down to the sector: offset 1000 copies image bytes 512 to 1023.
            const size_t sector = static_cast<size_t>(offset) / 512 * 512;
            report.sector.assign(image.begin() + static_cast<ptrdiff_t>(sector),
                                 image.begin() +
                                     static_cast<ptrdiff_t>(std::min(sector + 512, image.size())));
            // Frozen is indexed from the partition's start and image from the chunk's, so the same
            // byte is at begin + offset and at offset.
            report.error = "byte differs: frozen " + std::to_string(frozen[begin + offset]) +
                           ", image " + std::to_string(image[offset]);
            return report;
        }
    }
    return report;
}

std::string describe(const image_report &report)
{
    if (report.ok)
        return "image matches (chunks: origin " + std::to_string(report.from_origin) + ", memory " +
               std::to_string(report.from_memory) + ", backing file " +
               std::to_string(report.from_file) + ")";
    // When a read failed, offset was never set and the message shows byte 0.
    return "chunk " + std::to_string(report.chunk) + " byte " + std::to_string(report.offset) +
           " from the " + source_name(report.source) + ": " + report.error;
}

} // namespace vzt::check
