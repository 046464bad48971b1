// The station's results on their way up to the line's database.
//
// Every row of the station store starts unsent (sent_at NULL). Sending takes
// the unsent rows oldest first (by station row id), inserts them into the
// line's results table in one transaction per batch, and marks them sent in
// the station store only after the line's commit. A row the line already
// has (its record_uuid) is skipped there, so a row whose line commit
// succeeded but whose local mark was lost (a station killed in between) is
// sent again and kept once: a result is never lost and never counted twice.
#pragma once

#include <QString>

class LineConnection;
class StationStore;

struct LineSendOutcome {
    int sent = 0;      // rows marked sent by this call
    int remaining = 0; // rows still unsent afterwards (-1: unknown)
};

// Sends every unsent row of `store` (open) over `line`. False, with the
// reason in *error, when the line cannot be reached or refuses a row: what
// went up before stays sent, the rest stays unsent for the next call, and
// the line's connection is closed so that the next call opens it afresh.
bool send_unsent_results(StationStore &store, LineConnection &line, LineSendOutcome *outcome, QString *error);

#include <vector>

struct LineStationCount {
    QString station;
    qint64 total = 0;
    qint64 passed = 0;
};

// The line's results counted by station, by station name. False, with the
// reason in *error, when the line cannot be reached or read.
bool line_counts_by_station(LineConnection &line, std::vector<LineStationCount> *counts, QString *error);
