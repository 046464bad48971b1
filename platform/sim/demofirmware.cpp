/*
 * Builds a firmware image in memory: a block of 2048 bytes with little-endian fields, then
 * pseudo-random filler drawn from the version and the golden flag. The same input gives the same
 * bytes. The CRC is stored last because it covers the finished filler.
 */
#include "platform/sim/demofirmware.h"

namespace sim
{

namespace
{

constexpr std::uint32_t kMagicFirmware = 0x97463136;
constexpr std::uint32_t kMagicGolden = 0x79817981;
constexpr std::size_t kBlock = 2048;

void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v)
{
    // The lowest byte goes first: 0x97463136 is stored as 36 31 46 97.
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

std::uint32_t demo_crc32(const std::uint8_t *data, std::size_t length)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // One step per bit: 0u - (crc & 1u) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::vector<std::uint8_t> make_demo_firmware(const DemoFirmware &f)
{
    std::vector<std::uint8_t> image(kBlock + f.payloadLength, 0);
    put32(image, 0, f.golden ? kMagicGolden : kMagicFirmware);
    put32(image, 4, f.golden ? 2 : 1);
    image[8] = f.chipId;
    put32(image, 20, kBlock); // checked region: the payload
    put32(image, 24, f.payloadLength);
    put32(image, 28, kBlock); // segment 0
    put32(image, 32, f.flashAddress);
    put32(image, 36, f.payloadLength);
    for (std::size_t i = 0; i < 5; ++i)
        put32(image, 76 + 4 * i, f.version[i]);
    // Filler that differs between versions, so that a flash holding one
    // version never passes the CRC of another.
    std::uint32_t x = f.version[0] * 2654435761u ^ f.version[1] * 40503u ^ f.version[2] ^ f.version[4] ^
                      (f.golden ? 0x5A5A5A5Au : 0);
    for (std::size_t i = kBlock; i < image.size(); ++i) {
        x = x * 1103515245u + 12345u;
        image[i] = static_cast<std::uint8_t>(x >> 16);
    }
    put32(image, 16, demo_crc32(image.data() + kBlock, f.payloadLength));
    return image;
}

} // namespace sim
