// Reflected CRC-32 (polynomial 0xEDB88320, initial 0xFFFFFFFF, final
// complement), carried over several pieces: pass the previous result as `crc`
// (0 for the first piece).
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu
{

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t *data, std::size_t length);

} // namespace emu
