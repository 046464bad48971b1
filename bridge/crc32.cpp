/*
 * Computes a CRC-32 byte by byte through a 256-entry table that is built on the first call.
 */
#include "bridge/crc32.h"

#include <array>

namespace
{

std::array<std::uint32_t, 256> make_table()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

} // namespace

std::uint32_t crc32_continue(std::uint32_t crc, const void *data, std::size_t length)
{
    static const std::array<std::uint32_t, 256> table = make_table();
    const auto *p = static_cast<const unsigned char *>(data);
    // Undoes the final complement of the previous piece so the register resumes where it stopped;
    // 0 becomes 0xFFFFFFFF.
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < length; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}
