// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement), carried from piece to piece: start with 0,
// feed each piece with the value of the previous one, and the result equals
// the CRC-32 of all pieces joined.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t crc32_continue(std::uint32_t crc, const void *data, std::size_t length);
