/*
 * Turns the events of an update run into output on one stream, either a compact JSON object per
 * line or text for a person. The constructor fixes the list of devices; each later call finds its
 * device there, updates the state kept for it and, where there is news, writes a line. finished
 * and exitStatus work from that kept state alone. Calls about a device outside the list are
 * ignored. deviceRecord and deviceStored have to come before deviceResult, or the result line
 * lacks the serial, the record file and the store's answer.
 */
#include "cli/updatereport.h"

#include "cli/deviceinfo.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace
{

// Entry i names bit i of the done-steps mask, so the order is fixed by that mask, and the loop
// bound in doneStepNames has to match the number of entries.
const char *const kStepNames[] = {"firmware", "led", "page", "iso", "format", "mbr", "preload"};

} // namespace

// The device pointers are kept and read again up to the summary, so the devices must outlive the
// report. indexes gives the numbers to report them under, in list order; where it is too short, a
// device gets its own position. Three devices with indexes {4, 7} are numbered 4, 7 and 2.
UpdateReport::UpdateReport(const Dlist::DLIST_SEL &devices, bool json, std::FILE *out, QObject *parent,
                           const std::vector<int> &indexes)
    : QObject(parent), m_json(json), m_out(out)
{
    for (Dlist::DEVICE_INF *dev : devices) {
        Device d;
        d.dev = dev;
        d.index = m_devices.size() < indexes.size() ? indexes[m_devices.size()]
                                                    : static_cast<int>(m_devices.size());
        d.label = QString::fromStdString(dev->userData(Dlist::RoleDeviceName));
        QModelIndex index;
        // flashInfo is told a model index and not a device, hence this map from row to position.
        // It is filled before push_back, while size() is still the position this device is about
        // to take.
        if (dev->userData(Dlist::RoleModelIndex, index) && index.isValid())
            m_rowToDevice[index.row()] = static_cast<int>(m_devices.size());
        m_devices.push_back(d);
    }
}

// Bits 5, that is 1 + 4, gives "firmware" and "page". Bits above the seventh are ignored.
QStringList UpdateReport::doneStepNames(int bits)
{
    QStringList names;
    for (int i = 0; i < 7; ++i)
        if (bits & (1 << i))
            names << QString::fromLatin1(kStepNames[i]);
    return names;
}

// The result points into m_devices, so it holds only as long as that vector does not grow; only
// the constructor adds to it. nullptr means that the device is not part of this report.
UpdateReport::Device *UpdateReport::find(const Dlist::DEVICE_INF *dev)
{
    for (Device &d : m_devices)
        if (d.dev == dev)
            return &d;
    return nullptr;
}

// JSON gives this number as it is. The text forms add 1, so index 0 is shown to a person as 1.
int UpdateReport::indexOf(const Device &d) const
{
    return d.index;
}

// The fields common to the events about one device. The schema number is repeated in each object
// so that a line can be understood on its own.
QJsonObject UpdateReport::event(const char *name, const Device &d) const
{
    QJsonObject o;
    o[QStringLiteral("schema")] = kCliJsonSchema;
    o[QStringLiteral("event")] = QString::fromLatin1(name);
    o[QStringLiteral("index")] = indexOf(d);
    o[QStringLiteral("label")] = d.label;
    return o;
}

// The compact form contains no line breaks, so one line is one object. Flushing lets a program
// reading a pipe follow the update while it runs.
void UpdateReport::write(const QJsonObject &event)
{
    const QByteArray text = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), m_out);
    std::fflush(m_out);
}

// Label and text are filled in by one arg call, so a "%3" inside a label stays as it is and is not
// replaced by the text.
void UpdateReport::line(const Device &d, const QString &text)
{
    const QByteArray out = QStringLiteral("[%1 %2] %3\n").arg(indexOf(d) + 1).arg(d.label, text).toUtf8();
    std::fwrite(out.constData(), 1, static_cast<std::size_t>(out.size()), m_out);
    std::fflush(m_out);
}

// Builds on the caller's run object. schema, event and devices are set afterwards, so they replace
// keys of the same name in it.
QJsonObject UpdateReport::description(const char *event, const QJsonObject &run) const
{
    QJsonObject o = run;
    o[QStringLiteral("schema")] = kCliJsonSchema;
    o[QStringLiteral("event")] = QString::fromLatin1(event);
    QJsonArray devices;
    for (const Device &d : m_devices)
        devices.append(device_identity(*d.dev, indexOf(d)));
    o[QStringLiteral("devices")] = devices;
    return o;
}

