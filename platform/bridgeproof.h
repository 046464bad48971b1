// The proof that a USB device is a bridge: its chip-ID reply (the
// hardware-ID register), read in full and holding a hardware ID of the
// bridge family. Any other command that ends well proves nothing, since a
// USB stick may answer an unknown command with good status. The backends
// remember the devices that gave it, and format only their disks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform
{

// Whether one request and its answer are the chip-ID read of a bridge
// answered in full: a 16-byte vendor read (0xE2) of register-read command
// 0xA2 at the hardware-ID register of either register block, 4 bytes asked,
// good status, nothing left unmoved, and a hardware ID (upper half of the
// little-endian value) of the bridge family. The bridge library's model
// table knows the same IDs; a model this list lacks is never trusted by the
// gate (it fails closed).
bool is_chip_id_reply(const std::uint8_t *cdb, std::size_t cdbLength, std::uint8_t direction,
                      const std::uint8_t *data, std::uint32_t length, std::uint32_t residual,
                      std::uint8_t status);

} // namespace platform
