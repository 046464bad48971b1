// The tool settings file: the operator's choices kept from one start of the
// program to the next, in an INI file of the working directory. Both front
// ends read it; the window also writes its state back into it.
#pragma once

#include "app/engine/toolsettingsdata.h"

#include <QSettings>
#include <QString>

#include <map>
#include <mutex>

class QToolSettings : public QSettings
{
public:
    // Key table indexes.
    enum Key : int {
        kTsVerion = 0,
        kUpdateSettings = 1,
        kPGSettings = 2,
        kViewSettings = 3,
        kCSV = 4,
        kDeviceSel = 5, // reserved: never read or written
        kCfgSel = 6,
        kFwFlashBinSel = 7,
        kFwGoldenBinSel = 8,
        kIsoSel = 9,
        kImgSel = 10,
        kPreloadSel = 11,
        kLedSel = 12,
        kDiskPartition = 13,
        kDiskFormat = 14,
        kDiskVolLabel = 15,
    };

    // The file of the running program (settingsFileName of its path). A new
    // file, or one whose "TsVerion" is missing or 0, is written with the
    // defaults at once; otherwise the record stays clear until load().
    explicit QToolSettings(QObject *parent = nullptr);
    // The same on a file of the caller's choice.
    explicit QToolSettings(const QString &fileName, QObject *parent = nullptr);
    ~QToolSettings() override;

    QToolSettings(const QToolSettings &) = delete;
    QToolSettings &operator=(const QToolSettings &) = delete;

    // The program's file name up to its first dot, then ".ini"; a relative
    // name, so the file lies in the working directory.
    static QString settingsFileName(const QString &applicationFilePath);

    // Reads the file into the record: the words with toUInt, the texts with
    // toString; a missing key reads as 0 or an empty text.
    void load();
    // Writes the record into the file (every key but the reserved one) and
    // flushes it to disk.
    void save();
    // Stores the window's state as one step under the settings lock: reads
    // the file, takes over the bits and texts the window owns
    // (ToolSettingsData::merged), writes the file.
    void save_window_state(const ToolSettingsData &window);

    ToolSettingsData record() const;
    void setRecord(const ToolSettingsData &data);

    const std::map<int, const char *> &keyTable() const { return m_keys; }

private:
    void init();
    void load_locked();
    void save_locked();

    std::map<int, const char *> m_keys;
    mutable std::mutex m_recordMutex;
    ToolSettingsData m_record;
};
