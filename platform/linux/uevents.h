// Which udev events become hot-plug messages, and the filter that drops
// repeated ones. Pure; LinuxNotifications feeds them from the monitor.
#pragma once

#include "platform/notifications.h"

#include <map>
#include <string>

namespace lnx
{

struct Uevent {
    std::string action;    // "add", "remove", "change", ...
    std::string subsystem; // "block"
    std::string devtype;   // "disk", "partition"
    std::string sysname;   // "sdb", "sdb1", "sr0"
    std::string syspath;   // the interface path of the message
};

// A disk (sd), CD-ROM (sr) or volume (partition of an sd disk) arriving or
// leaving; false for every other event.
bool classify_uevent(const Uevent &event, platform::DeviceChange *change);

// Passes a message only when it changes what is known of its interface: a
// second arrival of a present interface, or a second removal, is dropped.
class ChangeFilter
{
public:
    bool admit(const platform::DeviceChange &change);

private:
    std::map<std::string, bool> m_present; // interface path -> arrived
};

} // namespace lnx
