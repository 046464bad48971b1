/*
 * Keeps a ToolSettingsData record in step with an INI file. Two tables pair key indexes with
 * record members, and loading and saving both walk them, so a setting is added in one place for
 * both directions. One process-wide mutex serialises file access, while a second one in each
 * object guards only its record. Where both are needed, the file's mutex is taken first. The
 * methods ending in _locked expect the caller to hold the file's mutex already.
 */
#include "app/engine/qtoolsettings.h"

#include "common/log.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <mutex>

namespace
{

// Every load and save in the process takes turns.
std::mutex &settings_mutex()
{
    // Created on first use, which C++ makes safe between threads. It is not recursive, so code
    // holding it must not call load() or save().
    static std::mutex m;
    return m;
}

// The position of each name must equal its value in the Key enum. The spelling is what stands in
// existing files: with "TsVerion" changed, init() would take them for new and overwrite them with
// the defaults.
const char *const kKeyNames[16] = {
    "TsVerion", "UpdateSettings", "PGSettings",     "ViewSettings", "CSV",    "DeviceSel",
    "CfgSel",   "FwFlashBinSel",  "FwGoldenBinSel", "IsoSel",       "ImgSel", "PreloadSel",
    "LedSel",   "DiskPartition",  "DiskFormat",     "DiskVolLabel",
};

struct WordKey {
    int index;
    std::uint32_t ToolSettingsData::*member;
};
// Members of type std::uint32_t, read with toUInt().
const WordKey kWordKeys[] = {
    {QToolSettings::kTsVerion, &ToolSettingsData::TsVerion},
    {QToolSettings::kUpdateSettings, &ToolSettingsData::UpdateSettings},
    {QToolSettings::kPGSettings, &ToolSettingsData::PGSettings},
    {QToolSettings::kViewSettings, &ToolSettingsData::ViewSettings},
    {QToolSettings::kCSV, &ToolSettingsData::CSV},
};

struct TextKey {
    int index;
    QString ToolSettingsData::*member;
};
// kDeviceSel appears in neither table, which is what keeps it reserved.
const TextKey kTextKeys[] = {
    {QToolSettings::kCfgSel, &ToolSettingsData::cfgFile},
    {QToolSettings::kFwFlashBinSel, &ToolSettingsData::binFlashFile},
    {QToolSettings::kFwGoldenBinSel, &ToolSettingsData::goldenFile},
    {QToolSettings::kIsoSel, &ToolSettingsData::isoFile},
    {QToolSettings::kImgSel, &ToolSettingsData::imgFile},
    {QToolSettings::kPreloadSel, &ToolSettingsData::preloadFolder},
    {QToolSettings::kLedSel, &ToolSettingsData::ledFile},
    {QToolSettings::kDiskPartition, &ToolSettingsData::Partition_type},
    {QToolSettings::kDiskFormat, &ToolSettingsData::Format},
    {QToolSettings::kDiskVolLabel, &ToolSettingsData::Vol_Label},
};

} // namespace

QToolSettings::QToolSettings(QObject *parent)
    : QSettings(settingsFileName(QCoreApplication::applicationFilePath()), QSettings::IniFormat, parent)
{
    init();
}

QToolSettings::QToolSettings(const QString &fileName, QObject *parent)
    : QSettings(fileName, QSettings::IniFormat, parent)
{
    init();
}

QToolSettings::~QToolSettings() = default;

QString QToolSettings::settingsFileName(const QString &applicationFilePath)
{
    const QString fileName = QFileInfo(applicationFilePath).fileName();
    // For example, "/opt/tools/flash.v2.exe" gives "flash.ini".
    return fileName.section(QLatin1Char('.'), 0, 0) + QStringLiteral(".ini");
}

void QToolSettings::init()
{
    for (int i = 0; i < 16; ++i)
        m_keys[i] = kKeyNames[i];

    std::lock_guard<std::mutex> lock(settings_mutex());
    const QString version = QString::fromLatin1(m_keys.at(kTsVerion));
    // toUInt() also gives 0 for text that is no number, so an unreadable version resets the file
    // as well.
    if (!contains(version) || value(version).toUInt() == 0) {
        setRecord(ToolSettingsData::defaults());
        save_locked();
        MP_LOG(LogLevel::Debug, "QToolSettings::QToolSettings", "New settings file %s.",
               qUtf8Printable(fileName()));
    }
}

void QToolSettings::load()
{
    std::lock_guard<std::mutex> lock(settings_mutex());
    load_locked();
}

void QToolSettings::save()
{
    std::lock_guard<std::mutex> lock(settings_mutex());
    save_locked();
}

void QToolSettings::save_window_state(const ToolSettingsData &window)
{
    std::lock_guard<std::mutex> lock(settings_mutex());
    // Reading first keeps changes made to the file since the last load; the lock is held until the
    // save, so no other settings object of this process can write in between.
    load_locked();
    setRecord(ToolSettingsData::merged(record(), window));
    save_locked();
}

ToolSettingsData QToolSettings::record() const
{
    // The record's own lock, not the file's: reading it never waits for
    // another object's save.
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return m_record;
}

void QToolSettings::setRecord(const ToolSettingsData &data)
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_record = data;
}

void QToolSettings::load_locked()
{
    // Pick up what another settings object or a hand edit left in the file.
    sync();
    // Starts from the present record, so members without a key in the tables keep their values.
    ToolSettingsData read = record();
    for (const WordKey &k : kWordKeys)
        read.*k.member = value(QString::fromLatin1(m_keys.at(k.index))).toUInt();
    for (const TextKey &k : kTextKeys)
        read.*k.member = value(QString::fromLatin1(m_keys.at(k.index))).toString();
    // Stored in one go, so a concurrent record() gets the old or the new settings, never a
    // mixture.
    setRecord(read);
}

void QToolSettings::save_locked()
{
    // Works on a copy, so a setRecord() during the loops cannot mix two records in the file.
    const ToolSettingsData saved = record();
    for (const WordKey &k : kWordKeys)
        setValue(QString::fromLatin1(m_keys.at(k.index)), static_cast<uint>(saved.*k.member));
    for (const TextKey &k : kTextKeys)
        setValue(QString::fromLatin1(m_keys.at(k.index)), saved.*k.member);
    sync();
}
