// Little- and big-endian helpers for the emulator's byte layouts.
#pragma once

#include <cstdint>

namespace emu
{

// Reading byte by byte means p needs no alignment; widening before the shift keeps p[3] << 24 out
// of signed int. The bytes 78 56 34 12 give 0x12345678.
inline std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline void put_le32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

inline std::uint32_t be32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

inline std::uint64_t be64(const std::uint8_t *p)
{
    // The high half is widened to 64 bits before it is shifted by 32.
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

inline void put_be32(std::uint8_t *p, std::uint32_t v)
{
    // The shifts run 24, 16, 8, 0.
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (24 - 8 * i));
}

inline void put_be64(std::uint8_t *p, std::uint64_t v)
{
    put_be32(p, std::uint32_t(v >> 32));
    put_be32(p + 4, std::uint32_t(v));
}

} // namespace emu
