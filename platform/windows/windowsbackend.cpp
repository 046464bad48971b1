/*
 * Assembles the backend from its parts and hands them out through the platform interface. One
 * Win32Api is owned here and shared by reference with the parts that take it; makeBackend()
 * supplies the system's or the caller's.
 */
#include "platform/windows/windowsbackend.h"

#include "platform/windows/realwin32api.h"
#include "platform/windows/windowsdeviceio.h"
#include "platform/windows/windowsformatter.h"
#include "platform/windows/windowsnotifications.h"
#include "platform/windows/windowspreloader.h"
#include "platform/windows/windowssystem.h"
#include "platform/windows/windowsusbtree.h"
#include "platform/windows/windowsvolumes.h"

namespace platform::windows
{

namespace
{

class WindowsBackend : public platform::Backend
{
public:
    // api must not be null, as it is dereferenced while the parts are built. By then it has been
    // moved from, so they read m_api.
    explicit WindowsBackend(std::unique_ptr<Win32Api> api)
        : m_api(std::move(api)), m_io(*m_api), m_tree(*m_api), m_volumes(*m_api), m_notifications(*m_api),
          m_formatter(*m_api, m_volumes, answered()), m_preloader(*m_api, m_volumes, answered())
    {
    }
    const char *name() const override { return "windows"; }
    DeviceIo &deviceIo() override { return m_io; }
    const DevicePaths &paths() const override { return m_paths; }
    UsbTree &usbTree() override { return m_tree; }
    Volumes &volumes() override { return m_volumes; }
    Notifications &notifications() override { return m_notifications; }
    DiskFormatter &formatter() override { return m_formatter; }
    SystemServices &system() override { return m_system; }
    Preloader &preloader() override { return m_preloader; }

private:
    std::function<bool(const UsbDeviceIdentity &)> answered()
    {
        // Captures this and asks m_io at the time of the call, so the function is valid while the
        // backend lives at this address.
        return [this](const UsbDeviceIdentity &usb) { return m_io.answeredAsBridge(usb); };
    }
    // Declared before its users: members are built in this order and destroyed in reverse, so the
    // api outlives them. The formatter and preloader need m_volumes above them likewise.
    std::unique_ptr<Win32Api> m_api;
    WindowsDeviceIo m_io;
    WindowsDevicePaths m_paths;
    WindowsUsbTree m_tree;
    WindowsVolumes m_volumes;
    WindowsNotifications m_notifications;
    WindowsFormatter m_formatter;
    WindowsSystem m_system;
    WindowsPreloader m_preloader;
};

} // namespace

std::unique_ptr<platform::Backend> makeBackend()
{
    return makeBackend(make_system_api());
}

std::unique_ptr<platform::Backend> makeBackend(std::unique_ptr<Win32Api> api)
{
    return std::make_unique<WindowsBackend>(std::move(api));
}

} // namespace platform::windows
