#include "platform/linux/linuxnotifications.h"

#include "common/log.h"
#include "platform/errors.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cerrno>

namespace lnx
{

LinuxNotifications::LinuxNotifications()
{
    m_udev = udev_new();
    if (m_udev)
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (m_monitor && (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "disk") < 0 ||
                      udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "partition") < 0 ||
                      udev_monitor_enable_receiving(m_monitor) < 0)) {
        udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
    }
}

LinuxNotifications::~LinuxNotifications()
{
    m_notifier.reset();
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

void LinuxNotifications::setSink(Sink sink)
{
    m_sink = std::move(sink);
}

bool LinuxNotifications::start(std::uint32_t kinds, std::uint32_t *error)
{
    if (!m_monitor) {
        if (error)
            *error = platform::kErrorNotSupported;
        MP_LOG(LogLevel::Critical, "LinuxNotifications::start", "The udev monitor is not available.");
        return false;
    }
    if (!m_notifier) {
        m_notifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    }
    m_started |= kinds & (platform::kNotifyDisk | platform::kNotifyCdrom | platform::kNotifyVolume);
    return true;
}

bool LinuxNotifications::stop(std::uint32_t kinds, std::uint32_t *)
{
    m_started &= ~kinds;
    return true;
}

void LinuxNotifications::readEvents()
{
    while (udev_device *d = udev_monitor_receive_device(m_monitor)) {
        auto text = [](const char *s) { return std::string(s ? s : ""); };
        Uevent e{text(udev_device_get_action(d)), text(udev_device_get_subsystem(d)),
                 text(udev_device_get_devtype(d)), text(udev_device_get_sysname(d)),
                 text(udev_device_get_syspath(d))};
        udev_device_unref(d);
        platform::DeviceChange change;
        if (!classify_uevent(e, &change) || !m_filter.admit(change) || !(m_started & change.kind))
            continue;
        MP_LOG(LogLevel::Debug, "LinuxNotifications::readEvents", "%s %s", e.action.c_str(),
               e.syspath.c_str());
        if (m_sink)
            m_sink(change);
    }
}

} // namespace lnx
