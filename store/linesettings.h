// Whether this station works on a line, and as whom: the group "Line" of the
// tool settings file.
//
//   [Line]
//   Station=bench-3     ; the station's name on the line (default: host name)
//   Service=line        ; the libpq service of the line's database
//
// An empty or missing "Service" is a station on its own (serials from the
// configuration file). The service names an entry of pg_service.conf in
// libpq's usual places (PGSERVICEFILE, ~/.pg_service.conf, the system file);
// its password lives in ~/.pgpass (or PGPASSFILE), never in the tool's files.
#pragma once

#include <QString>

class QSettings;

struct LineSettings {
    QString station;
    QString service;

    bool lineMode() const { return !service.trimmed().isEmpty(); }

    // Reads the group "Line" of `settings`; the station defaults to the host
    // name.
    static LineSettings load(QSettings &settings);
    // The same from an INI file.
    static LineSettings load(const QString &iniFile);
};
