#include "app/engine/serialsource.h"

#include "app/engine/lineserialsource.h"
#include "app/engine/seriallock.h"
#include "bridge/page/pg.h"
#include "bridge/dhandle.h"

struct FileSerialSource::Lock {
    explicit Lock(const QString &cfgFile) : lock(cfgFile) {}
    SerialLock lock;
};

FileSerialSource::FileSerialSource() = default;
FileSerialSource::~FileSerialSource() = default;

std::unique_ptr<SerialSource> SerialSource::make(const LineSettings &line)
{
    if (line.lineMode())
        return std::make_unique<LineSerialSource>(line);
    return std::make_unique<FileSerialSource>();
}

bool FileSerialSource::begin(const QString &cfgFile, QString *note)
{
    // Other processes on the same configuration file wait for this step as
    // the other workers of this one do: from the read of the serial to the
    // file's write-back.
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
