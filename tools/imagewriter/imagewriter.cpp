/*
 * Builds firmware and LED images in memory as byte vectors, and stores them on disk. Both builders
 * start from a zeroed header, append the payload behind it and set header fields through put32(),
 * so header bytes that no field covers stay zero. Firmware needs the order kept: a segment's file
 * offset is the image's size just before its data is appended, and the CRC waits until the payload
 * is complete.
 */
#include "tools/imagewriter/imagewriter.h"

#include "common/fileio.h"

#include <fstream>
#include <stdexcept>

namespace imagewriter
{

namespace
{

// Fields of the signature block.
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffKind = 4;
constexpr std::size_t kOffChipId = 8;
constexpr std::size_t kOffCrc = 16;
constexpr std::size_t kOffCrcStart = 20;
constexpr std::size_t kOffCrcLength = 24;
constexpr std::size_t kOffSegments = 28; // 2 x (file offset, flash address, length)
constexpr std::size_t kOffVersion = 76;

} // namespace

FirmwareSpec normal_spec(std::uint8_t chip_id)
{
    FirmwareSpec s;
    s.magic = kMagicFirmware;
    s.kind = 0;
    s.chip_id = chip_id;
    return s;
}

FirmwareSpec golden_spec(std::uint8_t chip_id)
{
    FirmwareSpec s;
    s.magic = kMagicGolden;
    s.kind = 0;
    s.chip_id = chip_id;
    return s;
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t *data, std::size_t length)
{
    // Bitwise on purpose: small, and different in shape from a table-driven reader.
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        c ^= data[i];
        // The mask is all ones when the low bit is set and zero otherwise, which replaces a
        // branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    // The inversion here and the one at entry cancel between calls, which is what lets a CRC be
    // carried on; zero bytes of data give back the value passed in.
    return c ^ 0xFFFFFFFFu;
}

void put32(Bytes &image, std::size_t offset, std::uint32_t value)
{
    // at() throws std::out_of_range for a field that runs past the end, so the image has to be
    // sized first.
    for (int i = 0; i < 4; ++i)
        image.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const Bytes &image, std::size_t offset)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | image.at(offset + i);
    return v;
}

Bytes pattern(std::size_t length, std::uint32_t seed)
{
    Bytes out(length);
    // Zero would be a fixed point of the shifts below; the added constant keeps seed 0 away from
    // it.
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (std::size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

Bytes build_firmware(const FirmwareSpec &spec)
{
    if (spec.segments.size() > 2)
        throw std::invalid_argument("a firmware image has at most two segments");
    Bytes image(kSigSize, 0);
    put32(image, kOffMagic, spec.magic);
    put32(image, kOffKind, spec.kind);
    image[kOffChipId] = spec.chip_id;

    for (std::size_t i = 0; i < spec.segments.size(); ++i) {
        const Segment &s = spec.segments[i];
        const std::size_t field = kOffSegments + 12 * i;
        // The first segment lands at offset 2048; after 40000 bytes of it a second one starts at
        // 42048.
        put32(image, field, static_cast<std::uint32_t>(image.size()));
        put32(image, field + 4, s.flash_address);
        put32(image, field + 8, static_cast<std::uint32_t>(s.data.size()));
        image.insert(image.end(), s.data.begin(), s.data.end());
    }

    put32(image, kOffVersion, spec.major);
    put32(image, kOffVersion + 4, spec.minor);
    put32(image, kOffVersion + 8, spec.patch);
    put32(image, kOffVersion + 12, spec.reserved);
    put32(image, kOffVersion + 16, spec.build_date);

    const std::size_t payload = image.size() - kSigSize;
    put32(image, kOffCrcStart, static_cast<std::uint32_t>(kSigSize));
    put32(image, kOffCrcLength, static_cast<std::uint32_t>(payload));
    put32(image, kOffCrc, crc32(0, image.data() + kSigSize, payload));
    return image;
}

Bytes build_led(std::uint32_t flash_address, const Bytes &body)
{
    Bytes image(kLedHeaderSize, 0);
    put32(image, 0, kMagicLed);
    put32(image, 8, flash_address);
    put32(image, 12, static_cast<std::uint32_t>(kLedHeaderSize));
    put32(image, 20, static_cast<std::uint32_t>(body.size()));
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

bool write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream f(fileio::path(path), std::ios::binary | std::ios::trunc);
    if (!f.is_open())
        return false;
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // close() flushes, and a failed flush shows just here, so the stream is tested after closing.
    f.close();
    return !f.fail();
}

} // namespace imagewriter
