/*
 * Keeps, for each kind of file, a folder, its filtered listing, the operator's selection and a
 * combo box that shows the list. search_files is the main entry: it stores the devices, rebuilds
 * the requested lists through refresh and moves the file watcher to the new paths. refresh runs
 * the listing through filtered, which judges files by the first device's chip series, fills the
 * box and emits filelist_ready with the row to select. Later watcher events, and a flash capacity
 * that arrives after the search, lead back into refresh.
 */
#include "app/qdirfilter.h"

#include "bridge/fwimage.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemWatcher>

namespace
{

// nameFilters select files when a folder is listed; pattern is matched against a changed path in
// watcher_event. The folder is just the starting place, replaced once a file is selected
// elsewhere.
struct KindTable {
    FileType kind;
    QStringList nameFilters;
    const char *pattern;
    const char *folder;
    const char *icon;
};

const KindTable kKinds[] = {
    {FileType::Cfg,
     {"*.cfg"},
     R"((?:(?!\.cfg)(?:.))*\.cfg)",
     "configure",
     "://icon_src/configure_file32.png"},
    {FileType::FwFlashBin, {"*.bin"}, R"((?:(?!\.bin)(?:.))*\.bin)", ".", "://icon_src/binary_file32.png"},
    {FileType::FwGoldenBin,
     {"*.bin"},
     R"((?:(?!\.bin)(?:.))*\.bin)",
     "gdfw",
     "://icon_src/GDbinary_file32.png"},
    {FileType::Iso, {"*.iso"}, R"((?:(?!\.iso)(?:.))*\.iso)", ".", "://icon_src/iso_file32.png"},
    {FileType::Img,
     {"*.img", "*.dmg"},
     R"((?:(?!\.[id]mg)(?:.))*\.[id]mg)",
     ".",
     "://icon_src/iso_file32.png"},
    {FileType::Preload, {}, "", ".", "://icon_src/preload_file32.png"},
    {FileType::Led, {"*.bin"}, R"((?:(?!\.bin)(?:.))*\.bin)", "led", ":/icon_src/led_file32.png"},
};

const QRegularExpression &family_pattern()
{
    static const QRegularExpression re(".*(NXB|3360).*");
    return re;
}

} // namespace

QDirFilter::QDirFilter(QObject *parent) : QObject(parent), m_watcher(new QFileSystemWatcher)
{
    // Registered by name so that these types can travel as arguments of queued signals and slots.
    qRegisterMetaType<FileType>("FileType");
    qRegisterMetaType<QVector<FileType>>("QVector<FileType>");
    qRegisterMetaType<QComboBox *>("QComboBox*");
    for (const KindTable &k : kKinds) {
        FileTypeEntry e;
        e.nameFilters = k.nameFilters;
        e.pattern = QRegularExpression(QString::fromLatin1(k.pattern));
        e.folder = QDir(QString::fromLatin1(k.folder));
        e.icon = QIcon(QString::fromLatin1(k.icon));
        m_entries.insert(k.kind, e);
    }
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &QDirFilter::on_fileWatcher_fileChanged);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this,
            &QDirFilter::on_fileWatcher_directoryChanged);
}

QDirFilter::~QDirFilter()
{
    // The watcher was created without a parent, so nothing else deletes it.
    delete m_watcher;
}

void QDirFilter::setComboBox(FileType kind, QComboBox *box)
{
    m_entries[kind].comboBox = box;
}

void QDirFilter::setSelectedFile(FileType kind, const QFileInfo &info)
{
    if (!QFileInfo::exists(info.filePath()))
        return;
    FileTypeEntry &e = m_entries[kind];
    e.selected = info;
    // For a preload folder this is its parent, so the listing shows the folder among its siblings.
    e.folder = QDir(info.absolutePath());
}

// Reads the box first and, when it has an entry, also remembers that entry as the selection.
// Returns a path relative to the working directory: with /opt/tool as working directory,
// /opt/tool/led/a.bin becomes "led/a.bin".
QString QDirFilter::selectedFilePath(FileType kind)
{
    FileTypeEntry &e = m_entries[kind];
    QFileInfo info;
    if (e.comboBox && e.comboBox->currentIndex() >= 0)
        info = e.comboBox->currentData(Qt::UserRole).value<QFileInfo>();
    // The normal-image list still waits for the device's flash capacity:
    // its empty box says nothing about the operator's choice, which stays
    // the remembered one.
    if (info.filePath().isEmpty() && kind == FileType::FwFlashBin && m_flashListWaiting)
        info = e.selected;
    if (info.filePath().isEmpty())
        return {};
    e.selected = info;
    // A folder's own path, not its parent's: the preload folder is stored
    // as the folder that is copied.
    if (info.isRelative())
        return QDir::cleanPath(info.filePath());
    return QDir(QDir::currentPath()).relativeFilePath(info.absoluteFilePath());
}