void UpdateReport::started(const QJsonObject &run)
{
    if (m_json) {
        write(description("run_started", run));
        return;
    }
    // A missing "steps" key becomes an empty list here, which the text shows as "none".
    const QStringList steps = run.value(QStringLiteral("steps")).toVariant().toStringList();
    const QByteArray head =
        QStringLiteral("Updating %1 device(s), %2 mode, steps: %3.\n")
            .arg(m_devices.size())
            .arg(run.value(QStringLiteral("mode")).toString(),
                 steps.isEmpty() ? QStringLiteral("none") : steps.join(QStringLiteral(", ")))
            .toUtf8();
    std::fwrite(head.constData(), 1, static_cast<std::size_t>(head.size()), m_out);
    for (const Device &d : m_devices)
        line(d, QString::fromStdString(d.dev->userData(Dlist::RoleDevicePath)));
}

// Describes the same run as started would, but changes nothing in the kept state. In text, the
// files and the bar-code serial are listed only if run has them.
void UpdateReport::dryRun(const QJsonObject &run)
{
    if (m_json) {
        write(description("dry_run", run));
        return;
    }
    const QStringList steps = run.value(QStringLiteral("steps")).toVariant().toStringList();
    const QJsonObject files = run.value(QStringLiteral("files")).toObject();
    QString text = QStringLiteral("Dry run: nothing is touched. An update would take %1 device(s), %2 mode, "
                                  "steps: %3.\n")
                       .arg(m_devices.size())
                       .arg(run.value(QStringLiteral("mode")).toString(),
                            steps.isEmpty() ? QStringLiteral("none") : steps.join(QStringLiteral(", ")));
    // An entry with an empty name stands for a file that is not used, and is left out. The entries
    // come in the order of their keys.
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        if (!it.value().toString().isEmpty())
            text += QStringLiteral("  %1: %2\n").arg(it.key(), it.value().toString());
    if (run.contains(QStringLiteral("barcode_serial")))
        text += QStringLiteral("  serial number (bar-code): %1\n")
                    .arg(run.value(QStringLiteral("barcode_serial")).toString());
    const QByteArray head = text.toUtf8();
    std::fwrite(head.constData(), 1, static_cast<std::size_t>(head.size()), m_out);
    for (const Device &d : m_devices) {
        const QJsonValue uuid = json_ic_uuid(*d.dev);
        line(d, QStringLiteral("%1  IC UUID %2")
                    .arg(QString::fromStdString(d.dev->userData(Dlist::RoleDevicePath)),
                         uuid.isNull() ? QStringLiteral("n/a") : uuid.toString()));
    }
}

// Reads the run's progress from updates addressed to the cells of a device list. Item 2 with the
// display role carries the status text; item 1 carries the current value under UserRole and the
// maximum under UserRole + 1. Other combinations are ignored.
void UpdateReport::itemData(Dlist::DEVICE_INF *dev, int role, int dataRole, QVariant value)
{
    Device *d = find(dev);
    if (!d)
        return;
    if (role == Dlist::RoleColumnItem2 && dataRole == Qt::DisplayRole) {
        const QString status = value.toString();
        // Compared with the old status before that is overwritten, so a repeated "UPDATING" does
        // not announce a second start. Other statuses are kept but not printed.
        const bool started = status == QLatin1String("UPDATING") && d->status != status;
        d->status = status;
        if (!started)
            return;
        if (m_json) {
            QJsonObject o = event("device_started", *d);
            o[QStringLiteral("device")] = device_identity(*d->dev, indexOf(*d));
            write(o);
        } else {
            line(*d, status);
        }
    } else if (role == Dlist::RoleColumnItem1 && dataRole == Qt::UserRole) {
        d->value = value.toLongLong();
        progressChanged(*d);
    } else if (role == Dlist::RoleColumnItem1 && dataRole == Qt::UserRole + 1) {
        d->maximum = value.toLongLong();
        // A new maximum starts a new scale. -1 equals no percentage, so the next progress line is
        // written even if its figure is the same as the last one.
        d->shownPercent = -1;
        progressChanged(*d);
    }
}

// Adds to the value, where itemData sets it outright; both end in progressChanged.
void UpdateReport::progressAdd(Dlist::DEVICE_INF *dev, int n)
{
    if (Device *d = find(dev)) {
        d->value += n;
        progressChanged(*d);
    }
}

