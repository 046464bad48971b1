// The preload step: copies the preload folder's tree onto the volume of the
// bridge's disk and checks every copy.
#include "app/engine/qfwupdatethread.h"

#include "common/log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace
{

// Files up to this size are compared by content as well as by size.
constexpr qint64 kHashCompareLimit = qint64{256} << 20;

QByteArray file_hash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return hash.result();
}

QByteArray local(const QString &text)
{
    return text.toLocal8Bit();
}

} // namespace

qint64 QFwUpdateThread::preload_hash_limit()
{
    return kHashCompareLimit;
}

int QFwUpdateThread::Write_preload_files()
{
    try {
        const QString source = m_data.options.preloadFolder;
        m_query.setDevice(m_current);
        FLASH_INF inf;
        m_query.Quiry_Device_Volume(inf);
        const QString root = QStringLiteral("%1/").arg(QString::fromStdString(inf.drive_letter));
        if (!QFileInfo(root).isDir())
            throw format_runtime_error("%s does not exists.", local(root).constData());

        const QDir sourceDir(source);
        QDirIterator it(
            source, QDir::AllEntries | QDir::Readable | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            const QFileInfo info = it.fileInfo();
            const QString target = root + sourceDir.relativeFilePath(entry);
            if (info.isDir()) {
                if (!QDir().mkpath(target))
                    throw format_runtime_error("Create %s failed.", local(target).constData());
            } else {
                const QString parent = QFileInfo(target).absolutePath();
                if (!QFileInfo(parent).isDir())
                    QDir().mkpath(parent);
                if (QFile::exists(target))
                    QFile::remove(target);
                if (!QFile::copy(entry, target))
                    throw format_runtime_error("Copy %s -> %s failed.", local(entry).constData(),
                                               local(target).constData());
                // A copy counts only when every byte arrived.
                const qint64 size = info.size();
                if (QFileInfo(target).size() != size ||
                    (size <= kHashCompareLimit && file_hash(entry) != file_hash(target)))
                    throw format_runtime_error("Verify %s -> %s failed.", local(entry).constData(),
                                               local(target).constData());
            }
            progress_add(1);
        }
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Write_preload_files", "Write preload files failed. %s",
               e.what());
        return -1;
    }
    return 0;
}
