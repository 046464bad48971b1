/*
 * Cuts the executable's name at its first dot: "mptool-1.2.exe" gives "mptool-1.ini".
 */
#include "app/programname.h"

#include <QFileInfo>

QString tool_settings_file_name(const QString &applicationFilePath)
{
    const QString fileName = QFileInfo(applicationFilePath).fileName();
    return fileName.section(QLatin1Char('.'), 0, 0) + QStringLiteral(".ini");
}
