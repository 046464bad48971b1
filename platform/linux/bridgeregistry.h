// The USB devices that have answered the bridge's vendor commands since
// they arrived: the format step formats only the disk of such a device.
// A device is known by its sysfs path and its bus and device numbers, which
// change on every enumeration, so a device that re-enumerates (or another
// device on the same port) is not trusted until it answers again.
#pragma once

#include "platform/linux/sysfs.h"

#include <mutex>
#include <set>
#include <string>

namespace lnx
{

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
