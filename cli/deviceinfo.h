// What mptool-cli shows of one bridge: its identity from the device record
// and the device information query's result, as a JSON object for a script
// or as a table row for a person.
#pragma once

#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <vector>

// The version of every JSON object mptool-cli writes (field "schema").
constexpr int kCliJsonSchema = 1;

// A text of the query: null for "n/a" or an empty text (nothing could be
// read), the text otherwise.
QJsonValue json_text(const std::string &text);
QJsonValue json_text(const std::wstring &text);

// An IC UUID or track ID as 8 upper-case hex digits; null when the record
// has none (IC UUID absent or 0xFFFFFFFF, track ID absent or 0).
QJsonValue json_ic_uuid(const Dlist::DEVICE_INF &dev);
QJsonValue json_track_id(const Dlist::DEVICE_INF &dev);

// The identity of a device in a run: index in the list, label, path, IC
// UUID and track ID.
QJsonObject device_identity(const Dlist::DEVICE_INF &dev, int index);

// A listed device: its identity and everything the query read (versioned).
QJsonObject device_listing(const Dlist::DEVICE_INF &dev, int index, const FLASH_INF &inf);

struct ListedDevice {
    const Dlist::DEVICE_INF *dev;
    FLASH_INF inf;
};

// The text of `list` for a person: a table with one row per device, then
// each device's parameter page items.
QString device_table(const std::vector<ListedDevice> &devices);

// Whether `name` names the device: its label, its device path, or its IC
// UUID in hex (case and a "0x" prefix do not matter).
bool device_matches(const Dlist::DEVICE_INF &dev, const QString &name);
