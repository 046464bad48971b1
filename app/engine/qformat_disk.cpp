/*
 * Formats one bridge's disk, either by a direct call or as a thread of its own. The parameters are
 * stored first; format_locked then puts them through the gate, looks for a read-only volume and
 * hands a request to the platform's formatter. The mutex covers both the stored parameters and the
 * whole format, so a second caller waits until the first has its result code.
 */
#include "app/engine/qformat_disk.h"

#include "bridge/dhandle_p.h"
#include "bridge/sptiperiph.h"
#include "common/log.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"

namespace
{

// The characters that could make a label more than a label to the tools that
// set it; such a label is not written.
bool label_is_plain(const QString &label)
{
    // An empty label passes, since the loop finds nothing to reject. "DATA 1" passes too, while
    // "A&B" does not.
    for (const QChar c : label) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || QStringLiteral("&|<>^%\"").contains(c))
            return false;
    }
    return true;
}

} // namespace

qFormat_Disk::qFormat_Disk(QObject *parent) : QThread(parent)
{
    MP_LOG(LogLevel::Trace, "qFormat_Disk::qFormat_Disk", "%s", "");
}

qFormat_Disk::~qFormat_Disk()
{
    MP_LOG(LogLevel::Trace, "qFormat_Disk::~qFormat_Disk", "%s", "");
    // run() uses the members, so they must not be destroyed under it. The wait returns at once
    // when the thread was never started.
    wait();
}

void qFormat_Disk::set_params(Dlist::DEVICE_INF *dev, const QString &Partition_type, const QString &Format,
                              const QString &Vol_Label)
{
    // The mutex is recursive because format() calls this with the lock already held.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_dev = dev;
    // Copied now, so that the gate can later compare it with the record's path of that moment. A
    // null device is accepted here and refused with -1 when the format is asked for.
    m_path = dev ? dev->userData(Dlist::RoleDevicePath) : std::string();
    m_partitionType = Partition_type;
    m_format = Format;
    m_label = Vol_Label;
}

int qFormat_Disk::format(Dlist::DEVICE_INF *dev, const QString &Partition_type, const QString &Format,
                         const QString &Vol_Label)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    set_params(dev, Partition_type, Format, Vol_Label);
    return format_locked();
}

int qFormat_Disk::Format_disk_using_diskpart()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return format_locked();
}

std::string qFormat_Disk::gate(Dlist::DEVICE_INF &dev, const std::string &path,
                               platform::UsbDeviceIdentity *usb, std::uint32_t *icUuid)
{
    // Both outputs are reset before the first check, so a refusal never leaves the caller with the
    // identity of an earlier device.
    if (usb)
        *usb = platform::UsbDeviceIdentity();
    if (icUuid)
        *icUuid = Dlist::kIcUuidUnknown;
    if (path.empty())
        return "the device has no path";
    // The record may have moved on (the bridge re-enumerated): only its
    // present path is its disk.
    const std::string now = dev.userData(Dlist::RoleDevicePath);
    if (now != path)
        return "the path is no longer the bridge's (it is now " + (now.empty() ? "none" : now) + ")";
    std::uint32_t kind = 0;
    platform::backend().paths().parseDevicePath(path, &kind);
    if (kind != platform::kStorageDisk)
        return "not a disk";
    // Whether the disk is the station's own is decided by the backend from
    // what the disk is, not from its number: the first enclosure of a
    // station that boots from NVMe is disk 0.

    std::uint32_t recorded = Dlist::kIcUuidUnknown;
    if (!dev.userData(Dlist::RoleIcUuid, recorded) || recorded == Dlist::kIcUuidUnknown)
        return "the bridge's IC UUID is unknown, so its disk cannot be confirmed";
    dev.open_fd();
    if (dev.is_invalid()) {
        dev.close_fd();
        return "the disk does not open";
    }
    std::uint32_t uuid = Dlist::kIcUuidUnknown;
    // Both answers are collected before the close and judged after it, so that no refusal returns
    // with the device still open.
    const int rc = SptiPeriph().efuse_read_ic_uuid(dev, &uuid);
    // The USB device the IC UUID came from, taken from the same open.
    platform::UsbDeviceIdentity identity;
    const std::uint32_t identityRc =
        platform::backend().deviceIo().queryUsbIdentity(dev.d_ptr()->handle, &identity);
    dev.close_fd();
    if (rc != 0)
        return "the device at the path does not answer as a bridge";
    if (uuid != recorded)
        return "the device at the path is another bridge";
    if (identityRc != 0 || identity.empty())
        return "the USB device of the bridge cannot be told (error " + std::to_string(identityRc) + ")";
    // The record may have been re-pointed while it was open.
    if (dev.userData(Dlist::RoleDevicePath) != path)
        return "the path changed while it was checked";
    if (usb)
        *usb = identity;
    if (icUuid)
        *icUuid = uuid;
    return {};
}

