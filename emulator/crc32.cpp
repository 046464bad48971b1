/*
 * Computes CRC-32 a byte at a time with one table lookup each; the table is built on the first
 * call and reused afterwards.
 */
#include "emulator/crc32.h"

#include <array>

namespace emu
{

namespace
{

std::array<std::uint32_t, 256> make_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

} // namespace

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t *data, std::size_t length)
{
    static const std::array<std::uint32_t, 256> table = make_table();
    // Undoes the previous piece's final complement; 0 becomes 0xFFFFFFFF, the initial value.
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < length; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

} // namespace emu
