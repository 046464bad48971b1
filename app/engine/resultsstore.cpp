#include "app/engine/resultsstore.h"

#include "app/engine/qfwupdate.h"
#include "store/stationstore.h"

#include <QDir>
#include <QSettings>
#include <QSysInfo>

QString results_store_path(const QString &workDir)
{
    return QDir(workDir).absoluteFilePath(StationStore::defaultFileName());
}

QString station_name(const QString &toolSettingsFile)
{
    // The station's line settings are read here for now; when the line's
    // settings loader (LineSettings) is in, the name comes from it.
    const QSettings settings(toolSettingsFile, QSettings::IniFormat);
    const QString name = settings.value(QStringLiteral("Line/Station")).toString().trimmed();
    return name.isEmpty() ? QSysInfo::machineHostName() : name;
}

void attach_results_store(QFwUpdate &controller, const QString &workDir, const QString &toolSettingsFile)
{
    controller.setResultsStore(results_store_path(workDir), station_name(toolSettingsFile));
}
