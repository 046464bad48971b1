#include "platform/linux/uevents.h"

#include "platform/linux/linuxpaths.h"

namespace lnx
{

bool classify_uevent(const Uevent &e, platform::DeviceChange *change)
{
    if (e.subsystem != "block" || e.syspath.empty())
        return false;
    platform::DeviceChange c;
    if (e.action == "add")
        c.arrival = true;
    else if (e.action == "remove")
        c.arrival = false;
    else
        return false;
    if (e.devtype == "disk" && sd_index_of(e.sysname) >= 0)
        c.kind = platform::kNotifyDisk;
    else if (e.devtype == "disk" && sr_number_of(e.sysname) >= 0)
        c.kind = platform::kNotifyCdrom;
    else if (e.devtype == "partition" && e.sysname.compare(0, 2, "sd") == 0)
        c.kind = platform::kNotifyVolume;
    else
        return false;
    c.interfacePath = e.syspath;
    *change = c;
    return true;
}

bool ChangeFilter::admit(const platform::DeviceChange &change)
{
    auto it = m_present.find(change.interfacePath);
    if (it != m_present.end() && it->second == change.arrival)
        return false;
    m_present[change.interfacePath] = change.arrival;
    return true;
}

} // namespace lnx
