// The platform backend of a Linux station: SG_IO pass-through, the USB tree
// from sysfs, volumes from the mount table and libblkid, hot-plug messages
// from a udev monitor, and formatting with the system's disk tools.
#pragma once

#include "platform/linux/bridgeregistry.h"
#include "platform/linux/diskformatter.h"
#include "platform/linux/linuxnotifications.h"
#include "platform/linux/linuxpaths.h"
#include "platform/linux/linuxpreloader.h"
#include "platform/linux/linuxusbtree.h"
#include "platform/linux/linuxvolumes.h"
#include "platform/linux/sgdeviceio.h"
#include "platform/platform.h"

#include <memory>

namespace lnx
{

class LinuxBackend : public platform::Backend
{
public:
    explicit LinuxBackend(SystemRoots roots = {});

    const char *name() const override { return "linux"; }
    platform::DeviceIo &deviceIo() override { return m_io; }
    const platform::DevicePaths &paths() const override { return m_paths; }
    platform::UsbTree &usbTree() override { return m_tree; }
    platform::Volumes &volumes() override { return m_volumes; }
    platform::Notifications &notifications() override { return m_notifications; }
    platform::DiskFormatter &formatter() override { return m_formatter; }
    platform::SystemServices &system() override { return m_system; }
    platform::Preloader &preloader() override { return m_preloader; }

private:
    BridgeRegistry m_registry;
    SgDeviceIo m_io;
    LinuxDevicePaths m_paths;
    LinuxUsbTree m_tree;
    LinuxVolumes m_volumes;
    LinuxNotifications m_notifications;
    LinuxFormatter m_formatter;
    LinuxPreloader m_preloader;
    platform::SystemServices m_system;
};

} // namespace lnx
