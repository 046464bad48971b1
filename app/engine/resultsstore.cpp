/*
 * Works out where a station's results are kept and under what name, and hands both to the update
 * controller. The settings file is read again on each call.
 */
#include "app/engine/resultsstore.h"

#include "app/engine/qfwupdate.h"
#include "store/linesettings.h"
#include "store/stationstore.h"

#include <QDir>

QString results_store_path(const QString &workDir)
{
    return QDir(workDir).absoluteFilePath(StationStore::defaultFileName());
}

QString station_name(const QString &toolSettingsFile)
{
    return LineSettings::load(toolSettingsFile).station;
}

void attach_results_store(QFwUpdate &controller, const QString &workDir, const QString &toolSettingsFile,
                          bool waitOnLineAtEnd)
{
    const LineSettings line = LineSettings::load(toolSettingsFile);
    // Outside line mode the service is passed empty, whatever the settings hold for it.
    controller.setResultsStore(results_store_path(workDir), line.station,
                               line.lineMode() ? line.service : QString(), waitOnLineAtEnd);
}