int qFormat_Disk::format_locked()
{
    if (!m_dev) {
        MP_LOG(LogLevel::Critical, "qFormat_Disk::Format_disk_using_diskpart", "Invalid device %s.",
               "(none)");
        return -1;
    }
    const std::string path = m_path;
    platform::UsbDeviceIdentity usb;
    std::uint32_t icUuid = Dlist::kIcUuidUnknown;
    const std::string why = gate(*m_dev, path, &usb, &icUuid);
    if (!why.empty()) {
        MP_LOG(LogLevel::Critical, "qFormat_Disk::Format_disk_using_diskpart",
               "Invalid device %s. Refused: %s.", path.c_str(), why.c_str());
        return -1;
    }
    std::string drive;
    // When no drive letter is found there is no volume to ask, so the read-only test is skipped
    // and the format goes on.
    if (get_drive_letter(path, drive)) {
        std::wstring label, fs, style;
        bool readOnly = false;
        get_volume_info(drive, label, fs, style, &readOnly, std::wstring());
        if (readOnly) {
            MP_LOG(LogLevel::Critical, "qFormat_Disk::Format_disk_using_diskpart",
                   "Device has read only volume %s.", path.c_str());
            return -2;
        }
    }
    MP_LOG(LogLevel::Debug, "qFormat_Disk::Format_disk_using_diskpart", "Formatting %s ...", path.c_str());
    platform::FormatRequest request;
    request.devicePath = path;
    request.usb = usb;
    request.icUuid = icUuid;
    request.style = m_partitionType.toStdString();
    request.fileSystem = m_format.toStdString();
    // A rejected label does not stop the format: request.label keeps its default and only a
    // warning is logged.
    if (label_is_plain(m_label)) {
        request.label = m_label.toStdString();
    } else {
        MP_LOG(LogLevel::Warning, "qFormat_Disk::Format_disk_using_diskpart",
               "The volume label holds a control or command character; the volume is not labelled.");
    }
    std::string output;
    const int rc = platform::backend().formatter().format(request, &output);
    // Logged before the code is judged, so the formatter's text is kept for failures as well as
    // successes.
    if (!output.empty())
        MP_LOG(LogLevel::Debug, "qFormat_Disk::Format_disk_using_diskpart", "%s", output.c_str());
    // The formatter's -1 is passed on and so shares its code with a refusal by the gate. Any other
    // failure becomes -2, the code of a read-only volume: a 5 from the formatter is returned as
    // -2.
    if (rc == -1) {
        MP_LOG(LogLevel::Critical, "qFormat_Disk::Format_disk_using_diskpart", "Invalid device %s.",
               path.c_str());
        return -1;
    }
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "qFormat_Disk::Format_disk_using_diskpart", "Runtime failed. %s",
               path.c_str());
        return -2;
    }
    return 0;
}

void qFormat_Disk::run()
{
    const int rc = Format_disk_using_diskpart();
    // The signal carries only pass or fail; whether it was -1 or -2 can be told from the log
    // alone.
    emit send_qFormat_Disk_status(rc == 0);
}
