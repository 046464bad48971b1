#include "app/engine/serialsource.h"

#include "app/engine/lineserialsource.h"
#include "app/engine/seriallock.h"
#include "bridge/page/pg.h"
#include "bridge/dhandle.h"

#include <mutex>

namespace
{

// One process's workers take turns on configuration files; QLockFile keeps
// processes apart but is not made for threads of one process.
std::mutex &process_lock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

struct FileSerialSource::Lock {
    explicit Lock(const QString &cfgFile) : threads(process_lock()), lock(cfgFile) {}
    std::unique_lock<std::mutex> threads;
    SerialLock lock;
};

FileSerialSource::FileSerialSource() = default;
FileSerialSource::~FileSerialSource() = default;

std::unique_ptr<SerialSource> SerialSource::make(const LineSettings &line, LineSession *session)
{
    if (line.lineMode())
        return std::make_unique<LineSerialSource>(line, session);
    return std::make_unique<FileSerialSource>();
}

bool FileSerialSource::begin(const QString &cfgFile, QString *note)
{
    // Other processes on the same configuration file wait as the other
    // workers of this one do: from the read of the serial to the file's
    // write-back and the page built from it.
    m_lock = std::make_unique<Lock>(cfgFile);
    if (!cfgFile.isEmpty() && !m_lock->lock.lock(SerialLock::waitMs())) {
        *note = m_lock->lock.error();
        m_lock.reset();
        return false;
    }
    return true;
}

int FileSerialSource::next(dHandle &dev, const QString &cfgFile, const QString &, QString *serial, QString *)
{
    serial->clear();
    PG pg;
    return pg.write_inc_serial_str(dev, cfgFile.toStdString(), 1);
}

void FileSerialSource::end()
{
    if (m_lock)
        m_lock->lock.unlock();
    m_lock.reset();
}
