#include "platform/sim/simnotifications.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace sim
{

SimNotifications::SimNotifications() : m_context(new QObject), m_bus(new QThread), m_busContext(new QObject)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        m_context->moveToThread(app->thread());
    m_bus->setObjectName(QStringLiteral("sim bus"));
    m_busContext->moveToThread(m_bus.get());
}

// The bus stops first (a wake-up in progress finishes, the rest are dropped),
// then destroying the context drops the messages still queued for it.
SimNotifications::~SimNotifications()
{
    m_bus->quit();
    m_bus->wait();
    m_busContext.reset();
}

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
    // Started at the first wake-up: its event loop needs the application object,
    // which a program may build after the backend.
    std::call_once(m_busStarted, [this] { m_bus->start(); });
    QObject *context = m_busContext.get();
    QMetaObject::invokeMethod(
        context, [context, ms, wake] { QTimer::singleShot(static_cast<int>(ms.count()), context, wake); },
        Qt::QueuedConnection);
}

} // namespace sim
