// The results store: one SQLite file (mptool-results.sqlite in the working
// directory), its layout version in the database header (PRAGMA
// user_version). A store is brought to the newest layout when it is opened,
// one version after the other, in one transaction; a store of a newer
// layout than this build knows is refused and left as it is.
//
// Layout (version 2):
//
//   results: one row per device per update run
//     id               INTEGER PRIMARY KEY AUTOINCREMENT; the order rows were written in
//     run_id           TEXT NOT NULL     one id for every device of a run (a UUID)
//     station          TEXT NOT NULL     the station's name
//     backend          TEXT NOT NULL     "linux", "sim"
//     started_at       TEXT              UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
//     ended_at         TEXT NOT NULL     UTC, same form
//     ic_uuid          TEXT              8 upper-case hex digits; NULL: the bridge has none
//     track_id         TEXT              8 upper-case hex digits; NULL: none
//     usb_port         TEXT              the port the device was found on, e.g. "1-3.2"
//     label            TEXT              the device's label in the search
//     product          TEXT              product name of the configuration file
//     serial           TEXT              serial number the page step wrote; NULL: none
//     firmware_before  TEXT              "major.minor.patch" before the steps; NULL: unread
//     firmware_after   TEXT              "major.minor.patch" after the steps; NULL: unread
//     steps_selected   TEXT NOT NULL     step names joined by ",", in sequence order
//     steps_done       TEXT NOT NULL     the same for the steps that finished
//     outcome          TEXT NOT NULL     "PASS" or "FAIL"
//     failure          TEXT NOT NULL     the failure text; "" on a pass
//     csv_file         TEXT              the CSV file written; NULL: none
//     record_uuid      TEXT UNIQUE       (v2) the row's id on the line database, so
//                                        that a row sent twice is kept once there
//     sent_at          TEXT              (v2) UTC time the line database took the row;
//                                        NULL: not yet sent (every new row)
//
//   result_images: the images a row's run used
//     result_id        INTEGER NOT NULL REFERENCES results(id)
//     position         INTEGER NOT NULL  order within the row
//     role             TEXT NOT NULL     "golden", "normal", "led", "iso", "disk_image"
//     path             TEXT NOT NULL     absolute
//     sha256           TEXT              lower-case hex of the content when the run began;
//                                        NULL: the file could not be read
//     PRIMARY KEY (result_id, position)
//
// Versions:
//   1  results (without record_uuid and sent_at) and result_images
//   2  the line's upload state: record_uuid (filled for older rows) and
//      sent_at, with an index of the rows still to send
#include "store/storeschema.h"

namespace storeschema
{

int latestVersion()
{
    return 2;
}

QStringList migration(int version)
{
    switch (version) {
    case 1:
        return {
            QStringLiteral("CREATE TABLE results ("
                           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " run_id TEXT NOT NULL,"
                           " station TEXT NOT NULL,"
                           " backend TEXT NOT NULL,"
                           " started_at TEXT,"
                           " ended_at TEXT NOT NULL,"
                           " ic_uuid TEXT,"
                           " track_id TEXT,"
                           " usb_port TEXT,"
                           " label TEXT,"
                           " product TEXT,"
                           " serial TEXT,"
                           " firmware_before TEXT,"
                           " firmware_after TEXT,"
                           " steps_selected TEXT NOT NULL,"
                           " steps_done TEXT NOT NULL,"
                           " outcome TEXT NOT NULL CHECK (outcome IN ('PASS', 'FAIL')),"
                           " failure TEXT NOT NULL,"
                           " csv_file TEXT)"),
            QStringLiteral("CREATE TABLE result_images ("
                           " result_id INTEGER NOT NULL REFERENCES results(id) ON DELETE CASCADE,"
                           " position INTEGER NOT NULL,"
                           " role TEXT NOT NULL,"
                           " path TEXT NOT NULL,"
                           " sha256 TEXT,"
                           " PRIMARY KEY (result_id, position))"),
            QStringLiteral("CREATE INDEX results_by_serial ON results(serial)"),
            QStringLiteral("CREATE INDEX results_by_ic_uuid ON results(ic_uuid)"),
            QStringLiteral("CREATE INDEX results_by_ended ON results(ended_at)"),
        };
    case 2:
        return {
            QStringLiteral("ALTER TABLE results ADD COLUMN record_uuid TEXT"),
            QStringLiteral("UPDATE results SET record_uuid = lower(hex(randomblob(16))) WHERE record_uuid IS NULL"),
            QStringLiteral("CREATE UNIQUE INDEX results_by_record_uuid ON results(record_uuid)"),
            QStringLiteral("ALTER TABLE results ADD COLUMN sent_at TEXT"),
            QStringLiteral("CREATE INDEX results_unsent ON results(id) WHERE sent_at IS NULL"),
        };
    default:
        return {};
    }
}

} // namespace storeschema
