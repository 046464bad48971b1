/*
 * Builds the USB descriptors as plain byte vectors from the identity, the link speed and the UAS
 * choice, with no state kept between calls. get_descriptor() picks the builder by type, turns a
 * descriptor that does not exist into no value, and cuts the rest to the requested length. The
 * builders append fields in wire order through put16() and endpoint(), so the order of the calls
 * is the layout the host parses.
 */
#include "emulator/usbredir/descriptors.h"

#include <algorithm>

namespace emu::usb
{

namespace
{

constexpr std::uint8_t kTypeDevice = 1;
constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeString = 3;
constexpr std::uint8_t kTypeQualifier = 6;
constexpr std::uint8_t kTypeBos = 15;

// USB sends the low byte first: 0x0200 becomes 00 02.
void put16(std::vector<std::uint8_t> &d, std::uint16_t v)
{
    d.push_back(static_cast<std::uint8_t>(v & 0xFF));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A bulk endpoint; at super speed its companion (bursts of 16 packets and,
// with `streams`, 2^5 streams); a UAS pipe's usage descriptor when `pipe` is
// not 0 (1 command, 2 status, 3 data-in, 4 data-out).
void endpoint(std::vector<std::uint8_t> &d, std::uint8_t address, LinkSpeed speed, bool streams = false,
              std::uint8_t pipe = 0)
{
    d.insert(d.end(), {7, 5, address, 0x02});
    put16(d, bulk_max_packet(speed));
    d.push_back(0);
    // The companion has to come directly after its endpoint descriptor, and the pipe usage after
    // both, because the host ties each to the endpoint before it.
    if (speed == LinkSpeed::Super)
        d.insert(d.end(), {6, 0x30, 15, static_cast<std::uint8_t>(streams ? 5 : 0), 0, 0});
    if (pipe != 0)
        d.insert(d.end(), {4, 0x24, pipe, 0});
}

// UTF-16LE of a UTF-8 text (characters beyond the basic plane become '?').
std::vector<std::uint16_t> utf16(const std::string &text)
{
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        // These defaults cover a stray or cut-off sequence: it gives one '?' and moves on by one
        // byte, so the loop always advances.
        std::uint32_t cp = '?';
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9. The three-byte form below works alike: E2 82 AC
            // gives 0x20AC, and its highest result, 0xFFFF, still fits one unit.
            cp = ((c & 0x1Fu) << 6) | (static_cast<std::uint8_t>(text[i + 1]) & 0x3Fu);
            n = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<std::uint8_t>(text[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<std::uint8_t>(text[i + 2]) & 0x3Fu);
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            // The code point stays '?', but all four bytes are skipped; otherwise each
            // continuation byte would add another '?'. A cut-off sequence moves i past the end,
            // which ends the loop.
            n = 4;
        }
        out.push_back(static_cast<std::uint16_t>(cp));
        i += n;
    }
    return out;
}

} // namespace

std::uint16_t bulk_max_packet(LinkSpeed speed)
{
    return speed == LinkSpeed::Super ? 1024 : 512;
}

std::uint16_t control_max_packet(LinkSpeed speed)
{
    return speed == LinkSpeed::Super ? 512 : 64;
}

std::vector<std::uint8_t> device_descriptor(const UsbIdentity &identity, LinkSpeed speed)
{
    std::vector<std::uint8_t> d{18, kTypeDevice};
    put16(d, speed == LinkSpeed::Super ? 0x0300 : 0x0200);
    // Class 0 at device level leaves the class to the interface descriptors.
    d.insert(d.end(), {0, 0, 0});
    d.push_back(speed == LinkSpeed::Super ? 9 : 64); // super speed gives the exponent
    put16(d, identity.vendor_id);
    put16(d, identity.product_id);
    put16(d, identity.bcd_device);
    // Index 0 tells the host there is no string. This matches string_descriptor(), which has
    // nothing to return for an empty text.
    d.push_back(identity.manufacturer.empty() ? 0 : kStringManufacturer);
    d.push_back(identity.product.empty() ? 0 : kStringProduct);
    d.push_back(identity.serial.empty() ? 0 : kStringSerial);
    d.push_back(1);
    return d;
}

std::vector<std::uint8_t> configuration_descriptor(LinkSpeed speed, bool uas)
{
    // Bytes 2 and 3 hold the total length and stay 0 until everything has been appended.
    std::vector<std::uint8_t> d{9, kTypeConfiguration, 0, 0, 1, 1, 0, 0x80};
    d.push_back(speed == LinkSpeed::Super ? 112 : 250); // 896 mA in 8 mA units, 500 mA in 2 mA units
    d.insert(d.end(), {9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0});
    endpoint(d, kBulkInEndpoint, speed);
    endpoint(d, kBulkOutEndpoint, speed);
    // The second alternate setting reuses interface number 0, so the interface count above stays
    // 1. The total is 32 bytes at high speed, 44 at super speed and 121 with UAS.
    if (uas && speed == LinkSpeed::Super) {
        d.insert(d.end(), {9, 4, 0, 1, 4, 0x08, 0x06, 0x62, 0});
        endpoint(d, kUasDataInEndpoint, speed, true, 3);
        endpoint(d, kUasDataOutEndpoint, speed, true, 4);
        endpoint(d, kUasStatusEndpoint, speed, true, 2);
        // The command pipe is the one UAS pipe without streams.
        endpoint(d, kUasCommandEndpoint, speed, false, 1);
    }
    d[2] = static_cast<std::uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

std::vector<std::uint8_t> string_descriptor(const UsbIdentity &identity, std::uint8_t index)
{
    if (index == 0)
        return {4, kTypeString, 0x09, 0x04};
    const std::string *text = nullptr;
    switch (index) {
    case kStringManufacturer:
        text = &identity.manufacturer;
        break;
    case kStringProduct:
        text = &identity.product;
        break;
    case kStringSerial:
        text = &identity.serial;
        break;
    default:
        return {};
    }
    if (text->empty())
        return {};
    auto units = utf16(*text);
    // 126 units make 2 + 252 = 254 bytes; 127 would make 256, which wraps to 0 in the length byte.
    units.resize(std::min<std::size_t>(units.size(), 126)); // bLength is one byte
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * units.size()), kTypeString};
    for (auto u : units)
        put16(d, u);
    return d;
}

std::optional<std::vector<std::uint8_t>> get_descriptor(const UsbIdentity &identity, LinkSpeed speed,
                                                        std::uint8_t type, std::uint8_t index,
                                                        std::uint16_t max_length, bool uas)
{
    std::vector<std::uint8_t> d;
    switch (type) {
    case kTypeDevice:
        d = device_descriptor(identity, speed);
        break;
    case kTypeConfiguration:
        // The device descriptor announces a single configuration, so only index 0 exists.
        if (index != 0)
            return std::nullopt;
        d = configuration_descriptor(speed, uas);
        break;
    case kTypeString:
        d = string_descriptor(identity, index);
        break;
    case kTypeQualifier:
        // The qualifier belongs to devices that can run at high speed, and the BOS below is
        // offered at super speed only.
        if (speed == LinkSpeed::Super)
            return std::nullopt;
        d = {10, kTypeQualifier, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
        break;
    case kTypeBos:
        if (speed != LinkSpeed::Super)
            return std::nullopt;
        // BOS, USB 2.0 extension (LPM), super-speed capability (5 Gb/s).
        d = {5, kTypeBos, 22, 0, 2, 7, 0x10, 2, 0x02, 0, 0, 0, 10, 0x10, 3, 0, 0x0E, 0, 1, 0x0A, 0xFF, 0x07};
        break;
    default:
        return std::nullopt;
    }
    // Tested before the cut, so a missing string stays distinct from a request for zero bytes,
    // which gets an empty answer.
    if (d.empty())
        return std::nullopt;
    // The length fields inside keep their full values. A host that reads only the first 9 bytes of
    // a configuration learns from them how much to ask for next.
    if (d.size() > max_length)
        d.resize(max_length);
    return d;
}

} // namespace emu::usb
