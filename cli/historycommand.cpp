/*
 * Answers the commands that read the results store: history, stats and export. store_command turns
 * the options into a filter, opens the store and hands it to stats or export_csv, or else runs the
 * history query itself. Each path loads its rows into memory before it formats them as JSON, text
 * or a CSV file. Errors go through fail to stderr and not to the output stream, and the value each
 * function returns is the exit status of the command.
 */
#include "cli/historycommand.h"

#include "app/engine/resultsstore.h"
#include "cli/deviceinfo.h"
#include "qtwidgets/qcsv/qcsv.h"
#include "store/stationstore.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace
{

// Writes UTF-8 whatever the locale of the station, and flushes so that the text is out before
// anything written later to another stream.
void print(std::FILE *to, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), to);
    std::fflush(to);
}

// Returns the status it was given, so that a caller can report and leave in one statement. Here 2
// is used for a bad argument and 3 for a store or file that failed.
int fail(const QString &text, int status)
{
    print(stderr, QStringLiteral("mptool-cli: ") + text + QLatin1Char('\n'));
    return status;
}

// A time as the store keeps it (UTC, milliseconds) for a script.
QJsonValue json_time(const QDateTime &t)
{
    // A local 08:00 at offset +01:00 becomes "07:00:00.000Z". An invalid time, such as that of a
    // result not sent yet, becomes null.
    return t.isValid() ? QJsonValue(t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")))
                       : QJsonValue(QJsonValue::Null);
}

QJsonValue json_or_null(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// A time for a person: local, to the second.
QString local_time(const QDateTime &t)
{
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("-");
}

QString or_dash(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

// "2026-12-16" (local midnight), "2026-12-16T08:00[:00]" (local) or with a
// "Z" or an offset.
QDateTime parse_since(const QString &text)
{
    const QDate day = QDate::fromString(text, Qt::ISODate);
    // The length test keeps a text with a time out of this branch, where the time would be lost:
    // "2026-12-16T08:00" has 16 characters and goes on to the next line. A text that neither form
    // can read gives an invalid QDateTime, which the caller checks.
    if (day.isValid() && text.size() == 10)
        return QDateTime(day, QTime(0, 0), Qt::LocalTime);
    return QDateTime::fromString(text, Qt::ISODate);
}

// Optional texts become null when empty, but "reason" stays a string, so it can be empty in a
// passed result.
QJsonObject history_object(const StoredResult &s)
{
    const ResultRecord &r = s.record;
    QJsonObject o;
    // Stands in each object because the history document is a bare array, with no place for a
    // version of its own.
    o[QStringLiteral("schema")] = kCliJsonSchema;
    o[QStringLiteral("id")] = s.id;
    o[QStringLiteral("record_uuid")] = s.recordUuid;
    o[QStringLiteral("run_id")] = r.runId;
    o[QStringLiteral("station")] = r.station;
    o[QStringLiteral("backend")] = r.backend;
    o[QStringLiteral("started_at")] = json_time(r.startedAt);
    o[QStringLiteral("ended_at")] = json_time(r.endedAt);
    o[QStringLiteral("ic_uuid")] = json_or_null(r.icUuid);
    o[QStringLiteral("track_id")] = json_or_null(r.trackId);
    o[QStringLiteral("usb_port")] = json_or_null(r.usbPort);
    o[QStringLiteral("label")] = json_or_null(r.label);
    o[QStringLiteral("product")] = json_or_null(r.product);
    o[QStringLiteral("serial")] = json_or_null(r.serial);
    o[QStringLiteral("firmware_before")] = json_or_null(r.firmwareBefore);
    o[QStringLiteral("firmware_after")] = json_or_null(r.firmwareAfter);
    QJsonArray images;
    for (const ImageUse &image : r.images) {
        QJsonObject i;
        i[QStringLiteral("role")] = image.role;
        i[QStringLiteral("path")] = image.path;
        i[QStringLiteral("sha256")] = json_or_null(image.sha256);
        images.append(i);
    }
    o[QStringLiteral("images")] = images;
    o[QStringLiteral("steps_selected")] = QJsonArray::fromStringList(r.stepsSelected);
    o[QStringLiteral("steps_done")] = QJsonArray::fromStringList(r.stepsDone);
    o[QStringLiteral("outcome")] = r.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL");
    o[QStringLiteral("reason")] = r.failure;
    o[QStringLiteral("csv_file")] = json_or_null(r.csvFile);
    o[QStringLiteral("sent_to_line")] = json_time(s.sentAt);
    return o;
}

QString history_text(const std::vector<StoredResult> &rows)
{
    if (rows.empty())
        return QStringLiteral("No recorded result matches.\n");
    QString text;
    for (const StoredResult &s : rows) {
        const ResultRecord &r = s.record;
        // The id is filled in first, and being a number it cannot bring in a new % marker. The
        // eight texts then go in with a single arg call, which replaces %2 to %9 in one pass, so a
        // % inside a label or serial is not taken for a marker.
        text += QStringLiteral("#%1  %2  %3  IC UUID %4  serial %5  %6  firmware %7 -> %8  done: %9\n")
                    .arg(s.id)
                    .arg(local_time(r.endedAt), r.station, or_dash(r.icUuid), or_dash(r.serial),
                         r.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"), or_dash(r.firmwareBefore),
                         or_dash(r.firmwareAfter),
                         r.stepsDone.isEmpty() ? QStringLiteral("none") : r.stepsDone.join(QStringLiteral(", ")));
        text += QStringLiteral("     %1 on port %2, product %3, run %4\n")
                    .arg(or_dash(r.label), or_dash(r.usbPort), or_dash(r.product), r.runId);
        // The lines from here on depend on the record: the reason for a failed result, one line
        // per image, and the CSV file if there is one.
        if (!r.pass)
            text += QStringLiteral("     reason: %1\n").arg(r.failure);
        for (const ImageUse &image : r.images)
            text += QStringLiteral("     %1 %2 sha256 %3\n").arg(image.role, image.path, or_dash(image.sha256));
        if (!r.csvFile.isEmpty())
            text += QStringLiteral("     csv %1\n").arg(r.csvFile);
    }
    return text;
}

double rate(int passed, int total)
{
    // The cast comes before the division, so 3 of 4 gives 0.75 and not 0. A total of 0 gives 0.0
    // instead of a division by zero.
    return total > 0 ? static_cast<double>(passed) / total : 0.0;
}

QString percent(int passed, int total)
{
    // One decimal: 2 of 3 gives "66.7 %". With nothing counted the text is "-", where the JSON
    // pass_rate is 0.
    return total > 0 ? QStringLiteral("%1 %").arg(100.0 * rate(passed, total), 0, 'f', 1) : QStringLiteral("-");
}

int stats(StationStore &store, const CliOptions &options, std::FILE *out)
{
    // The parser lets "station", "day" and "product" through, so the last branch stands for
    // station.
    const StationStore::Grouping by = options.by == QLatin1String("day")       ? StationStore::Grouping::Day
                                      : options.by == QLatin1String("product") ? StationStore::Grouping::Product
                                                                               : StationStore::Grouping::Station;
    std::vector<StationStore::PassRate> rates;
    QString error;
    if (!store.passRates(by, &rates, &error))
        return fail(error, 3);
    // The overall line is computed from the summed counts and not from the rates of the groups, so
    // large groups weigh more. Groups of 9 out of 10 and 5 out of 5 give 14 of 15, which is 93.3
    // %.
    int total = 0, passed = 0;
    for (const auto &r : rates) {
        total += r.total;
        passed += r.passed;
    }
    if (options.json) {
        QJsonObject o;
        o[QStringLiteral("schema")] = kCliJsonSchema;
        o[QStringLiteral("by")] = options.by;
        QJsonArray groups;
        // Builds the groups and the total alike. The total has a null key, which sets it apart
        // from a group whose key is an empty string.
        const auto group = [](const QJsonValue &key, int n, int p) {
            QJsonObject g;
            g[QStringLiteral("key")] = key;
            g[QStringLiteral("devices")] = n;
            g[QStringLiteral("passed")] = p;
            g[QStringLiteral("failed")] = n - p;
            g[QStringLiteral("pass_rate")] = rate(p, n);
            return g;
        };
        for (const auto &r : rates)
            groups.append(group(r.key, r.total, r.passed));
        o[QStringLiteral("groups")] = groups;
        o[QStringLiteral("total")] = group(QJsonValue(QJsonValue::Null), total, passed);
        print(out, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)));
        return 0;
    }
    // At least 7 characters, enough for the headings "station" and "product" and for the row names
    // "(none)" and "all". Longer keys widen the column.
    int width = std::max(7, options.by.size());
    for (const auto &r : rates)
        width = std::max(width, r.key.size());
    QString text = QStringLiteral("%1  %2  %3  %4  %5\n")
                       .arg(options.by, -width)
                       .arg(QStringLiteral("devices"), 7)
                       .arg(QStringLiteral("passed"), 7)
                       .arg(QStringLiteral("failed"), 7)
                       .arg(QStringLiteral("pass rate"), 9);
    // The negative width aligns the key to the left and the positive ones align the numbers to the
    // right. The widths must be the same as in the heading above.
    const auto row = [&](const QString &key, int n, int p) {
        return QStringLiteral("%1  %2  %3  %4  %5\n")
            .arg(key, -width)
            .arg(n, 7)
            .arg(p, 7)
            .arg(n - p, 7)
            .arg(percent(p, n), 9);
    };
    for (const auto &r : rates)
        text += row(r.key.isEmpty() ? QStringLiteral("(none)") : r.key, r.total, r.passed);
    text += row(QStringLiteral("all"), total, passed);
    print(out, text);
    return 0;
}

// Exports the whole store: the empty filter sets no condition, and the parser refuses the history
// filters for this command.
int export_csv(StationStore &store, const CliOptions &options, std::FILE *out)
{
    std::vector<StoredResult> rows;
    QString error;
    if (!store.history({}, &rows, &error))
        return fail(error, 3);
    QList<QStringList> table;
    // The 22 headings stand in the same order as the 22 cells of each row below; a new column has
    // to be added in both places. With an empty store the file still gets this line.
    table.append(QStringList{
        QStringLiteral("id"), QStringLiteral("record_uuid"), QStringLiteral("run_id"), QStringLiteral("station"),
        QStringLiteral("backend"), QStringLiteral("started_at"), QStringLiteral("ended_at"),
        QStringLiteral("ic_uuid"), QStringLiteral("track_id"), QStringLiteral("usb_port"), QStringLiteral("label"),
        QStringLiteral("product"), QStringLiteral("serial"), QStringLiteral("firmware_before"),
        QStringLiteral("firmware_after"), QStringLiteral("images"), QStringLiteral("steps_selected"),
        QStringLiteral("steps_done"), QStringLiteral("outcome"), QStringLiteral("reason"),
        QStringLiteral("csv_file"), QStringLiteral("sent_to_line")});
    // A null from json_time turns into an empty text here, so a missing time leaves its cell
    // empty.
    const auto time = [](const QDateTime &t) { return json_time(t).toString(); };
    for (const StoredResult &s : rows) {
        const ResultRecord &r = s.record;
        QStringList images;
        // All images of a result share one cell, one per line, as role=hash path. The path comes
        // last because it may contain blanks; a missing hash is written as "-".
        for (const ImageUse &image : r.images)
            images << QStringLiteral("%1=%2 %3").arg(image.role, or_dash(image.sha256), image.path);
        table.append(QStringList{QString::number(s.id), s.recordUuid, r.runId, r.station, r.backend,
                                 time(r.startedAt), time(r.endedAt), r.icUuid, r.trackId, r.usbPort, r.label,
                                 r.product, r.serial, r.firmwareBefore, r.firmwareAfter,
                                 images.join(QLatin1Char('\n')), r.stepsSelected.join(QLatin1Char(' ')),
                                 r.stepsDone.join(QLatin1Char(' ')),
                                 r.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"), r.failure, r.csvFile,
                                 time(s.sentAt)});
    }
    // Resolves a relative name against the working directory, and supplies the name and folder
    // separately, as write_raw takes them.
    const QFileInfo file(options.csvFile);
    QCSV csv;
    if (csv.write_raw(table, file.fileName(), file.absolutePath()) != 0)
        return fail(QStringLiteral("cannot write %1.").arg(file.absoluteFilePath()), 3);
    // The count leaves out the heading line. This message goes to the output stream, while the
    // data goes to the file.
    print(out, QStringLiteral("%1 result(s) written to %2.\n").arg(rows.size()).arg(file.absoluteFilePath()));
    return 0;
}

} // namespace

