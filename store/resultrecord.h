// One device's result of one update run, as the results store keeps it: who
// made it (run, station, backend, when), which device (its identity as the
// search saw it), what was written into it (product, serial, firmware before
// and after, the images with their SHA-256) and how it ended.
//
// A value the engine could not know stays empty (a null QString): it is
// stored as NULL, never as a made-up text.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <functional>

// An image a run used: its role in the run ("golden", "normal", "led",
// "iso", "disk_image"), its path and the SHA-256 of its content in
// lower-case hex (empty when it could not be read).
struct ImageUse {
    QString role;
    QString path;
    QString sha256;

    bool operator==(const ImageUse &o) const { return role == o.role && path == o.path && sha256 == o.sha256; }
};

struct ResultRecord {
    QString runId;   // one id for every device of a run
    QString station; // the station's name
    QString backend; // "sim", "linux"
    QDateTime startedAt; // UTC
    QDateTime endedAt;   // UTC

    // The device: IC UUID and track ID as 8 upper-case hex digits (empty when
    // the bridge has none), the USB port it was found on, its label.
    QString icUuid;
    QString trackId;
    QString usbPort;
    QString label;

    QString product;  // from the configuration file; empty without one
    QString serial;   // the serial the page step wrote; empty when none
    QString firmwareBefore; // "major.minor.patch" read before the steps; empty when unread
    QString firmwareAfter;  // read by the query after the steps; empty when unread
    QList<ImageUse> images;
    QStringList stepsSelected; // step names in sequence order
    QStringList stepsDone;
    bool pass = false;
    QString failure; // the failure text; empty on a pass
    QString csvFile; // the CSV file written; empty when none

    bool operator==(const ResultRecord &o) const;
};

// A record as the store holds it: its row id, the id it keeps on the line
// and whether it has been sent there.
struct StoredResult {
    qint64 id = 0;
    QString recordUuid;
    QDateTime sentAt; // null: not yet sent to the line
    ResultRecord record;
};

// 8 upper-case hex digits; empty for `unknown` (no IC UUID: 0xFFFFFFFF, no
// track ID: 0).
QString hex_id(std::uint32_t value, std::uint32_t unknown);

// The record's own columns in the results table of both stores (the
// station's and the line's), in the order record_values() gives them.
extern const char *const kRecordColumns;

// The values of kRecordColumns for binding, in that order. A field the
// engine could not know is NULL; the lists of steps and the failure text
// are text also when empty (their columns are NOT NULL). Each store gives
// its own form of a time through `time` (it gets a null QDateTime for an
// unknown one).
QVariantList record_values(const ResultRecord &record,
                           const std::function<QVariant(const QDateTime &)> &time);
// "?, ?, …": one placeholder for each of kRecordColumns.
QString record_placeholders();

Q_DECLARE_METATYPE(ResultRecord)
