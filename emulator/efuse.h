// The bridge's one-time-programmable eFuse: 256 bytes, unprogrammed bytes read
// 0xFF, a byte once programmed can never be programmed again.
#pragma once

#include <array>
#include <cstdint>

namespace emu
{

class Efuse
{
public:
    static constexpr std::uint16_t kSize = 256;
    static constexpr std::uint16_t kIcUuidOffset = 0xFC;

    Efuse() { bytes_.fill(0xFF); }

    std::uint8_t read(std::uint16_t offset) const { return bytes_[offset]; }
    bool programmed(std::uint16_t offset) const { return bytes_[offset] != 0xFF; }
    // False, changing nothing, when the byte is already programmed.
    bool program(std::uint16_t offset, std::uint8_t value);
    void set_ic_uuid(std::uint32_t uuid);
    std::uint32_t ic_uuid() const;
    std::array<std::uint8_t, kSize> &bytes() { return bytes_; }
    const std::array<std::uint8_t, kSize> &bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, kSize> bytes_;
};

} // namespace emu
