// Where a station keeps its results store and the name it records under;
// the one place the front ends attach the store to the update controller.
#pragma once

#include <QString>

class QFwUpdate;

// The store's file in the working directory.
QString results_store_path(const QString &workDir);

// The station's name: "Station" in the group "Line" of the tool settings
// file, the host name when absent or empty.
QString station_name(const QString &toolSettingsFile);

// Makes the controller keep every device result in the working directory's
// store under the station's name, and, on a line, send each one up to the
// line's database. `waitOnLineAtEnd`: see QFwUpdate::setResultsStore.
void attach_results_store(QFwUpdate &controller, const QString &workDir, const QString &toolSettingsFile,
                          bool waitOnLineAtEnd = true);
