// Which udev events become hot-plug messages, and the filter that drops
// repeated ones. Pure; LinuxNotifications feeds them from the monitor.
#pragma once

#include "platform/notifications.h"

#include <map>
#include <string>
#include <vector>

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
    // `diskseq` of an arrival names the disk behind the interface.
    bool admit(const platform::DeviceChange &change, const std::string &diskseq = {});

    // After messages were lost: the changes that bring what is known in line
    // with the interfaces present now (arrivals, with their disk sequence
    // numbers), each admitted. An interface known as present that is gone,
    // or that now holds another disk (a new sequence number: it left and came
    // back unseen), is reported removed; then every present interface not
    // known as present is reported arrived.
    std::vector<platform::DeviceChange>
    resync(const std::vector<std::pair<platform::DeviceChange, std::string>> &present);

private:
    struct Known {
        platform::DeviceChange change; // the last one admitted
        std::string diskseq;
    };
    std::map<std::string, Known> m_known; // by interface path
};

} // namespace lnx
