// What running firmware takes from its parameter page (the upper half of the
// signature sector): USB IDs and strings, the SCSI vendor and product and the
// CD-ROM configuration. The page is a run of records
// (id byte, then the value); id 0 or an id the firmware does not know ends it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace emu
{

struct PageIdentity {
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::optional<std::uint16_t> bcd_device;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> scsi_vendor;  // 8 characters as stored
    std::optional<std::string> scsi_product; // 16 characters as stored
    // CD-ROM configuration, 15 bytes: byte 0 non-zero turns the CD-ROM on,
    // bytes 1..4 (little-endian) are the flash offset of its ISO image, the
    // offset the host writes it at through the flash window.
    std::optional<std::array<std::uint8_t, 15>> cdrom;

    static PageIdentity decode(const std::uint8_t *page, std::size_t length);

    bool cdrom_enabled() const { return cdrom && (*cdrom)[0] != 0; }
    std::uint32_t cdrom_offset() const;
};

} // namespace emu
