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
#include <utility>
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

// Which blocks of a filesystem were allocated. Blocks past the map's end count as allocated, so
// that nothing the map does not cover escapes a comparison.
struct block_map {
    uint32_t block_size = 0;
    std::vector<bool> allocated;

    bool is_allocated(uint64_t block) const
    {
        return block >= allocated.size() || allocated[block];
    }
    // Whether any block that bytes [offset, offset + len) of the partition touch was allocated.
    bool any_allocated(uint64_t offset, uint64_t len) const;
    // The byte ranges, within [offset, offset + len), of allocated blocks, in order.
    std::vector<std::pair<uint64_t, uint64_t>> allocated_ranges(uint64_t offset,
                                                                uint64_t len) const;
};

// The first byte, counted from `offset`, where a and b differ among the `len` bytes that begin
// at byte `offset` of the partition, looking only inside blocks `only` marks allocated (at every
// byte when it is null); -1 when they agree.
long long first_difference(const uint8_t *a, const uint8_t *b, size_t len, uint64_t offset,
                           const block_map *only);

struct image_report {
    bool ok = true;
    std::string error;  // empty when ok
    uint64_t chunk = 0; // first chunk that differs
    size_t offset = 0;  // first differing byte within that chunk
    chunk_source source = chunk_source::origin;
    // The image's 512-byte sector that holds that byte, for a caller whose writes say in each
    // sector where they came from.
    std::vector<uint8_t> sector;
    // How many chunks each source served, up to the chunk where the check stopped, that one
    // included.
    size_t from_origin = 0;
    size_t from_memory = 0;
    size_t from_file = 0;
};

// Whether the chunk has an entry in the session's in-flight table now.
bool chunk_in_flight(cow_session *cs, uint64_t chunk);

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

// Whether the session holds its own copy of the chunk: in flight, or in the backing file.
bool chunk_copied(cow_session *cs, uint64_t chunk);

// Compares every chunk of the partition with the frozen contents; the report names the first
// chunk and byte that differ. A failed session fails the check with its reason. With a map of the
// blocks its filesystem had allocated at the start, only those are compared: a session that
// knows the filesystem does not copy a write to free blocks, so the image may differ there.
image_report check_image(cow_session *cs, ksim::disk *d, const std::vector<uint8_t> &frozen,
                         const block_map *allocated = nullptr);

std::string describe(const image_report &report);

} // namespace vzt::check
