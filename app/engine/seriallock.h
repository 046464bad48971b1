// The serial number of a configuration file, shared by every process that
// uses the file: the page step reads the file, increments the serial and
// writes the file back, and two processes doing that at once would hand out
// one serial twice. The lock is a lock file beside the
// configuration file ("<file>.lock"); a process that dies while holding it
// leaves a stale lock that the next one takes over.
//
// Threads of one process are kept apart by FileSerialSource's own lock,
// taken before this one.
#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

class SerialLock
{
public:
    explicit SerialLock(const QString &cfgFile);
    ~SerialLock();
    SerialLock(const SerialLock &) = delete;
    SerialLock &operator=(const SerialLock &) = delete;

    // Waits up to `waitMs` milliseconds (< 0: as long as it takes) for the
    // lock. False when another process still holds it, or when the lock file
    // cannot be made; error() then says which and why.
    bool lock(int waitMs);
    void unlock();
    bool isLocked() const;

    QString path() const { return m_path; }
    // After a failed lock: a sentence for the operator naming the lock file
    // and, when known, the process that holds it.
    QString error() const { return m_error; }

    // How long the page step waits for the lock (120 s unless set; tests
    // shorten it).
    static int waitMs();
    static void setWaitMs(int ms);

private:
    QString m_path;
    QString m_error;
    std::unique_ptr<QLockFile> m_lock;
};
