/*
 * Turns a subsystem name into a sorted list of device paths, either from the folders below a given
 * sysfs root or from libudev. Each call searches afresh. A failed search gives an empty list, so
 * the caller cannot tell it from a subsystem without devices.
 */
#include "platform/linux/devicelister.h"

#include "platform/linux/sysfs.h"

#include <libudev.h>

#include <algorithm>
#include <memory>

namespace lnx
{

std::vector<std::string> SysfsLister::devices(const std::string &subsystem)
{
    std::string dir = m_root + "/bus/" + subsystem + "/devices";
    std::vector<std::string> names = list_dir(dir);
    // Block devices are listed under class, not bus: with root /sys, "block" ends at
    // /sys/class/block.
    if (names.empty()) {
        dir = m_root + "/class/" + subsystem;
        names = list_dir(dir);
    }
    std::vector<std::string> paths;
    // An entry that no longer resolves, such as a device just unplugged, is dropped.
    for (const std::string &n : names)
        if (std::string p = canonical(dir + "/" + n); !p.empty())
            paths.push_back(p);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<std::string> UdevLister::devices(const std::string &subsystem)
{
    std::vector<std::string> paths;
    // Declared before the enumeration, so it is released after it.
    std::unique_ptr<udev, udev *(*)(udev *)> u(udev_new(), udev_unref);
    if (!u)
        return paths;
    std::unique_ptr<udev_enumerate, udev_enumerate *(*)(udev_enumerate *)> e(udev_enumerate_new(u.get()),
                                                                             udev_enumerate_unref);
    if (!e || udev_enumerate_add_match_subsystem(e.get(), subsystem.c_str()) < 0 ||
        udev_enumerate_scan_devices(e.get()) < 0)
        return paths;
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        if (const char *p = udev_list_entry_get_name(entry))
            paths.push_back(p);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace lnx
