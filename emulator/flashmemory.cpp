/*
 * Keeps the flash as a byte vector in which a write wipes whole sectors before it programs. read()
 * and write() check no bounds, so callers have to test the range with contains() first.
 */
#include "emulator/flashmemory.h"

#include <algorithm>
#include <cstring>

namespace emu
{

FlashMemory::FlashMemory(std::uint32_t capacity) : bytes_(capacity, 0xFF) {}

bool FlashMemory::contains(std::uint64_t offset, std::uint64_t length) const
{
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
}

void FlashMemory::read(std::uint32_t offset, std::uint8_t *out, std::uint32_t length) const
{
    if (length > 0)
        std::memcpy(out, bytes_.data() + offset, length);
}

void FlashMemory::write(std::uint32_t offset, const std::uint8_t *data, std::uint32_t length,
                        std::uint32_t programmed)
{
    if (length == 0)
        return;
    // Writing 100 bytes at 5000 erases 4096 to 8191, including the neighbours' bytes; a caller
    // that wants those kept must include them in its data.
    const std::uint64_t first = offset / kSector * kSector;
    const std::uint64_t end = std::min<std::uint64_t>(
        bytes_.size(), (std::uint64_t(offset) + length + kSector - 1) / kSector * kSector);
    std::fill(bytes_.begin() + std::ptrdiff_t(first), bytes_.begin() + std::ptrdiff_t(end), 0xFF);
    const std::uint32_t n = std::min(programmed, length);
    for (std::uint32_t i = 0; i < n; ++i)
        bytes_[offset + i] &= data[i]; // programming only clears bits
}

} // namespace emu
