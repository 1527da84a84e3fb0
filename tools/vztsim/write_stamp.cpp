/*
 * Writes and reads the stamp that each 512-byte sector of a writer's data carries. The header is
 * 24 bytes: the tag, then the writer and the write as 4-byte little-endian numbers, then the
 * sector as an 8-byte one. The other 488 bytes come from a linear congruential generator seeded
 * from those three. read_stamp checks only the tag, and written_by and holding_write build their
 * text on what it returns, giving "" for a sector without the tag.
 */
#include "write_stamp.h"

#include <cstring>

namespace vztsim
{

namespace
{

constexpr size_t sector_bytes = 512;
// Eight bytes no generated file and no filesystem structure is likely to begin a sector with.
constexpr char tag[8] = {'v', 'z', 't', 's', 'i', 'm', 'W', 'R'};
constexpr size_t header_bytes = sizeof(tag) + 4 + 4 + 8;

// Byte i holds bits 8i to 8i+7, so get_le with the same count gives back the value's low bytes: 4
// bytes keep only the low 32 bits.
void put_le(uint8_t *at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le(const uint8_t *at, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; i++)
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

} // namespace

void stamp_write(uint8_t *buf, uint64_t first, uint64_t sectors, unsigned writer, unsigned write)
{
    for (uint64_t s = 0; s < sectors; s++) {
        uint8_t *sector = buf + s * sector_bytes;
        memcpy(sector, tag, sizeof(tag));
        put_le(sector + 8, writer, 4);
        put_le(sector + 12, write, 4);
        put_le(sector + 16, first + s, 8);
        // The rest follows from the header, so that two writes' sectors differ in every part.
        uint32_t x = static_cast<uint32_t>((first + s) * 2654435761u) ^ (writer << 24) ^ write;
        for (size_t i = header_bytes; i < sector_bytes; i++) {
            x = x * 1103515245u + 12345u;
            sector[i] = static_cast<uint8_t>(x >> 24);
        }
    }
}

std::optional<sector_stamp> read_stamp(const uint8_t *sector)
{
    // Nothing after the tag is checked; the numbers are returned as stored.
    if (memcmp(sector, tag, sizeof(tag)) != 0)
        return std::nullopt;
    return sector_stamp{static_cast<unsigned>(get_le(sector + 8, 4)),
                        static_cast<unsigned>(get_le(sector + 12, 4)), get_le(sector + 16, 8)};
}

std::string written_by(const uint8_t *sector)
{
    const std::optional<sector_stamp> stamp = read_stamp(sector);
    if (!stamp)
        return "";
    return "writer " + std::to_string(stamp->writer) + ", write " + std::to_string(stamp->write) +
           ", sector " + std::to_string(stamp->sector);
}

std::string holding_write(const std::string &whose, const uint8_t *sector)
{
    const std::string from = written_by(sector);
    return from.empty() ? "" : whose + " holds the data of " + from + " there";
}

} // namespace vztsim
