// The preload step: copies the preload folder's tree onto the volume of the
// bridge's disk, flushes it, reads every file back from the device and
// unmounts the volume.
#include "app/engine/qfwupdatethread.h"

#include "app/engine/qformat_disk.h"
#include "common/log.h"
#include "platform/platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace
{

struct Entry {
    QString source;
    QString relative; // '/'-separated, below the source folder
    bool folder = false;
};

QByteArray local(const QString &text)
{
    return text.toLocal8Bit();
}

std::string std_of(const QString &text)
{
    return text.toStdString();
}

// The tree below `source`, every entry checked before anything is written:
// only folders and regular files are copied; a link (which could lead
// anywhere on the station) or a special file (a pipe would block the copy)
// refuses the whole step.
std::vector<Entry> list_tree(const QString &source)
{
    const QFileInfo top(source);
    if (!top.isDir())
        throw format_runtime_error("%s does not exists.", local(source).constData());
    const QDir sourceDir(source);
    std::vector<Entry> entries;
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            throw format_runtime_error("%s is a symbolic link; the preload folder may hold only files and "
                                       "folders.",
                                       local(path).constData());
        if (!info.isDir() && !info.isFile())
            throw format_runtime_error("%s is not a regular file; the preload folder may hold only files and "
                                       "folders.",
                                       local(path).constData());
        entries.push_back({path, sourceDir.relativeFilePath(path), info.isDir()});
    }
    // Parents before their contents, in a stable order.
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.relative < b.relative; });
    return entries;
}

// SHA-256 and length of a source file.
bool hash_source(const QString &path, QByteArray *hash, qint64 *length)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash h(QCryptographicHash::Sha256);
    *length = 0;
    char buffer[1 << 16];
    for (;;) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        h.addData(buffer, static_cast<int>(n));
        *length += n;
    }
    *hash = h.result();
    return true;
}

} // namespace

int QFwUpdateThread::Write_preload_files()
{
    std::unique_ptr<platform::PreloadVolume> volume;
    try {
        const std::vector<Entry> entries = list_tree(m_data.options.preloadFolder);

        // The disk must be this record's bridge's, confirmed by its IC UUID.
        if (!m_current)
            throw format_runtime_error("%s", "No device.");
        const std::string path = m_current->userData(Dlist::RoleDevicePath);
        platform::UsbDeviceIdentity usb;
        std::uint32_t icUuid = platform::kIcUuidNotRead;
        if (const std::string why = qFormat_Disk::gate(*m_current, path, &usb, &icUuid); !why.empty())
            throw format_runtime_error("Refused %s: %s.", path.c_str(), why.c_str());

        // Its volume, through the backend's own gate, while the USB device
        // that answered with that IC UUID is still the one behind the disk.
        platform::PreloadOpen opened = platform::backend().preloader().open(path, usb);
        if (!opened.volume) {
            if (opened.noVolume)
                throw format_runtime_error("%s does not exists.", "n/a/");
            throw format_runtime_error("Refused %s: %s.", path.c_str(), opened.reason.c_str());
        }
        volume = std::move(opened.volume);
        const QString root = QString::fromStdString(volume->root()) + QLatin1Char('/');
        MP_LOG(LogLevel::Debug, "QFwUpdateThread::Write_preload_files", "Preload %s -> %s",
               local(m_data.options.preloadFolder).constData(), local(root).constData());
        const auto still_there = [&] {
            if (const std::string why = volume->check(); !why.empty())
                throw format_runtime_error("The volume %s is no longer the disk's: %s.", local(root).constData(),
                                           why.c_str());
        };

        for (const Entry &e : entries) {
            still_there();
            const QString target = root + e.relative;
            if (e.folder) {
                if (const std::string why = volume->makeFolder(std_of(e.relative)); !why.empty())
                    throw format_runtime_error("Create %s failed. %s", local(target).constData(), why.c_str());
            } else if (const std::string why = volume->writeFile(std_of(e.relative), std_of(e.source));
                       !why.empty()) {
                throw format_runtime_error("Copy %s -> %s failed. %s", local(e.source).constData(),
                                           local(target).constData(), why.c_str());
            }
            progress_add(1);
        }

        // The folders' entries (deepest first, the root last), then the
        // whole file system.
        for (auto e = entries.rbegin(); e != entries.rend(); ++e)
            if (e->folder)
                if (const std::string why = volume->syncFolder(std_of(e->relative)); !why.empty())
                    throw format_runtime_error("Sync %s failed. %s", local(root + e->relative).constData(),
                                               why.c_str());
        for (const std::string &why : {volume->syncFolder(std::string()), volume->syncVolume()})
            if (!why.empty())
                throw format_runtime_error("Sync %s failed. %s", local(root).constData(), why.c_str());

        // Every file as the device holds it.
        for (const Entry &e : entries) {
            if (e.folder)
                continue;
            still_there();
            const QString target = root + e.relative;
            QByteArray want;
            qint64 wantLength = 0;
            QCryptographicHash got(QCryptographicHash::Sha256);
            qint64 gotLength = 0;
            const std::string why = volume->readBack(std_of(e.relative), [&](const char *data, std::size_t n) {
                got.addData(data, static_cast<int>(n));
                gotLength += static_cast<qint64>(n);
            });
            if (!hash_source(e.source, &want, &wantLength) || !why.empty() || gotLength != wantLength ||
                got.result() != want)
                throw format_runtime_error("Verify %s -> %s failed.%s%s", local(e.source).constData(),
                                           local(target).constData(), why.empty() ? "" : " ", why.c_str());
        }

        if (const std::string why = volume->release(); !why.empty())
            throw format_runtime_error("Unmount %s failed. %s", local(root).constData(), why.c_str());
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Write_preload_files", "Write preload files failed. %s",
               e.what());
        return -1;
    }
    return 0;
}
