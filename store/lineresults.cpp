/*
 * Moves the station store's unsent results to the line in batches, and counts the line's results
 * by station. Sending alternates between the two databases: a batch is read from the store,
 * committed on the line, marked in the store, and then the next batch is read. The marks are what
 * move the queue forward, as each read starts again from the oldest unsent row.
 */
#include "store/lineresults.h"

#include "store/lineconnection.h"
#include "store/lineschema.h"
#include "store/stationstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <vector>

namespace
{

// Rows per line transaction: a long queue goes up in steps, each kept once
// it is committed.
const int kBatch = 100;

// An invalid time becomes a typed null, stored as SQL NULL; a valid one is converted to UTC first.
QVariant time_or_null(const QDateTime &t)
{
    return t.isValid() ? QVariant(t.toUTC()) : QVariant(QVariant::DateTime);
}

QString images_json(const QList<ImageUse> &images)
{
    QJsonArray a;
    for (const ImageUse &image : images) {
        QJsonObject o;
        o[QStringLiteral("role")] = image.role;
        o[QStringLiteral("path")] = image.path;
        // A missing hash is written as JSON null, so the key is present in every entry. An image
        // with role "boot", path "a.bin" and no hash gives
        // [{"path":"a.bin","role":"boot","sha256":null}].
        o[QStringLiteral("sha256")] = image.sha256.isEmpty() ? QJsonValue() : QJsonValue(image.sha256);
        a.append(o);
    }
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// Inserts the rows in one transaction; true once the line committed them.
bool insert_batch(QSqlDatabase db, const std::vector<StoredResult> &rows, QString *error)
{
    if (!db.transaction()) {
        *error = db.lastError().text().trimmed();
        return false;
    }
    QSqlQuery q(db);
    if (!q.prepare(
            QStringLiteral("INSERT INTO results (record_uuid, station_row, images, %1) VALUES (?, ?, ?, %2) "
                           "ON CONFLICT (record_uuid) DO NOTHING")
                .arg(QLatin1String(kRecordColumns), record_placeholders()))) {
        *error = q.lastError().text().trimmed();
        db.rollback();
        return false;
    }
    for (const StoredResult &s : rows) {
        // Values bind by position: these three come first, then the record's values, which must
        // follow the order of kRecordColumns.
        q.addBindValue(s.recordUuid);
        q.addBindValue(s.id);
        q.addBindValue(images_json(s.record.images));
        for (const QVariant &value : record_values(s.record, time_or_null))
            q.addBindValue(value);
        // A row skipped by ON CONFLICT also counts as success here, so the caller goes on to mark
        // it sent. A refused row rolls back the whole batch, including the rows before it.
        if (!q.exec()) {
            *error = QStringLiteral("the line database refuses the result of station row %1: %2")
                         .arg(s.id)
                         .arg(q.lastError().text().trimmed());
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *error = db.lastError().text().trimmed();
        db.rollback();
        return false;
    }
    return true;
}

} // namespace

bool send_unsent_results(StationStore &store, LineConnection &line, LineSendOutcome *outcome, QString *error)
{
    *outcome = LineSendOutcome{};
    const auto count_remaining = [&] {
        // A separate string, so that a failing count does not overwrite the reason already in
        // *error.
        QString ignored;
        if (!store.unsentCount(&outcome->remaining, &ignored))
            outcome->remaining = -1;
    };
    const auto fail = [&](const QString &text) {
        *error = text;
        line.close();
        count_remaining();
        return false;
    };
    std::vector<StoredResult> rows;
    if (!store.unsent(kBatch, &rows, error)) {
        count_remaining();
        return false;
    }
    // With nothing to send the call succeeds without opening the line, so an unreachable line is
    // no error then.
    if (rows.empty())
        return true;
    QString reason;
    if (!line.open(&reason) || !check_line_schema(line.db(), &reason))
        return fail(reason);
    // With 250 unsent rows the passes take 100, 100 and 50, and an empty read ends the loop.
    while (!rows.empty()) {
        if (!insert_batch(line.db(), rows, &reason))
            return fail(QStringLiteral("The results cannot go up to the line (service \"%1\"): %2")
                            .arg(line.service(), reason));
        // The line has them now; a mark lost from here on only means the
        // row goes up again and the line keeps it once.
        const QDateTime at = QDateTime::currentDateTimeUtc();
        for (const StoredResult &s : rows) {
            bool marked = false;
            if (!store.markSent(s.id, at, &marked, error)) {
                count_remaining();
                return false;
            }
            outcome->sent += marked ? 1 : 0;
        }
        if (!store.unsent(kBatch, &rows, error)) {
            count_remaining();
            return false;
        }
    }
    count_remaining();
    return true;
}

bool line_counts_by_station(LineConnection &line, std::vector<LineStationCount> *counts, QString *error)
{
    counts->clear();
    if (!line.open(error))
        return false;
    QSqlQuery q(line.db());
    q.setForwardOnly(true);
    if (!q.prepare(
            QStringLiteral("SELECT station, count(*), count(*) FILTER (WHERE outcome = 'PASS') FROM results"
                           " GROUP BY station ORDER BY station")) ||
        !q.exec()) {
        *error = QStringLiteral("The line's results cannot be read: %1").arg(q.lastError().text().trimmed());
        return false;
    }
    // A station without results has no group and so no entry; an empty table gives an empty list
    // and true.
    while (q.next())
        counts->push_back(
            LineStationCount{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toLongLong()});
    return true;
}
