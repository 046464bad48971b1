// Hot-plug messages of a Linux station: a udev monitor (udev's own
// messages, sent once its rules have run and the nodes exist) read on the
// event loop of the thread that starts it, normally the GUI thread.
#pragma once

#include "platform/linux/uevents.h"
#include "platform/notifications.h"

#include <memory>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace lnx
{

class LinuxNotifications : public platform::Notifications
{
public:
    // The monitor's receive buffer. When a line of enclosures restarts at
    // once, every disk and partition leaves and comes back within a second
    // or two: 24 enclosures with a disk and up to 4 partitions give about 16
    // messages each (remove, add, change), each taking up to 16 KiB of
    // socket buffer with udev's properties, so 6 MiB; 8 MiB leaves room. A
    // larger buffer that libudev set up itself is kept. Without
    // CAP_NET_ADMIN the kernel caps it at net.core.rmem_max; should the
    // buffer overflow all the same (ENOBUFS), the lost messages are rebuilt
    // by a full search of the block devices (resync).
    static constexpr int kReceiveBufferBytes = 8 << 20;

    // Subscribes at once, so that nothing arriving during the first
    // enumeration is lost; messages are read once a kind is started.
    LinuxNotifications();
    ~LinuxNotifications() override;

    void setSink(Sink sink) override;
    bool start(std::uint32_t kinds, std::uint32_t *error) override;
    bool stop(std::uint32_t kinds, std::uint32_t *error) override;

    // The receive buffer the kernel gave the monitor's socket (bytes it
    // counts, twice what was asked); 0 without a monitor.
    int receiveBufferBytes() const;

private:
    void readEvents();
    // Searches every disk and partition present and reports what arrived or
    // left while messages were lost.
    void resync();
    void deliver(const platform::DeviceChange &change);
    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    Sink m_sink;
    std::uint32_t m_started = 0;
    ChangeFilter m_filter;
};

} // namespace lnx