// Records the selection and its folder but leaves the combo box alone; the list follows at the
// next refresh. Cancelling changes nothing.
void QDirFilter::chooseFolder(FileType kind, QWidget *parent)
{
    FileTypeEntry &e = m_entries[kind];
    QFileDialog dialog(parent);
    dialog.setWindowTitle(tr("Open Directory"));
    dialog.setViewMode(QFileDialog::Detail);
    if (kind == FileType::Preload) {
        dialog.setFileMode(QFileDialog::Directory);
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setOption(QFileDialog::ShowDirsOnly, false);
        dialog.setNameFilters(e.nameFilters);
    }
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = dialog.selectedFiles();
    if (!chosen.isEmpty())
        e.selected = QFileInfo(chosen.first());
    e.folder = dialog.directory();
}

// Capacities are keyed by device pointer. The image list is rebuilt only if it was waiting for a
// capacity and this device is the first one, whose capacity is the one filtered looks up.
void QDirFilter::setFlashCapacity(const Dlist::DEVICE_INF *dev, std::uint32_t bytes)
{
    m_capacity.insert(dev, bytes);
    if (m_flashListWaiting && !m_devices.empty() && m_devices.front() == dev)
        refresh(FileType::FwFlashBin);
}

void QDirFilter::clearFlashCapacities()
{
    m_capacity.clear();
}

QStringList QDirFilter::watchedPaths() const
{
    return m_watcher->directories() + m_watcher->files();
}

void QDirFilter::search_files(Dlist::DLIST_SEL dev, QVector<FileType> types)
{
    // Stored before the loop because refresh filters by the first of these devices.
    m_devices = std::move(dev);
    for (FileType kind : types) {
        FileTypeEntry &e = m_entries[kind];
        e.watchedBefore = watch_set(e);
        refresh(kind);
        e.watchedNow = watch_set(e);
        QStringList old;
        if (!e.watchedBefore.folder.isEmpty())
            old << e.watchedBefore.folder;
        old << e.watchedBefore.files;
        // Old paths are removed before new ones are added, so a path in both sets ends up watched;
        // the other order would drop it.
        if (!old.isEmpty())
            m_watcher->removePaths(old);
        QStringList now;
        // A folder that does not exist cannot be watched, so it is left out.
        if (QFileInfo::exists(e.watchedNow.folder))
            now << e.watchedNow.folder;
        now << e.watchedNow.files;
        if (!now.isEmpty())
            m_watcher->addPaths(now);
    }
}

QDirFilter::WatchSet QDirFilter::watch_set(const FileTypeEntry &e) const
{
    WatchSet w;
    w.folder = e.folder.absolutePath();
    for (const QFileInfo &f : e.entries)
        w.files << f.absoluteFilePath();
    return w;
}

// The first device stands for the whole selection. Without one, a default-constructed ICSeries is
// returned.
ICSeries QDirFilter::first_series() const
{
    ICSeries series;
    if (!m_devices.empty() && m_devices.front())
        m_devices.front()->userData(Dlist::RoleIcSeries, series);
    return series;
}

// Sorts configuration files by how well they fit the chip. Names outside the family pattern are
// kept at the end, family names that miss the series' own pattern are dropped, matching ones go to
// the front, and the default file goes first of all. With 3360a.cfg as default and a pattern
// matching both 3360 files, 3360a.cfg, 3360b.cfg, other.cfg keep that order. Because each match is
// prepended, several non-default matches come out in reverse.
QFileInfoList QDirFilter::order_cfg_files(const QFileInfoList &entries, const ICSeries &series)
{
    std::string pattern, def;
    series.cfg_rule(pattern, def);
    const QRegularExpression model(QString::fromStdString(pattern));
    const QString defaultFile = QString::fromStdString(def);
    QFileInfoList result;
    QFileInfo remembered;
    bool haveDefault = false;
    for (const QFileInfo &f : entries) {
        const QString name = f.fileName();
        if (!name.contains(family_pattern())) {
            result.append(f);
        } else if (!name.contains(model)) {
            continue;
        } else if (name == defaultFile) {
            remembered = f;
            haveDefault = true;
        } else {
            result.prepend(f);
        }
    }
    if (haveDefault)
        result.prepend(remembered);
    return result;
}

