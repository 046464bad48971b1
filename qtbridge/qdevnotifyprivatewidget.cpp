/*
 * Turns device-change messages into identified records without blocking the thread that receives
 * them. The platform's sink calls winEvent, which numbers the message and hands the device work to
 * a thread pool; each result is queued back to this object's thread, where identified emits it in
 * number order. The counters and the map of finished results are touched only in that thread, so
 * they need no lock.
 */
#include "qtbridge/qdevnotifyprivatewidget.h"

#include "common/log.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"

#include <QMetaObject>

#include <algorithm>
#include <cctype>

namespace
{

// Identifications of several enclosures that restart together run side by
// side; one device's target tests take turns inside isTarget_common.
constexpr int kIdentifyThreads = 8;

} // namespace

qDevNotifyPrivateWidget::qDevNotifyPrivateWidget(QObject *parent) : QObject(parent)
{
    Dlist::register_meta_types();
    m_pool.setMaxThreadCount(kIdentifyThreads);
    // Idle identification threads end after 30 seconds.
    m_pool.setExpiryTimeout(30000);
    platform::backend().notifications().setSink([this](const platform::DeviceChange &c) {
        // A change that carries no report time, seen as a default time point, is stamped with the
        // current time.
        winEvent(c.arrival, c.kind, c.interfacePath,
                 c.reportedAt == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now()
                                                                         : c.reportedAt);
    });
}

// The sink goes first, so no new message can start work while the pool drains. The wait is needed
// because the pool's tasks use this object; results they queued but that were not yet delivered
// are dropped with it.
qDevNotifyPrivateWidget::~qDevNotifyPrivateWidget()
{
    if (platform::installed())
        platform::backend().notifications().setSink({});
    m_pool.waitForDone();
}

// The kinds are bits: a value of 5 starts disk (1) and volume (4) and skips CD-ROM (2).
bool qDevNotifyPrivateWidget::register_device_notification(std::uint32_t kinds)
{
    // Kind by kind, in kind order, so that a failure leaves the earlier ones
    // registered and names the one that failed.
    for (std::uint32_t kind : {platform::kNotifyDisk, platform::kNotifyCdrom, platform::kNotifyVolume}) {
        if (!(kinds & kind))
            continue;
        std::uint32_t error = 0;
        if (!platform::backend().notifications().start(kind, &error)) {
            MP_LOG(LogLevel::Critical, "qDevNotifyPrivateWidget::register_device_notification",
                   "RegisterDeviceNotification Failed. (%s)", system_error_text(error).c_str());
            return false;
        }
    }
    MP_LOG(LogLevel::Trace, "qDevNotifyPrivateWidget::register_device_notification",
           "RegisterDeviceNotification Success.");
    return true;
}

// Unlike registering, a failure here is logged and the remaining kinds are still stopped.
void qDevNotifyPrivateWidget::unregister_device_notification(std::uint32_t kinds)
{
    for (std::uint32_t kind : {platform::kNotifyDisk, platform::kNotifyCdrom, platform::kNotifyVolume}) {
        if (!(kinds & kind))
            continue;
        std::uint32_t error = 0;
        if (!platform::backend().notifications().stop(kind, &error))
            MP_LOG(LogLevel::Critical, "qDevNotifyPrivateWidget::unregister_device_notification",
                   "UnregisterDeviceNotification fail. (%s)", system_error_text(error).c_str());
    }
}

void qDevNotifyPrivateWidget::winEvent(bool arrival, std::uint32_t kind, const std::string &interfacePath,
                                       std::chrono::steady_clock::time_point reportedAt)
{
    if (kind != platform::kNotifyDisk && kind != platform::kNotifyCdrom && kind != platform::kNotifyVolume)
        return;
    MP_LOG(LogLevel::Debug, "qDevNotifyPrivateWidget::winEvent", "%s, type = %u", interfacePath.c_str(),
           kind);
    Dlist::DEVICE_INF dev;
    dev.setUserData(Dlist::RoleNotifyType, kind);
    dev.setUserData(Dlist::RoleReportedAt, reportedAt);
    std::string lower = interfacePath;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dev.setUserData(Dlist::RoleInterfacePath, lower);

    const std::uint64_t seq = m_nextSeq++;
    // The task works on its own copy of the record; mutable lets it fill that copy in.
    m_pool.start([this, seq, arrival, dev]() mutable {
        std::uint32_t type = 0, number = 0;
        std::string path;
        // When the look-up fails the path stays empty and the record still goes on.
        if (queryStorageNumber(dev.userData(Dlist::RoleInterfacePath), &type, &number))
            path = makeDevicePath(type, number);
        dev.setUserData(Dlist::RoleDevicePath, path);
        if (isTarget_common(dev))
            findInterfacePath(dev);
        // Runs for every outcome, target or not. A number that never reached identified would hold
        // back all later messages.
        QMetaObject::invokeMethod(
            this, [this, seq, arrival, dev] { identified(seq, arrival, dev); }, Qt::QueuedConnection);
    });
}

// If message 1 finishes before message 0, it is stored and nothing is emitted, since 0 is still
// awaited. When 0 arrives, both go out in turn and the next awaited number is 2.
void qDevNotifyPrivateWidget::identified(std::uint64_t seq, bool arrival, const Dlist::DEVICE_INF &dev)
{
    m_done.emplace(seq, std::make_pair(arrival, dev));
    // Emit in message order; a result that overtook an earlier one waits.
    for (auto it = m_done.find(m_nextEmit); it != m_done.end(); it = m_done.find(m_nextEmit)) {
        const bool isArrival = it->second.first;
        Dlist::DEVICE_INF record = it->second.second;
        // The record was copied out because erasing ends the iterator. Map and counter are updated
        // before the signal, so a slot that calls pending() or causes new messages sees a
        // consistent state.
        m_done.erase(it);
        ++m_nextEmit;
        if (isArrival)
            emit send_Device_Arrival(record);
        else
            emit send_Device_Removal(record);
    }
}
