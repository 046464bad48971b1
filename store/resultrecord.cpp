/*
 * Turns a ResultRecord into the parts of an SQL INSERT: column names, values to bind and
 * placeholders. The three have to agree in number, and names and values in order too, since values
 * are bound by position. The images are not among them and have to be stored separately.
 */
#include "store/resultrecord.h"

bool ResultRecord::operator==(const ResultRecord &o) const
{
    return runId == o.runId && station == o.station && backend == o.backend && startedAt == o.startedAt &&
           endedAt == o.endedAt && icUuid == o.icUuid && trackId == o.trackId && usbPort == o.usbPort &&
           label == o.label && product == o.product && serial == o.serial &&
           firmwareBefore == o.firmwareBefore && firmwareAfter == o.firmwareAfter && images == o.images &&
           stepsSelected == o.stepsSelected && stepsDone == o.stepsDone && pass == o.pass &&
           failure == o.failure && csvFile == o.csvFile;
}

// Pads with zeros to eight digits, so equal ids always compare equal as text: 0x1A2B becomes
// "00001A2B", and `unknown` gives a null text.
QString hex_id(std::uint32_t value, std::uint32_t unknown)
{
    if (value == unknown)
        return QString();
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

// A column added here needs its value at the same place in record_values(); otherwise later values
// land in the wrong columns.
const char *const kRecordColumns =
    "run_id, station, backend, started_at, ended_at, ic_uuid, track_id, usb_port, label, product, serial, "
    "firmware_before, firmware_after, steps_selected, steps_done, outcome, failure, csv_file";

namespace
{

// A text bound as text, also when it is empty (a null QString is bound as
// NULL).
QString not_null(const QString &text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

QVariant text_or_null(const QString &text)
{
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

} // namespace

QVariantList record_values(const ResultRecord &r, const std::function<QVariant(const QDateTime &)> &time)
{
    return QVariantList{
        r.runId,
        r.station,
        r.backend,
        time(r.startedAt),
        time(r.endedAt),
        text_or_null(r.icUuid),
        text_or_null(r.trackId),
        text_or_null(r.usbPort),
        text_or_null(r.label),
        text_or_null(r.product),
        text_or_null(r.serial),
        text_or_null(r.firmwareBefore),
        text_or_null(r.firmwareAfter),
        // join() of no step is a null text, which would be bound as NULL.
        not_null(r.stepsSelected.join(QLatin1Char(','))),
        not_null(r.stepsDone.join(QLatin1Char(','))),
        r.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
        not_null(r.failure),
        text_or_null(r.csvFile),
    };
}

QString record_placeholders()
{
    // Counts the values of an empty record instead of keeping a number by hand: 18 values give 18
    // marks, whatever the record holds.
    const int count = record_values(ResultRecord{}, [](const QDateTime &) { return QVariant(); }).size();
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}
