// The CSV row of one updated device: prepared before the device's update
// sequence and written after it, one file per serial number in "csv_log".
#pragma once

#include "app/engine/qfwupdatedata.h"

#include <QDate>
#include <QString>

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

// Completes the row (date, product, serial, the image's version, a result
// per step from the done bits) and writes the headers and values of the
// enabled columns into csv_file_name(serial) inside `folder`, replacing the
// file. 0, or -1 when the file cannot be written (logged; never a reason to
// fail the device).
int csv_write(QFwUpdateData &data, const QDate &today = QDate::currentDate(),
              const QString &folder = QStringLiteral("csv_log"));
