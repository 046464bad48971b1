/*
 * Reads the station name and the service from the settings group, trims both and gives only the
 * station a default.
 */
#include "store/linesettings.h"

#include <QSettings>
#include <QSysInfo>

LineSettings LineSettings::load(QSettings &settings)
{
    LineSettings line;
    settings.beginGroup(QStringLiteral("Line"));
    line.station = settings.value(QStringLiteral("Station")).toString().trimmed();
    line.service = settings.value(QStringLiteral("Service")).toString().trimmed();
    settings.endGroup();
    // Tested after trimming, so a Station of blanks also becomes the host name.
    if (line.station.isEmpty())
        line.station = QSysInfo::machineHostName();
    return line;
}

LineSettings LineSettings::load(const QString &iniFile)
{
    QSettings settings(iniFile, QSettings::IniFormat);
    return load(settings);
}
