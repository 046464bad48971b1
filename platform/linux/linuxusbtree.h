// The USB tree of a Linux station, read from sysfs. An xHCI controller
// serves two buses (high speed and SuperSpeed), each with its own root hub
// (usbN); each bus counts as a controller here, named by its root hub's
// path, so that the walk reaches devices on both. A hub's ports are the <hub>-portN folders of
// its hub interface, whose "device" link names the attached device; the
// disk and CD-ROM objects are the sd and sr block devices. Identifiers are
// canonical sysfs paths, which stay the same per physical port while the
// device is present.
#pragma once

#include "platform/linux/devicelister.h"
#include "platform/linux/sysfs.h"
#include "platform/usbtree.h"

#include <memory>

namespace lnx
{

class LinuxUsbTree : public platform::UsbTree
{
public:
    LinuxUsbTree(SystemRoots roots, std::unique_ptr<DeviceLister> lister);

    std::vector<std::string> hostControllers() override;
    bool rootHub(const std::string &controller, std::string *hubName) override;
    bool hubPorts(const std::string &hubName, std::vector<platform::UsbPort> *ports) override;
    std::vector<std::string> descendants(const std::string &deviceNode) override;
    std::vector<platform::StorageInterface> storageInterfaces() override;
    std::vector<std::string> interfacePaths(std::uint32_t kind) override;

private:
    std::vector<std::string> usbDevices();
    SystemRoots m_roots;
    std::unique_ptr<DeviceLister> m_lister;
};

// The description a port shows for a device folder: its product text, or
// "USB device VVVV:PPPP" when it has none.
std::string usb_description(const std::string &usbDevice);

} // namespace lnx
