// The line database's schema, kept as numbered migrations. The table
// mptool_schema holds one row per version applied.
//
//   1  serial_pool (a product's serial numbers: the text they start from and
//      the index of the next one) and serial_number (one row per serial
//      handed out, with its state: reserved, written, passed, failed,
//      released, void).
//   2  results (every device result of every station, as its station store
//      keeps it; record_uuid is the row's id from the station, so that a
//      row sent twice is kept once; images a JSON array of role, path and
//      sha256).
//
// The line's owner applies them (`mptool-cli line init`); a station only
// checks that the database has the version it was built for, as the
// station's role has no right to change the schema.
#pragma once

#include <QSqlDatabase>
#include <QString>

// The version this build reads and writes.
int line_schema_version();

// Applies every migration after the database's version, in one transaction
// (concurrent callers take turns). *from and *to: the version before and
// after. False, with the reason in *error, when a step fails (nothing is
// changed then) or the database is newer than this build.
bool migrate_line_schema(QSqlDatabase db, int *from, int *to, QString *error);

// True when the database holds exactly this build's version; otherwise a
// sentence for the operator in *error (no schema, older, newer).
bool check_line_schema(QSqlDatabase db, QString *error);
