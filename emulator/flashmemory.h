// The SPI NOR flash array behind the bridge. Erased bytes read 0xFF; a write
// erases the 4 KiB sectors it covers and then programs its bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace emu
{

class FlashMemory
{
public:
    static constexpr std::uint32_t kSector = 4096;

    explicit FlashMemory(std::uint32_t capacity);

    std::uint32_t capacity() const { return std::uint32_t(bytes_.size()); }
    bool contains(std::uint64_t offset, std::uint64_t length) const;
    void read(std::uint32_t offset, std::uint8_t *out, std::uint32_t length) const;
    // Erases the sectors under [offset, offset + length) and programs the first
    // `programmed` bytes of data (fewer than length after a power cut).
    void write(std::uint32_t offset, const std::uint8_t *data, std::uint32_t length,
               std::uint32_t programmed);
    // Direct access for set-up and state files.
    std::vector<std::uint8_t> &bytes() { return bytes_; }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace emu