// Expects History, Stats or Export in options.command; whatever is not Stats or Export is handled
// as history.
int store_command(const CliOptions &options, std::FILE *out)
{
    StationStore::HistoryFilter filter;
    // Checked before the store is opened, so a bad time gives status 2 even where there is no
    // store to read.
    if (!options.sinceText.isEmpty()) {
        filter.since = parse_since(options.sinceText);
        if (!filter.since.isValid())
            return fail(QStringLiteral("--since %1 is no date or time (2026-12-16, 2026-12-16T08:00, "
                                       "2026-12-16T08:00:00Z)")
                            .arg(options.sinceText),
                        2);
    }
    // The filter serves the history query at the end; stats and export_csv do not receive it.
    filter.serial = options.serialGiven ? options.serial : QString();
    filter.icUuid = options.uuid;

    StationStore store(QStringLiteral("mptool-cli"));
    QString error;
    // The path follows from the working directory, so the same command gives other results when
    // started in another directory.
    if (!store.open(results_store_path(QDir::currentPath()), StationStore::Open::Existing, &error))
        return fail(error, 3);
    if (options.command == CliOptions::Command::Stats)
        return stats(store, options, out);
    if (options.command == CliOptions::Command::Export)
        return export_csv(store, options, out);

    std::vector<StoredResult> rows;
    // No match is a success with status 0: the JSON form prints an empty array and the text form a
    // sentence saying so.
    if (!store.history(filter, &rows, &error))
        return fail(error, 3);
    if (options.json) {
        QJsonArray array;
        for (const StoredResult &s : rows)
            array.append(history_object(s));
        print(out, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented)));
    } else {
        print(out, history_text(rows));
    }
    return 0;
}
