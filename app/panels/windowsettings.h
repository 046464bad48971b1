// The tool settings on the window's side: applying the stored record to the
// window's actions, file selection and disk values at start-up, and taking
// the window's state back into the file at an update start and at shut-down.
//
// The window's actions are found by their object names among the window's
// children ("actionStep_PG", "actionView_iso", ...); the file selection is
// reached through two functions, so this works with any file filter.
#pragma once

#include "app/engine/filetype.h"
#include "app/engine/toolsettingsdata.h"

#include <QFileInfo>
#include <QString>

#include <functional>

class QObject;
class QConfSettings;
class QToolSettings;

namespace windowsettings
{

struct FileSelection {
    // Hands a remembered file to the filter (which ignores one that does
    // not exist).
    std::function<void(FileType, const QFileInfo &)> setSelectedFile;
    // The selected file of a kind; empty when there is none.
    std::function<QString(FileType)> selectedFilePath;
};

// Start-up: loads the file, sets the checked states of the mode, step, page
// and CSV actions, emits the View actions' toggled signals (cfg, fwflash,
// fwgolden, iso, img, preload, ledbin), hands the remembered files to the
// filter and the disk values to the panel.
void apply(QToolSettings &settings, QObject *window, const FileSelection &files, QConfSettings *panel);

// The window's state as a record: the listed bits from the actions' checked
// states, the selected files, the panel's disk values.
ToolSettingsData window_state(QObject *window, const FileSelection &files, const QConfSettings *panel);

// Stores the window's state: load, overwrite what the window owns, save.
void save(QToolSettings &settings, QObject *window, const FileSelection &files, const QConfSettings *panel);

} // namespace windowsettings