// One event per whole percent (JSON) or per ten percent (text), so that the
// output does not grow with the size of the images.
void UpdateReport::progressChanged(Device &d)
{
    // A device waiting for its turn shows no progress yet.
    if (d.maximum <= 0 || d.status != QLatin1String("UPDATING"))
        return;
    // Multiplied before dividing, and rounded down: 2999 of 3000 is 99, so 100 appears only when
    // the maximum is reached. The clamp covers values below zero or past the maximum.
    const int percent = static_cast<int>(std::clamp(d.value * 100 / d.maximum, 0LL, 100LL));
    // In text 37 becomes 30, and the comparison below then drops everything up to 39. JSON
    // compares the exact percentage.
    const int shown = m_json ? percent : percent / 10 * 10;
    if (shown == d.shownPercent)
        return;
    d.shownPercent = shown;
    if (m_json) {
        QJsonObject o = event("progress", d);
        o[QStringLiteral("value")] = d.value;
        o[QStringLiteral("maximum")] = d.maximum;
        o[QStringLiteral("percent")] = percent;
        write(o);
    } else {
        line(d, QStringLiteral("%1%").arg(shown, 3));
    }
}

// Written straight through and not kept: the steps named in the result and summary come from the
// doneSteps mask.
void UpdateReport::deviceStep(Dlist::DEVICE_INF *dev, QString step)
{
    Device *d = find(dev);
    if (!d)
        return;
    if (m_json) {
        QJsonObject o = event("step", *d);
        o[QStringLiteral("step")] = step;
        write(o);
    } else {
        line(*d, QStringLiteral("step ") + step);
    }
}

// Writes nothing itself; the values show up in the result line and the summary.
void UpdateReport::deviceRecord(Dlist::DEVICE_INF *dev, QString serial, QString csvFile)
{
    if (Device *d = find(dev)) {
        d->serial = serial;
        d->csvFile = csvFile;
    }
}

// hasStored is kept apart from stored, so that a store that refused can be told from one that
// never answered.
void UpdateReport::deviceStored(Dlist::DEVICE_INF *dev, bool stored, QString error)
{
    if (Device *d = find(dev)) {
        d->hasStored = true;
        d->stored = stored;
        d->storeError = error;
    }
}

// true or false once the store answered; null without a store, or when no
// record was handed to it (a device without a result).
QJsonValue UpdateReport::recorded(const Device &d) const
{
    if (!m_recording || !d.hasStored)
        return QJsonValue(QJsonValue::Null);
    return d.stored;
}

// Stricter than recorded: a device with a result but no answer from the store counts as not
// recorded here, while recorded gives null for it. A device without a result does not count.
bool UpdateReport::notRecorded(const Device &d) const
{
    return m_recording && d.hasResult && !(d.hasStored && d.stored);
}

void UpdateReport::deviceResult(Dlist::DEVICE_INF *dev, bool pass, int doneSteps, QString reason)
{
    Device *d = find(dev);
    if (!d)
        return;
    // Has to be set before anything is written, because notRecorded tests it for the text line
    // below.
    d->hasResult = true;
    d->pass = pass;
    d->doneSteps = doneSteps;
    d->reason = reason;
    const QStringList done = doneStepNames(doneSteps);
    // Gives JSON null for a value that is absent, so a reader need not treat an empty string as a
    // special case.
    const auto orNull = [](const QString &text) {
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    };
    if (m_json) {
        QJsonObject o = event("result", *d);
        o[QStringLiteral("pass")] = pass;
        o[QStringLiteral("done_steps")] = QJsonArray::fromStringList(done);
        o[QStringLiteral("reason")] = reason;
        o[QStringLiteral("serial")] = orNull(d->serial);
        o[QStringLiteral("csv_file")] = orNull(d->csvFile);
        o[QStringLiteral("recorded")] = recorded(*d);
        o[QStringLiteral("record_error")] = d->storeError;
        write(o);
    } else {
        QString text = pass ? QStringLiteral("PASS") : QStringLiteral("FAIL: ") + reason;
        if (!done.isEmpty())
            text += QStringLiteral(" (done: ") + done.join(QStringLiteral(", ")) + QLatin1Char(')');
        if (!d->serial.isEmpty())
            text += QStringLiteral(", serial ") + d->serial;
        if (!d->csvFile.isEmpty())
            text += QStringLiteral(", record ") + d->csvFile;
        if (notRecorded(*d))
            text += QStringLiteral("; RESULT NOT RECORDED: ") +
                    (d->storeError.isEmpty() ? QStringLiteral("the results store did not answer") : d->storeError);
        line(*d, text);
    }
}

