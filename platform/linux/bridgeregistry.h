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

#include "platform/bridgeproof.h"
#include "platform/linux/sysfs.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace lnx
{

using platform::is_chip_id_reply;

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
