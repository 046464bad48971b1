// The CSV row of one updated device: prepared before the device's update
// sequence and written after it, one file per serial number (or per device,
// see csv_write) in "csv_log".
#pragma once

#include "app/engine/qfwupdatedata.h"

#include <QDate>
#include <QString>

#include <cstdint>

// "%1.%2.%3" in decimal.
QString fw_version_text(int major, int minor, int patch);

// The device's CSV file name, "%1.csv" with the serial number made safe to
// use as a plain file name: path separators, colons, NUL and other control
// characters, the characters a file name may not hold on any station and
// ".." become "_", and a reserved device name gets a "_" in front. The
// result always names a file directly inside the CSV folder.
QString csv_file_name(const QString &serial);

// Builds the 12 columns of the current device in data.csv_columns, replacing
// the previous device's: headers, enabled flags from the run's steps, index
// = position. `device_version` is the version read from the device before
// the sequence ("%1.%2.%3", empty when the read failed); it becomes the
// "Read Device FW Version" cell unless the firmware step runs ("0").
void csv_prepare(QFwUpdateData &data, const QString &device_version);

// The identity a device's CSV records are kept under: "uuid_XXXXXXXX" by
// its IC UUID, else "track_XXXXXXXX" by its track ID, else empty (a device
// that cannot be told from another).
QString csv_device_id(std::uint32_t icUuid, std::uint32_t trackId);

// Completes the row (date, product, serial, the image's version, a result
// per step from the done bits) and writes the headers and values of the
// enabled columns into a file of `folder`.
//
// Which file: a record is only ever replaced by a record of the same device
// (`deviceId`, see csv_device_id), never by another's. A device whose page
// step wrote its serial (data.serial_written) is recorded in
// csv_file_name(serial); a device without a written serial in
// csv_file_name(deviceId), or "unknown.csv" without an identity. When that
// file belongs to another device (or to nobody known: a file this tool did
// not record, or one of a device without an identity), the device's identity
// is added to the name ("SN1_uuid_0A1B2C3D.csv"), then a number ("_2",
// "_3", ...), until the name is free or the device's own. The owners of the
// files are kept in ".owners" inside the folder; choosing the file and
// recording it happen under a lock (".owners.lock") that other processes
// using the same folder take too.
//
// 0, with the file's path in *path when given; -1 when the file cannot be
// written (logged; never a reason to fail the device).
int csv_write(QFwUpdateData &data, const QString &deviceId, const QDate &today = QDate::currentDate(),
              const QString &folder = QStringLiteral("csv_log"), QString *path = nullptr);
