// The 2048-byte signature block that heads a firmware image and that the
// bridge keeps in its flash signature sector to know what to boot.
#pragma once

#include "emulator/types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu
{

class FlashMemory;

struct ImageSegment {
    std::uint32_t file_offset = 0;
    std::uint32_t flash_address = 0; // only the low 24 bits address the flash
    std::uint32_t length = 0;
};

struct SignatureBlock {
    static constexpr std::size_t kSize = 2048;
    static constexpr std::uint32_t kMagicFirmware = 0x97463136;
    static constexpr std::uint32_t kMagicGolden = 0x79817981;
    static constexpr std::uint32_t kMagicRom = 0x52417643;

    std::uint32_t magic = 0;
    std::uint32_t kind = 0;
    std::uint8_t chip_id = 0;
    std::uint32_t crc = 0;
    std::uint32_t crc_offset = 0;
    std::uint32_t crc_length = 0;
    std::array<ImageSegment, 2> segments{};
    std::array<std::uint8_t, 20> version{}; // major, minor, patch, reserved, build date

    // Reads the fields from the first 96 bytes of a block.
    static SignatureBlock parse(const std::uint8_t *block);
    // The firmware this block boots, if it names one.
    std::optional<BootMode> boot_kind() const;
};

// Flash offset of an image's flash address.
inline std::uint32_t flash_offset_of(std::uint32_t flash_address)
{
    return flash_address & 0x00FFFFFFu;
}

// Whether the image that `block` describes can boot on a controller with
// `chip_id` from what the flash holds now: right chip, segments inside the
// flash, a checked region no longer than the flash, and the CRC-32 of that
// region, rebuilt from the flash through the segments, equal to the block's
// CRC. The region's bytes that no segment places come from the block itself
// (its first 2048 bytes) or read as erased.
bool image_boots(const std::uint8_t *block, const FlashMemory &flash, std::uint8_t chip_id);

// Places an image file's segments into the flash. False when a segment lies
// outside the file or the flash.
bool place_image(const std::vector<std::uint8_t> &image, FlashMemory &flash);

} // namespace emu
