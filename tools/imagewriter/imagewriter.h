// Our own writer of bridge firmware and LED images, for tests, benchmarks and
// the demo's sample working directory. It knows the file format only from
// its description; it shares no code with the bridge library that reads it.
//
// A firmware image: a 2048-byte signature block, then the payload of segment
// 0 and of segment 1 back to back. The CRC-32 covers the whole payload.
// An LED image: a 64-byte header, then the body; the header's length A counts
// the header, length B the body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagewriter
{

constexpr std::uint32_t kMagicFirmware = 0x97463136;
constexpr std::uint32_t kMagicGolden = 0x79817981;
constexpr std::uint32_t kMagicLed = 0x4C454453;
constexpr std::size_t kSigSize = 2048;
constexpr std::size_t kLedHeaderSize = 64;

using Bytes = std::vector<std::uint8_t>;

struct Segment {
    std::uint32_t flash_address = 0;
    Bytes data;
};

struct FirmwareSpec {
    std::uint32_t magic = kMagicFirmware;
    std::uint32_t kind = 0; // with kMagicFirmware: 0 or 1 normal, above 1 golden
    std::uint8_t chip_id = 0;
    std::uint32_t major = 0, minor = 0, patch = 0, reserved = 0;
    std::uint32_t build_date = 0;  // YYYYMMDD
    std::vector<Segment> segments; // at most two
};

// The normal image (firmware magic, kind 0) or golden image (golden magic).
FirmwareSpec normal_spec(std::uint8_t chip_id);
FirmwareSpec golden_spec(std::uint8_t chip_id);

// The image bytes, with the segment table, version and CRC-32 filled in.
// Throws std::invalid_argument for more than two segments.
Bytes build_firmware(const FirmwareSpec &spec);

// An LED image: header and body together go to flash_address.
Bytes build_led(std::uint32_t flash_address, const Bytes &body);

// CRC-32 (IEEE 802.3, reflected), carried: crc32(crc32(0, a), b) == crc32(0, a + b).
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t *data, std::size_t length);

// Deterministic filler: `length` bytes of a sequence that depends on the seed.
Bytes pattern(std::size_t length, std::uint32_t seed);

// Little-endian 32-bit field access into an image.
void put32(Bytes &image, std::size_t offset, std::uint32_t value);
std::uint32_t get32(const Bytes &image, std::size_t offset);

// Writes the bytes to a file; false when it cannot be written completely.
bool write_file(const std::string &path, const Bytes &bytes);

} // namespace imagewriter