// May come more than once for a device, in which case the last call wins. A JSON null from
// json_text becomes an empty string here, and finished turns that back into null.
void UpdateReport::flashInfo(QModelIndex index, FLASH_INF inf)
{
    if (!index.isValid())
        return;
    auto it = m_rowToDevice.find(index.row());
    if (it == m_rowToDevice.end())
        return;
    Device &d = m_devices[static_cast<std::size_t>(it->second)];
    d.hasInfo = true;
    d.firmware = json_text(inf.fw_ver).toString();
    d.bootMode = json_text(inf.boot_mode).toString();
}

void UpdateReport::finished()
{
    // Each device adds to exactly one of passed, failed and notRun, so these sum to the number of
    // devices. unrecorded is counted separately and overlaps the first two.
    int passed = 0, failed = 0, notRun = 0, unrecorded = 0;
    QJsonArray results;
    QString text;
    for (const Device &d : m_devices) {
        const QString outcome = !d.hasResult ? QStringLiteral("NOT RUN")
                                : d.pass     ? QStringLiteral("PASS")
                                             : QStringLiteral("FAIL");
        (!d.hasResult ? notRun : d.pass ? passed : failed)++;
        QJsonObject r = device_identity(*d.dev, indexOf(d));
        r[QStringLiteral("outcome")] = outcome;
        r[QStringLiteral("reason")] = d.reason;
        r[QStringLiteral("done_steps")] = QJsonArray::fromStringList(doneStepNames(d.doneSteps));
        r[QStringLiteral("serial")] =
            d.serial.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(d.serial);
        r[QStringLiteral("csv_file")] =
            d.csvFile.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(d.csvFile);
        r[QStringLiteral("firmware_version")] =
            d.hasInfo && !d.firmware.isEmpty() ? QJsonValue(d.firmware) : QJsonValue(QJsonValue::Null);
        r[QStringLiteral("boot_mode")] =
            d.hasInfo && !d.bootMode.isEmpty() ? QJsonValue(d.bootMode) : QJsonValue(QJsonValue::Null);
        r[QStringLiteral("recorded")] = recorded(d);
        r[QStringLiteral("record_error")] = d.storeError;
        results.append(r);
        if (notRecorded(d))
            ++unrecorded;
        text += QStringLiteral("  %1  %2  %3").arg(indexOf(d) + 1).arg(d.label, outcome);
        if (!d.reason.isEmpty())
            text += QStringLiteral("  ") + d.reason;
        if (notRecorded(d))
            text += QStringLiteral("  NOT RECORDED");
        if (d.hasInfo && !d.firmware.isEmpty())
            text += QStringLiteral("  (firmware %1, %2)").arg(d.firmware, d.bootMode);
        text += QLatin1Char('\n');
    }
    if (m_json) {
        QJsonObject o;
        o[QStringLiteral("schema")] = kCliJsonSchema;
        o[QStringLiteral("event")] = QStringLiteral("summary");
        o[QStringLiteral("devices")] = static_cast<int>(m_devices.size());
        o[QStringLiteral("passed")] = passed;
        o[QStringLiteral("failed")] = failed;
        o[QStringLiteral("not_run")] = notRun;
        o[QStringLiteral("not_recorded")] = unrecorded;
        o[QStringLiteral("exit_status")] = exitStatus();
        o[QStringLiteral("results")] = results;
        write(o);
        return;
    }
    // Counts of zero are left out: five devices with three passed, one failed and one never run
    // give "Summary: 3 of 5 passed, 1 failed, 1 not updated."
    QString head = QStringLiteral("Summary: %1 of %2 passed").arg(passed).arg(m_devices.size());
    if (failed)
        head += QStringLiteral(", %1 failed").arg(failed);
    if (notRun)
        head += QStringLiteral(", %1 not updated").arg(notRun);
    if (unrecorded)
        head += QStringLiteral("; %1 result(s) NOT RECORDED in the results store").arg(unrecorded);
    const QByteArray out = (QStringLiteral("\n") + head + QStringLiteral(".\n") + text).toUtf8();
    std::fwrite(out.constData(), 1, static_cast<std::size_t>(out.size()), m_out);
    std::fflush(m_out);
}

// 1 goes before 5: a device that failed or never ran gives 1 whatever the store did. 5 means that
// each device passed but at least one result was not recorded.
int UpdateReport::exitStatus() const
{
    const bool all = std::all_of(m_devices.begin(), m_devices.end(),
                                 [](const Device &d) { return d.hasResult && d.pass; });
    // The test for an empty list is needed because all_of is true for one, and a run without
    // devices must not count as a success.
    if (!all || m_devices.empty())
        return 1;
    const bool recordedAll =
        std::none_of(m_devices.begin(), m_devices.end(), [this](const Device &d) { return notRecorded(d); });
    return recordedAll ? 0 : 5;
}
