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
    // Subscribes at once, so that nothing arriving during the first
    // enumeration is lost; messages are read once a kind is started.
    LinuxNotifications();
    ~LinuxNotifications() override;

    void setSink(Sink sink) override;
    bool start(std::uint32_t kinds, std::uint32_t *error) override;
    bool stop(std::uint32_t kinds, std::uint32_t *error) override;

private:
    void readEvents();
    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    Sink m_sink;
    std::uint32_t m_started = 0;
    ChangeFilter m_filter;
};

} // namespace lnx
