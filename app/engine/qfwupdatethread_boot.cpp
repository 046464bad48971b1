// Boot-mode changes and the wait for the bridge to come back.
//
// A restart makes the bridge leave the bus and return, usually as a new disk
// object; the enumerator brings the record's path up to date and reports the
// arrival, which reaches RECEIVE_Device_Arrival in the controller's thread.
// The worker is made ready for the arrival before it restarts the bridge, and
// it waits on its own state (arrived, the deadline) rather than on the event
// loop's exit alone, so an arrival that comes before the loop runs still ends
// the wait, and a stray wake-up does not.
//
// Only an arrival the system reported after the worker got ready counts. One
// reported earlier (the bridge's previous return, whose identification and
// forwarding ran late, or a second interface of it) reaches the slot just the
// same, but it is news of the bridge before the restart: taken, it would end
// the wait while the bridge is away and the mode would be read from nothing.
#include "app/engine/qfwupdatethread.h"

#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "common/log.h"
#include "platform/notifications.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <stdexcept>

bool QFwUpdateThread::match_same_device(const Dlist::DEVICE_INF &arriving, const Dlist::DEVICE_INF *current)
{
    return current && arriving == *current;
}

bool QFwUpdateThread::match_device_volume(const Dlist::DEVICE_INF &arriving, const Dlist::DEVICE_INF *current)
{
    return match_same_device(arriving, current) &&
           arriving.roleValue(Dlist::RoleNotifyType) == platform::kNotifyVolume;
}

void QFwUpdateThread::setMatcher(Matcher matcher)
{
    std::lock_guard<std::mutex> guard(m_waitMutex);
    m_matcher = std::move(matcher);
}

int QFwUpdateThread::current_boot_mode()
{
    Dlist::DEVICE_INF &dev = *m_current;
    dev.open_fd();
    std::uint8_t mode = 0;
    if (!dev.is_invalid() && SptiUpdate().get_boot(dev, &mode) != 0)
        mode = 0;
    dev.close_fd();
    return mode;
}

void QFwUpdateThread::prepare_wait()
{
    {
        std::lock_guard<std::mutex> guard(m_waitMutex);
        m_readyAt = std::chrono::steady_clock::now();
    }
    m_timedOut.store(true);
    m_arrived.exchange(false);
    m_waiting.store(true);
}

int QFwUpdateThread::Change_Boot(int target, const QString &path, bool force, bool forceDisk, bool restart)
{
    if (current_boot_mode() == target && !force)
        return 0;
    Dlist::DEVICE_INF &dev = *m_current;
    SptiUpdate update;
    const char *failure = nullptr;
    bool open = true;
    dev.open_fd();
    if (dev.is_invalid())
        failure = "Open failed.";
    else if (update.fw_write_unlock(dev) != 0)
        failure = "Fw unlock failed.";
    else if (update.set_force_disk(dev, forceDisk) != 0)
        failure = "Force disk failed.";
    else if (update.change_boot_to(dev, target, path.toStdString()) != 0)
        failure = "Write change boot info failed.";
    if (!failure && restart) {
        // Ready for the arrival before the bridge can make it.
        prepare_wait();
        update.fw_restart(dev, m_data.Disconn_Force_USB2(), 0);
        dev.close_fd(); // the open lock is free while the bridge is away
        open = false;
        if (Wait_Boot_Ready(target, m_bootWaitSeconds) != 0)
            failure = "Wait boot ready failed.";
    }
    if (open)
        dev.close_fd();
    if (failure) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Change_Boot", "%s", failure);
        return -1;
    }
    return 0;
}

int QFwUpdateThread::Wait_Boot_Ready(int target, int seconds)
{
    if (!m_waiting.load())
        prepare_wait();
    // Outside run (a test, a direct call) the wait brings a loop of its own.
    std::unique_ptr<QTimer> ownTimer;
    std::unique_ptr<QEventLoop> ownLoop;
    QTimer *timer = nullptr;
    QEventLoop *loop = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_waitMutex);
        if (!m_loop) {
            ownTimer = std::make_unique<QTimer>();
            ownLoop = std::make_unique<QEventLoop>();
            ownTimer->setTimerType(Qt::PreciseTimer);
            QObject::connect(ownTimer.get(), &QTimer::timeout, ownLoop.get(), &QEventLoop::quit);
            m_timer = ownTimer.get();
            m_loop = ownLoop.get();
        }
        timer = m_timer;
        loop = m_loop;
    }
    int result = 0;
    try {
        const QDeadlineTimer deadline(qint64{seconds} * 1000, Qt::PreciseTimer);
        // The state decides, not what woke the loop: an arrival before the
        // loop runs is seen here, and a stale wake-up only loops again.
        while (!m_arrived.load() && !m_abort.load() && !deadline.hasExpired()) {
            timer->setSingleShot(true);
            timer->start(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
            loop->exec();
        }
        timer->stop();
        if (!m_arrived.load())
            throw format_runtime_error("Device %s connect timeout.",
                                       m_current->userData(Dlist::RoleDevicePath).c_str());
        m_timedOut.store(false);
        if (current_boot_mode() != target)
            throw std::runtime_error("Not target boot mode.");
        if (cmd_write_unlock() != 0)
            throw std::runtime_error("Write unlock fail.");
        MP_LOG(LogLevel::Debug, "QFwUpdateThread::Wait_Boot_Ready", "Device connect back, diskready.");
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Wait_Boot_Ready", "%s", e.what());
        result = -1;
    }
    m_waiting.store(false);
    if (ownLoop) {
        std::lock_guard<std::mutex> guard(m_waitMutex);
        m_timer = nullptr;
        m_loop = nullptr;
    }
    return result;
}

int QFwUpdateThread::cmd_write_unlock()
{
    Dlist::DEVICE_INF &dev = *m_current;
    dev.open_fd();
    if (dev.is_invalid())
        return -1;
    const int rc = SptiUsb().fw_write_unlock(dev);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::cmd_write_unlock", "%s", "Command write unlock failed.");
    dev.close_fd();
    return rc;
}

void QFwUpdateThread::RECEIVE_Device_Arrival(Dlist::DEVICE_INF dev)
{
    if (!m_waiting.load())
        return;
    std::lock_guard<std::mutex> guard(m_waitMutex);
    if (!m_matcher || !m_matcher(dev, m_current))
        return;
    std::chrono::steady_clock::time_point reportedAt{};
    if (!dev.userData(Dlist::RoleReportedAt, reportedAt) || reportedAt < m_readyAt) {
        MP_LOG(LogLevel::Warning, "QFwUpdateThread::RECEIVE_Device_Arrival",
               "%s, type = %u: reported before this wait, ignored.",
               dev.userData(Dlist::RoleDevicePath).c_str(), dev.roleValue(Dlist::RoleNotifyType));
        return;
    }
    m_arrived.exchange(true);
    m_timedOut.store(false);
    // Queued to the loop's own thread: delivered even when the loop has not
    // started yet, and the wait re-checks its state whatever woke it.
    if (m_loop)
        QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
}
