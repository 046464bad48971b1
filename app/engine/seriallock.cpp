/*
 * Wraps a QLockFile placed beside the configuration file and turns its failures into sentences for
 * the operator. lock clears the previous error before trying, so error() is empty after a success.
 */
#include "app/engine/seriallock.h"

#include <atomic>

namespace
{

// In milliseconds and shared by all locks of the process; atomic, so one thread may set it while
// another reads it.
std::atomic<int> g_waitMs{120000};

} // namespace

SerialLock::SerialLock(const QString &cfgFile)
    : m_path(cfgFile + QStringLiteral(".lock")), m_lock(std::make_unique<QLockFile>(m_path))
{
    // Only a holder that is gone makes the lock stale, never its age: a page
    // step may wait for a slow device.
    m_lock->setStaleLockTime(0);
}

SerialLock::~SerialLock() = default;

bool SerialLock::lock(int waitMs)
{
    m_error.clear();
    if (m_lock->tryLock(waitMs))
        return true;
    switch (m_lock->error()) {
    case QLockFile::LockFailedError: {
        qint64 pid = 0;
        QString host, app;
        // The holder's details can be unreadable, or gone if it let go just after the attempt; the
        // message then names only the lock file.
        if (m_lock->getLockInfo(&pid, &host, &app))
            m_error = QStringLiteral("The serial number is in use by %1 (process %2 on %3): lock file %4.")
                          .arg(app.isEmpty() ? QStringLiteral("another program") : app)
                          .arg(pid)
                          .arg(host, m_path);
        else
            m_error =
                QStringLiteral("The serial number is in use by another process: lock file %1.").arg(m_path);
        break;
    }
    case QLockFile::PermissionError:
        m_error = QStringLiteral("The serial number lock %1 cannot be made: no permission.").arg(m_path);
        break;
    default:
        m_error = QStringLiteral("The serial number lock %1 cannot be made.").arg(m_path);
        break;
    }
    return false;
}

void SerialLock::unlock()
{
    m_lock->unlock();
}

bool SerialLock::isLocked() const
{
    return m_lock->isLocked();
}

int SerialLock::waitMs()
{
    return g_waitMs.load();
}

void SerialLock::setWaitMs(int ms)
{
    g_waitMs.store(ms);
}
