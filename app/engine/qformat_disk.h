// Formats the disk of one bridge: clean, a partition table of a style, one
// primary partition, a quick format with a file system, the volume made
// reachable and labelled, all through the platform's formatter.
//
// The format destroys everything on the disk, so it passes one gate first:
// the path it formats is the device path of the bridge's own record, taken
// when the parameters are set and read again from the record just before the
// format runs; it must name a disk, the device at that path must answer with
// the record's IC UUID, and its volume must not be read-only. The request
// then carries the USB device that answered and the IC UUID, and the
// backend's formatter formats the disk only while that very device is
// behind it, and only when the disk is none of the station's own, mounted
// or in use (decided from what the disk is, not from its number). Anything
// else is refused with a logged reason.
//
// One formatter is shared by the workers of an update run: setting the
// parameters and formatting are one unit under the formatter's lock
// (format()), so one worker's parameters are never used by another's format.
// As a thread (the controller's format runs) it formats its device and
// emits send_qFormat_Disk_status.
#pragma once

#include "platform/deviceio.h"
#include "qtbridge/disklist.h"

#include <QString>
#include <QThread>

#include <mutex>
#include <string>

class qFormat_Disk : public QThread
{
    Q_OBJECT
public:
    explicit qFormat_Disk(QObject *parent = nullptr);
    ~qFormat_Disk() override;

    void set_params(Dlist::DEVICE_INF *dev, const QString &Partition_type, const QString &Format,
                    const QString &Vol_Label);
    // Formats the device of the last set_params. 0; -1 when the gate refuses
    // the disk; -2 for a read-only volume or a failed format.
    int Format_disk_using_diskpart();
    // set_params and Format_disk_using_diskpart under the formatter's lock.
    int format(Dlist::DEVICE_INF *dev, const QString &Partition_type, const QString &Format,
               const QString &Vol_Label);

    // The gate on its own: empty when `path` is the disk of the bridge that
    // `dev` records (dev is opened to confirm it; the caller must not hold
    // it), else the reason for refusing it. When it passes, `usb` receives
    // the USB device that answered with the record's IC UUID and `icUuid`
    // that IC UUID.
    static std::string gate(Dlist::DEVICE_INF &dev, const std::string &path,
                            platform::UsbDeviceIdentity *usb = nullptr, std::uint32_t *icUuid = nullptr);

signals:
    void send_qFormat_Disk_status(bool pass);

protected:
    void run() override;

private:
    int format_locked();

    std::recursive_mutex m_mutex;
    Dlist::DEVICE_INF *m_dev = nullptr;
    std::string m_path; // the record's device path when the parameters were set
    QString m_partitionType;
    QString m_format;
    QString m_label;
};
