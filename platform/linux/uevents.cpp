/*
 * Translates udev events into DeviceChange messages and drops those that tell nothing new.
 * classify_uevent keeps no state, while ChangeFilter remembers the last admitted change of each
 * interface path. Single events enter through admit, and resync compares a full listing with the
 * same map, passing its own changes through admit so that the map and the reported messages stay
 * in step.
 */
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
    // Whole disks must be accepted by the sd or sr name parser, whereas a partition needs just the
    // "sd" prefix, so partitions of other drivers give no message.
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

bool ChangeFilter::admit(const platform::DeviceChange &change, const std::string &diskseq)
{
    auto it = m_known.find(change.interfacePath);
    // A removal of a path not seen before passes. Removed paths stay in the map marked as gone,
    // which is how a second removal is recognised.
    if (it != m_known.end() && it->second.change.arrival == change.arrival)
        return false;
    m_known[change.interfacePath] = Known{change, change.arrival ? diskseq : std::string()};
    return true;
}

std::vector<platform::DeviceChange>
ChangeFilter::resync(const std::vector<std::pair<platform::DeviceChange, std::string>> &present)
{
    std::map<std::string, std::string> now; // interface path -> disk sequence number
    for (const auto &p : present)
        now[p.first.interfacePath] = p.second;
    std::vector<platform::DeviceChange> changes;
    std::vector<platform::DeviceChange> gone;
    for (const auto &entry : m_known) {
        const Known &k = entry.second;
        if (!k.change.arrival)
            continue;
        auto it = now.find(entry.first);
        // A path that is still present but has a new sequence number counts as gone, as its
        // earlier disk has left.
        if (it == now.end() || it->second != k.diskseq) {
            platform::DeviceChange removal = k.change;
            removal.arrival = false;
            gone.push_back(removal);
        }
    }
    // Removals go first. If a path known with sequence "7" now has "9", admitting the removal
    // marks it gone, and that lets the arrival through below; in the other order the arrival would
    // be dropped as a repeat.
    for (const platform::DeviceChange &removal : gone)
        if (admit(removal))
            changes.push_back(removal);
    for (const auto &p : present) {
        platform::DeviceChange arrival = p.first;
        arrival.arrival = true;
        if (admit(arrival, p.second))
            changes.push_back(arrival);
    }
    return changes;
}

} // namespace lnx
