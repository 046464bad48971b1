// Firmware image files for the demo line's enclosures: a signature block
// with the image's kind, chip id, segment, CRC-32 and version, followed by a
// payload of filler bytes. They give a simulated enclosure something to boot
// at its first power-up; they are not images for real hardware.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim
{

struct DemoFirmware {
    bool golden = false;
    std::uint8_t chipId = 0;
    std::uint32_t flashAddress = 0; // of the single segment
    std::uint32_t payloadLength = 16384;
    std::array<std::uint32_t, 5> version{}; // major, minor, patch, reserved, build date YYYYMMDD
};

std::vector<std::uint8_t> make_demo_firmware(const DemoFirmware &firmware);

// The reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320).
std::uint32_t demo_crc32(const std::uint8_t *data, std::size_t length);

} // namespace sim
