#pragma once

// The snapshot invariant, checked on data: every chunk of a session's partition reads, from
// where the session keeps it, as it was when the session started. A chunk never copied is
// still in the origin; a chunk in flight is in its in-memory copy until the copy thread has
// written it; a written chunk is in its backing-file slot.
//
// The checker reads the driver's records the way the driver's own readers do (a reference on
// the in-flight entry, its vert_lock, the chunk map under chunk_lock), so it works both for a
// test that links the driver statically and for a tool that loaded the module. Run it while no
// origin write is under way: a write that lands between the look-up and the origin read would
// be taken for a lost copy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct cow_session;
struct list_head;

namespace ksim
{
struct disk;
}

namespace vzt::check
{

enum class chunk_source { origin, memory, backing_file };
const char *source_name(chunk_source source);

struct image_report {
    bool ok = true;
    std::string error;  // empty when ok
    uint64_t chunk = 0; // first chunk that differs
    size_t offset = 0;  // first differing byte within that chunk
    chunk_source source = chunk_source::origin;
    // How many chunks each source served.
    size_t from_origin = 0;
    size_t from_memory = 0;
    size_t from_file = 0;
};

// The session with that id on the driver's session list, or nullptr.
cow_session *find_session(list_head *session_list, int clone_id);

// The partition's bytes as they are now, read from the medium: take them right after the start
// returns, before anything writes, as the frozen contents to compare with.
std::vector<uint8_t> partition_contents(ksim::disk *d, const cow_session *cs);

// The session's view of one chunk (65536 bytes; bytes past the partition's end are whatever
// the source holds there) and where it came from. False, with why, when the source cannot give
// the whole chunk.
bool read_frozen_chunk(cow_session *cs, ksim::disk *d, uint64_t chunk, std::vector<uint8_t> &out,
                       chunk_source &source, std::string &why);

// Compares every chunk of the partition with the frozen contents; the report names the first
// chunk and byte that differ. A failed session fails the check with its reason.
image_report check_image(cow_session *cs, ksim::disk *d, const std::vector<uint8_t> &frozen);

std::string describe(const image_report &report);

} // namespace vzt::check
