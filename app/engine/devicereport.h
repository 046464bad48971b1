// The device information report: one section per bridge, with the decoded
// parameter page, boot mode, firmware version and date, package type, user
// UUID and the force-USB2 setting. Building it talks to every device and
// waits for each device's open lock, so it belongs in a worker thread.
#pragma once

#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"

#include <QString>
#include <QStringList>

// The section of one device: a header of 62 asterisks around "Device : "
// and the name, the record's parameter lines, the device values, then three
// empty lines. Uses the record's lines as they stand (Print_FlashInf builds
// them).
QString device_report_section(const QString &name, const FLASH_INF &inf);

// The report of `devs`, in order: each device queried (under its open lock),
// its lines built, its section appended. A section is headed by the
// device's entry in `labels` (the window's row label, "#n" included) when
// there is a non-empty one, else by the record's device name.
QString device_report_text(const Dlist::DLIST_SEL &devs, const QStringList &labels = {});