// Sets *waiting only when a device is present but its flash capacity is not yet known; the empty
// list then means "not decided yet" rather than "no file fits".
QFileInfoList QDirFilter::filtered(FileType kind, const QFileInfoList &entries, bool *waiting) const
{
    *waiting = false;
    const ICSeries series = first_series();
    switch (kind) {
    case FileType::Cfg:
        return order_cfg_files(entries, series);
    case FileType::FwFlashBin:
    case FileType::FwGoldenBin: {
        std::uint32_t capacity = kUnknownCapacity;
        if (kind == FileType::FwFlashBin && !m_devices.empty()) {
            auto it = m_capacity.constFind(m_devices.front());
            if (it == m_capacity.constEnd()) {
                *waiting = true;
                return {};
            }
            capacity = *it;
        }
        QFileInfoList kept;
        for (const QFileInfo &f : entries) {
            const std::string path = f.filePath().toStdString();
            if (!fwimage::check_bin_series(path, series, kind == FileType::FwGoldenBin))
                continue;
            // The image must end within the flash: for a capacity of 0x80000, an end of 0x80000 is
            // kept and 0x80001 is dropped. Golden images are not held to this limit.
            if (kind == FileType::FwFlashBin &&
                static_cast<std::uint32_t>(fwimage::get_bin_flash_end(path)) > capacity)
                continue;
            kept.append(f);
        }
        return kept;
    }
    case FileType::Led: {
        QFileInfoList kept;
        for (const QFileInfo &f : entries)
            if (fwimage::is_led_bin(f.filePath().toStdString()))
                kept.append(f);
        return kept;
    }
    default:
        return entries;
    }
}

void QDirFilter::refresh(FileType kind)
{
    FileTypeEntry &e = m_entries[kind];
    // When the remembered file is gone or was never set, the box's current entry takes its place.
    // This must happen before the box is cleared below, which would lose it.
    if (!QFileInfo::exists(e.selected.filePath()) && e.comboBox && e.comboBox->count() > 0) {
        const QFileInfo current = e.comboBox->currentData(Qt::UserRole).value<QFileInfo>();
        if (!current.filePath().isEmpty()) {
            e.selected = current;
            e.folder = QDir(current.absolutePath());
        }
    }
    if (kind == FileType::Preload)
        e.folder.setFilter(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    else
        e.folder.setFilter(QDir::Files | QDir::NoSymLinks);
    // QDir can cache its listing, so it is told to read the disk again.
    e.folder.refresh();
    bool waiting = false;
    e.entries = filtered(kind, e.folder.entryInfoList(e.nameFilters), &waiting);
    if (kind == FileType::FwFlashBin)
        m_flashListWaiting = waiting;
    // Without a box the listing and the waiting flag are still up to date, but no signal is sent.
    if (!e.comboBox)
        return;
    e.comboBox->clear();
    for (const QFileInfo &f : e.entries)
        e.comboBox->addItem(e.icon, f.fileName(), QVariant::fromValue(f));
    // Row 0 is the fallback when the selection is not in the list, and it is sent for an empty box
    // too, so a receiver must allow for an index without an entry.
    int index = 0;
    for (int i = 0; i < e.comboBox->count(); ++i)
        if (e.comboBox->itemData(i, Qt::UserRole).value<QFileInfo>() == e.selected)
            index = i;
    emit filelist_ready(e.comboBox, index);
}

void QDirFilter::on_fileWatcher_fileChanged(QString file)
{
    watcher_event(file);
}

void QDirFilter::on_fileWatcher_directoryChanged(QString dir)
{
    watcher_event(dir);
}

void QDirFilter::on_fileWatcher_set_Enabled(bool enable)
{
    // Only the flag changes; the watcher keeps its paths, so watching can resume without a new
    // search.
    m_watching = enable;
}

void QDirFilter::watcher_event(const QString &path)
{
    // Events that arrive while watching is off are dropped, not queued for later.
    if (!m_watching)
        return;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // Matches the folder itself or a path that fits the kind's pattern. The first hit ends the
        // loop, so one event rebuilds at most one list.
        if (it->watchedNow.folder == path || path.contains(it->pattern)) {
            refresh(it.key());
            return;
        }
    }
}

#include "moc_qdirfilter.cpp"
