/*
 * Joins the scenario's environment, the guest's sysfs tree and the tool's own search for the
 * tests. Disk look-ups start from a kernel name or device path and read sysfs afresh on each call,
 * so nothing is cached across a replug. A test waits for its disks, searches, picks a record and
 * may turn it into a format request. Failed expectations here are recorded without ending the
 * test, so callers still get a value back.
 */
#include "tests/vmrig/guestsupport.h"

#include "app/engine/qformat_disk.h"
#include "platform/linux/sysfs.h"
#include "qtbridge/create_devlist.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
    // Base 16 takes digits with or without a 0x prefix; text with no hex digits gives 0, as an
    // absent setting does.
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
    // The condition is tested before the deadline, so it runs at least once even with zero
    // seconds.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Without this, queued Qt events would not be delivered while a test blocks here.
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
    // Equality, not a minimum: a count of 0 waits for the last disk to leave.
    return wait_until([&] { return usb_disks().size() == count; }, seconds);
}

void search(Dlist::list *list)
{
    CREATE_DEVLIST walker;
    walker.EnumDevice(list);
}

Dlist::DEVICE_INF *find_bridge(Dlist::list &list, std::uint32_t uuid)
{
    // The pointer returned refers into the list, so clearing the list invalidates it.
    for (auto &dev : list.devices)
        if (dev.roleValue(Dlist::RoleIcUuid) == uuid)
            return &dev;
    return nullptr;
}

std::string usb_device_of_disk(const std::string &disk)
{
    const lnx::SystemRoots roots;
    // The entry in /sys/block is a symlink; only its resolved path has the USB device among its
    // parents.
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

platform::FormatRequest checked_request(Dlist::DEVICE_INF &dev, const std::string &style,
                                        const std::string &fileSystem, const std::string &label)
{
    platform::FormatRequest r;
    r.devicePath = dev.userData(Dlist::RoleDevicePath);
    r.style = style;
    r.fileSystem = fileSystem;
    r.label = label;
    // An empty reason means accepted; the gate also fills in the USB device and UUID.
    const std::string why = qFormat_Disk::gate(dev, r.devicePath, &r.usb, &r.icUuid);
    EXPECT_EQ(why, "") << r.devicePath;
    return r;
}

bool replace_device(const std::string &usbDevice)
{
    const std::string bus = lnx::read_attr(usbDevice, "busnum"), dev = lnx::read_attr(usbDevice, "devnum");
    char node[64];
    // Bus 1, device 5 gives /dev/bus/usb/001/005.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()),
                  std::atoi(dev.c_str()));
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << node;
    if (fd < 0)
        return false;
    // Zeroed fields leave the length at 0, so the request has no data stage.
    usbdevfs_ctrltransfer c{};
    c.bRequestType = 0x40; // vendor, host to device, device
    c.bRequest = 0xF5;     // the front end's replace request
    c.timeout = 2000;
    const int rc = ::ioctl(fd, USBDEVFS_CONTROL, &c);
    ::close(fd);
    return rc >= 0;
}

} // namespace vmrig
