#include "platform/sim/simnotifications.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace sim
{

SimNotifications::SimNotifications() : m_context(new QObject)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        m_context->moveToThread(app->thread());
}

// Destroying the context drops the messages and wake-ups still queued for it.
SimNotifications::~SimNotifications() = default;

void SimNotifications::setSink(Sink sink)
{
    m_sink = std::move(sink);
}

bool SimNotifications::start(std::uint32_t kinds, std::uint32_t *error)
{
    if (error)
        *error = 0;
    m_started |= kinds & (platform::kNotifyDisk | platform::kNotifyCdrom | platform::kNotifyVolume);
    return true;
}

bool SimNotifications::stop(std::uint32_t kinds, std::uint32_t *error)
{
    if (error)
        *error = 0;
    m_started &= ~kinds;
    return true;
}

void SimNotifications::deliver(const platform::DeviceChange &change)
{
    if ((m_started.load() & change.kind) && m_sink)
        m_sink(change);
}

void SimNotifications::post(const platform::DeviceChange &change)
{
    QMetaObject::invokeMethod(
        m_context.get(), [this, change] { deliver(change); }, Qt::QueuedConnection);
}

void SimNotifications::wakeAfter(std::chrono::nanoseconds delay, std::function<void()> wake)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(delay + std::chrono::microseconds(999));
    QObject *context = m_context.get();
    QMetaObject::invokeMethod(
        context, [context, ms, wake] { QTimer::singleShot(static_cast<int>(ms.count()), context, wake); },
        Qt::QueuedConnection);
}

} // namespace sim
