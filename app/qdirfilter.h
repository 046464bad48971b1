// The file filter behind the seven file combo boxes: for each kind of input
// file a folder, its name filters and pattern, the remembered selection and
// the combo box. It lists the folder, keeps what fits the first selected
// device's controller model (and, for normal images, its flash capacity),
// fills the combo box, keeps the remembered file selected, and watches the
// folder and its files so that the list follows the disk.
//
// The flash capacity never comes from device I/O here: the window hands over
// each device's capacity from its information query (setFlashCapacity). A
// normal-image list for a device whose capacity has not arrived yet stays
// empty until it does, and is then filled as if it had been known at once.
#pragma once

#include "app/engine/filetype.h"
#include "bridge/icseries.h"
#include "qtbridge/disklist.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include <cstdint>

class QComboBox;
class QFileSystemWatcher;
class QWidget;

class QDirFilter : public QObject
{
    Q_OBJECT
public:
    struct WatchSet {
        QStringList files; // absolute file paths
        QString folder;    // the folder's absolute path
    };

    struct FileTypeEntry {
        QStringList nameFilters;
        QRegularExpression pattern;
        QDir folder;
        QFileInfoList entries;
        QFileInfo selected;
        QComboBox *comboBox = nullptr;
        QIcon icon;
        WatchSet watchedBefore;
        WatchSet watchedNow;
    };

    static constexpr std::uint32_t kUnknownCapacity = 0xFFFFFFFFu;

    explicit QDirFilter(QObject *parent = nullptr);
    ~QDirFilter() override;

    void setComboBox(FileType kind, QComboBox *box);
    // Remembers `info` when it exists on disk, with its folder.
    void setSelectedFile(FileType kind, const QFileInfo &info);
    // The path to store for the kind's current item: relative to the
    // working directory; empty with no current item.
    QString selectedFilePath(FileType kind);
    // The "..." dialog of a kind (a folder for Preload, else one file),
    // modal over `parent`.
    void chooseFolder(FileType kind, QWidget *parent = nullptr);

    // The flash capacity in bytes of a device, as its last information query
    // read it (kUnknownCapacity when the identification could not be read).
    // Refills the normal-image list when it waits for this device.
    void setFlashCapacity(const Dlist::DEVICE_INF *dev, std::uint32_t bytes);
    // Forgets every capacity (the device list is about to be replaced).
    void clearFlashCapacities();

    const FileTypeEntry &entry(FileType kind) const { return *m_entries.constFind(kind); }
    bool watching() const { return m_watching; }
    QStringList watchedPaths() const;

    // The configuration-file order for a model: the model's default file,
    // then its other files in reverse listing order, then files that do not
    // look like the family's; other models' files are dropped.
    static QFileInfoList order_cfg_files(const QFileInfoList &entries, const ICSeries &series);

signals:
    void filelist_ready(QComboBox *cbox, int selIdx);

public slots:
    void search_files(Dlist::DLIST_SEL dev, QVector<FileType> types);
    void on_fileWatcher_fileChanged(QString file);
    void on_fileWatcher_directoryChanged(QString dir);
    void on_fileWatcher_set_Enabled(bool enable);

private:
    void refresh(FileType kind);
    void watcher_event(const QString &path);
    WatchSet watch_set(const FileTypeEntry &e) const;
    QFileInfoList filtered(FileType kind, const QFileInfoList &entries, bool *waiting) const;
    ICSeries first_series() const;

    QFileSystemWatcher *m_watcher = nullptr;
    QMap<FileType, FileTypeEntry> m_entries;
    Dlist::DLIST_SEL m_devices;
    bool m_watching = true;
    QHash<const Dlist::DEVICE_INF *, std::uint32_t> m_capacity;
    bool m_flashListWaiting = false;
};

Q_DECLARE_METATYPE(FileType)
Q_DECLARE_METATYPE(QVector<FileType>)
