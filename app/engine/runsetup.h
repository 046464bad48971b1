// Composing an update run without the window: the configuration summary
// read from the configuration file as the parameter panel reads it, the run
// data built from the tool settings record, and the check of the selected
// files. The headless front end uses these; they take nothing from widgets.
#pragma once

#include "app/engine/qconfdata.h"
#include "app/engine/qfwupdatedata.h"
#include "app/engine/toolsettingsdata.h"

#include <QString>

class ICSeries;

// Reads `cfgFile` into `conf` as the parameter panel loads it: the firmware
// version of `binFlashFile` (0.0.0 when empty or unreadable) sets the page
// layout; the nine texts, the CD-ROM configuration and the parameter page
// are filled from the file. False when the file cannot be read (`conf` keeps
// its texts; its page is the one that failed to load). An empty `cfgFile` is
// no selection, not a failure: `conf` is emptied (no texts, no page) and the
// result is true, with nothing logged.
bool load_conf_data(const QString &cfgFile, const QString &binFlashFile, QConfData *conf);

// The run data of one update: the options block is the settings record
// copied whole, the configuration summary is `conf`, the run state is clear.
QFwUpdateData compose_run_data(const ToolSettingsData &settings, const QConfData &conf);

// The settings record with every selected path that does not name an
// existing file (a folder for the preload kind) emptied, as the window's
// file rows hold only files that exist. Relative paths are taken from the
// working directory.
ToolSettingsData existing_files_only(const ToolSettingsData &settings);

// The window's parameter check of the selected steps, in its order, on a
// record whose paths exist (existing_files_only): the message of the first
// missing input, or an empty text when the run may start. The golden image
// and the configuration file are not required.
QString missing_run_input(const ToolSettingsData &settings);

// The firmware images of the selected steps that are not made for a bridge
// of `series` (the normal image as a normal one, the golden image as a golden
// one, as the window's file rows filter them): the message for the first, or
// an empty text when they fit. Relative paths are taken from the working
// directory.
QString image_mismatch(const ToolSettingsData &settings, const ICSeries &series);

// Stores `serial` as the serial number of the configuration file `cfgFile`
// (bar-code mode: the serial the operator scanned, written as the window's
// parameter panel writes it), holding the file's serial lock (SerialLock)
// while it reads and writes. False, with the reason in *error, when the lock
// is held elsewhere, or the file cannot be read, take the serial or be
// written.
bool store_serial(const QString &cfgFile, const QString &binFlashFile, const QString &serial, QString *error);
