#include "tests/vmrig/guestsupport.h"

#include "platform/linux/sysfs.h"
#include "qtbridge/create_devlist.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace vmrig
{

std::string setting(const char *name)
{
    const char *v = std::getenv(name);
    EXPECT_NE(v, nullptr) << "the scenario sets no " << name;
    return v ? v : "";
}

std::uint32_t hex_setting(const char *name)
{
    return static_cast<std::uint32_t>(std::strtoul(setting(name).c_str(), nullptr, 16));
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool wait_until(const std::function<bool()> &done, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

std::vector<std::string> usb_disks()
{
    std::vector<std::string> out;
    for (const auto &name : lnx::list_dir("/sys/block")) {
        if (name.rfind("sd", 0) != 0)
            continue;
        if (!usb_device_of_disk(name).empty())
            out.push_back(name);
    }
    return out;
}

bool wait_for_usb_disks(std::size_t count, double seconds)
{
    return wait_until([&] { return usb_disks().size() == count; }, seconds);
}

void search(Dlist::list *list)
{
    CREATE_DEVLIST walker;
    walker.EnumDevice(list);
}

Dlist::DEVICE_INF *find_bridge(Dlist::list &list, std::uint32_t uuid)
{
    for (auto &dev : list.devices)
        if (dev.roleValue(Dlist::RoleIcUuid) == uuid)
            return &dev;
    return nullptr;
}

std::string usb_device_of_disk(const std::string &disk)
{
    const lnx::SystemRoots roots;
    return lnx::usb_device_above(roots, lnx::canonical("/sys/block/" + disk));
}

std::string disk_of_path(const std::string &devicePath)
{
    const lnx::SystemRoots roots;
    lnx::BlockNode node;
    if (!lnx::find_block_node(roots, devicePath, &node))
        return {};
    return node.diskName;
}

} // namespace vmrig
