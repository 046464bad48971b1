/*
 * Passes messages about disks and partitions from a udev monitor to one sink. The constructor
 * subscribes; start attaches a Qt notifier that runs readEvents, which drains the socket,
 * classifies each message and asks m_filter whether to report it. deliver then applies the started
 * kinds and calls the sink. After an overflow, resync lists the present devices and the same
 * filter works out what changed. The sink should be set before start, since a change delivered
 * without one is dropped after the filter has already taken it in.
 */
#include "platform/linux/linuxnotifications.h"

#include "common/log.h"
#include "platform/errors.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace lnx
{

LinuxNotifications::LinuxNotifications()
{
    m_udev = udev_new();
    if (m_udev)
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    // libudev asks for a large buffer itself where the system allows it
    // (more than the burst needs): only a smaller one is raised, never a
    // larger one lowered. The kernel reports twice the size it was asked.
    if (m_monitor && receiveBufferBytes() < 2 * kReceiveBufferBytes &&
        udev_monitor_set_receive_buffer_size(m_monitor, kReceiveBufferBytes) < 0)
        MP_LOG(LogLevel::Warning, "LinuxNotifications::LinuxNotifications",
               "The udev monitor's receive buffer stays at the system's size.");
    // The filters come before receiving is enabled, so unrelated subsystems do not fill the
    // buffer. On failure the null monitor is the mark by which start reports kErrorNotSupported.
    if (m_monitor && (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "disk") < 0 ||
                      udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "partition") < 0 ||
                      udev_monitor_enable_receiving(m_monitor) < 0)) {
        udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
    }
}

LinuxNotifications::~LinuxNotifications()
{
    // The notifier watches the monitor's descriptor, so it must go before the monitor that owns
    // and closes it.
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

// Adds to the kinds already started, and a second call keeps the same notifier. Kinds other than
// disk, CD-ROM and volume are masked off without an error.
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
    // The notifier stays attached, so the socket is still drained and the filter stays up to date;
    // deliver drops the changes of stopped kinds.
    m_started &= ~kinds;
    return true;
}

int LinuxNotifications::receiveBufferBytes() const
{
    if (!m_monitor)
        return 0;
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(udev_monitor_get_fd(m_monitor), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
        return 0;
    return size;
}

namespace
{

// libudev returns null for a value a device lacks, and a std::string must not be built from null.
std::string text(const char *s)
{
    return s ? s : "";
}

} // namespace

void LinuxNotifications::deliver(const platform::DeviceChange &received)
{
    if (!(m_started & received.kind))
        return;
    platform::DeviceChange change = received;
    // A change found by a search again (resync) is reported now.
    if (change.reportedAt == std::chrono::steady_clock::time_point{})
        change.reportedAt = std::chrono::steady_clock::now();
    MP_LOG(LogLevel::Debug, "LinuxNotifications::readEvents", "%s %s", change.arrival ? "add" : "remove",
           change.interfacePath.c_str());
    if (m_sink)
        m_sink(change);
}

void LinuxNotifications::readEvents()
{
    bool lost = false;
    // ENOBUFS is reported once per overflow, then the socket reads on; the
    // bound only keeps a socket that keeps failing from holding the loop.
    for (int overflows = 0; overflows < 16;) {
        // A null device tells its reason through errno alone; an ENOBUFS left from an earlier call
        // would count as a new overflow.
        errno = 0;
        udev_device *d = udev_monitor_receive_device(m_monitor);
        if (!d) {
            if (errno != ENOBUFS)
                break;
            lost = true;
            ++overflows;
            continue;
        }
        // Taken right after the receive, so that the time spent in the filter and the sink does
        // not shift it.
        const auto reportedAt = std::chrono::steady_clock::now();
        // The strings belong to the device and go with its release below, hence the copies.
        const Uevent e{text(udev_device_get_action(d)), text(udev_device_get_subsystem(d)),
                       text(udev_device_get_devtype(d)), text(udev_device_get_sysname(d)),
                       text(udev_device_get_syspath(d))};
        // The disk's sequence number, new for every disk the kernel makes.
        const std::string diskseq = text(udev_device_get_property_value(d, "DISKSEQ"));
        udev_device_unref(d);
        platform::DeviceChange change;
        if (!classify_uevent(e, &change))
            continue;
        change.reportedAt = reportedAt;
        if (m_filter.admit(change, diskseq))
            deliver(change);
    }
    // Done once the queue is drained, so the filter has taken in the surviving messages before it
    // is compared with the present devices.
    if (lost)
        resync();
}

void LinuxNotifications::resync()
{
    MP_LOG(LogLevel::Warning, "LinuxNotifications::resync",
           "udev messages were lost (the receive buffer was full); searching the disks again.");
    udev_enumerate *e = udev_enumerate_new(m_udev);
    if (!e)
        return;
    std::vector<std::pair<platform::DeviceChange, std::string>> present;
    if (udev_enumerate_add_match_subsystem(e, "block") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry *entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            udev_device *d = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
            // The device left between the scan and this call, so it does not count as present.
            if (!d)
                continue;
            // A device found by a search carries no action, so "add" is supplied for
            // classify_uevent. reportedAt stays unset here and deliver fills it in.
            const Uevent u{"add", text(udev_device_get_subsystem(d)), text(udev_device_get_devtype(d)),
                           text(udev_device_get_sysname(d)), text(udev_device_get_syspath(d))};
            const std::string diskseq = text(udev_device_get_property_value(d, "DISKSEQ"));
            udev_device_unref(d);
            platform::DeviceChange change;
            if (classify_uevent(u, &change))
                present.emplace_back(change, diskseq);
        }
    }
    udev_enumerate_unref(e);
    // Goes through deliver like a live message, so kinds that are not started stay silent here
    // too.
    for (const platform::DeviceChange &change : m_filter.resync(present))
        deliver(change);
}

} // namespace lnx
