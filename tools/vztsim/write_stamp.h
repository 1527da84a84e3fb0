#pragma once

// What every sector the writers write says of itself, so that a byte found where the frozen image
// or the origin should not hold it names the write that put it there: a header at the start of
// each 512-byte sector (a tag, the writer, the write, the sector of sda1 it was written to), and
// after it bytes that follow from those three.
#include <cstdint>
#include <optional>
#include <string>

namespace vztsim
{

struct sector_stamp {
    unsigned writer = 0; // counted from 1
    unsigned write = 0;  // the writer's own, counted from 1
    uint64_t sector = 0; // of sda1, where the write put the sector
};

// Fills buf, `sectors` sectors of 512 bytes, with what write `write` of writer `writer` writes at
// sector `first` of sda1.
void stamp_write(uint8_t *buf, uint64_t first, uint64_t sectors, unsigned writer, unsigned write);

// The stamp a 512-byte sector carries, when it carries one.
std::optional<sector_stamp> read_stamp(const uint8_t *sector);

// "writer W, write N, sector S" of a stamped sector; "" for any other.
std::string written_by(const uint8_t *sector);

// "`whose` holds the data of writer W, write N, sector S there", for a line that names the place
// of a stamped sector; "" for any other sector.
std::string holding_write(const std::string &whose, const uint8_t *sector);

} // namespace vztsim
