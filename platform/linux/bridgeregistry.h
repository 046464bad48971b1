// The USB devices that have proved to be bridges since they arrived: the
// format step formats only the disk of such a device. The proof is the
// bridge's chip-ID reply (the hardware-ID register), read in full and
// holding a hardware ID of the bridge family; any other command that ends
// well proves nothing, since a USB stick may answer an unknown command with
// good status. A device is known by its sysfs path and its bus and device
// numbers, which change on every enumeration, so a device that
// re-enumerates (or another device on the same port) is not trusted until it
// answers again.
#pragma once

#include "platform/linux/sysfs.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace lnx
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

class BridgeRegistry
{
public:
    // The identity of a USB device folder: "path busnum:devnum"; empty when
    // the folder cannot be read.
    static std::string identity(const std::string &usbDevice);

    void markAnswered(const std::string &identity);
    bool answered(const std::string &identity) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_answered;
};

} // namespace lnx
