/*
 * Collects what is shown for one bridge: command results from the opened device, then the volume
 * on its disk. Both the thread's run and the direct Quiry_Device call go through query, which
 * opens the device, runs the two parts and closes it again. The command steps run in a fixed order
 * and the first failure ends them, but the flash identification and the volume part still follow.
 * The record is held as a plain pointer, so it must outlive the query.
 */
#include "qtbridge/qquiry_device.h"

#include "bridge/icseries.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "common/log.h"
#include "qtbridge/enum_usb_common.h"

#include <stdexcept>
#include <vector>

namespace
{

// A failed step: its message and result code.
struct StepFailed {
    std::runtime_error error;
    int code;
};

} // namespace

qQuiry_device::qQuiry_device(QObject *parent) : QThread(parent)
{
    MP_LOG(LogLevel::Trace, "qQuiry_device::qQuiry_device", "%s", "");
    // Queued signals can carry the result to another thread only once its type is registered.
    qRegisterMetaType<FLASH_INF>("FLASH_INF");
}

qQuiry_device::~qQuiry_device()
{
    MP_LOG(LogLevel::Trace, "qQuiry_device::~qQuiry_device", "%s", "");
    // Its finished signal goes out before the thread has really ended: a
    // controller that deletes the worker on that signal must not pull the
    // object from under the thread's last steps.
    wait();
}

// The signal is emitted in the worker thread, after the device is closed. Without a device the
// index stays invalid and the record holds defaults.
void qQuiry_device::run()
{
    FLASH_INF inf;
    query(inf);
    QModelIndex index;
    if (m_dev)
        m_dev->userData(Dlist::RoleModelIndex, index);
    emit Send_FlashInfo(index, inf);
}

void qQuiry_device::Quiry_Device(Dlist::DEVICE_INF *dev, FLASH_INF &inf)
{
    m_dev = dev;
    query(inf);
}

void qQuiry_device::query(FLASH_INF &inf)
{
    if (!m_dev) {
        inf.Reset_FlashInf();
        Quiry_Volume_Info({}, inf);
        return;
    }
    // The result of opening is not examined here; Quiry_Flash_Info tests the handle and returns
    // -1, and the volume part runs either way.
    m_dev->open_fd();
    Quiry_Flash_Info(inf);
    Quiry_Volume_Info(m_dev->userData(Dlist::RoleDevicePath), inf);
    m_dev->close_fd();
}

int qQuiry_device::Quiry_Flash_Info(FLASH_INF &inf)
{
    inf.Reset_FlashInf();
    if (!m_dev || m_dev->is_invalid())
        return -1;
    Dlist::DEVICE_INF &dev = *m_dev;
    SptiUsb usb;
    SptiUpdate update;
    // Leaves the sequence at the first non-zero result, carrying both the message to log and the
    // code to return.
    auto check = [](int rc, const std::runtime_error &error) {
        if (rc != 0)
            throw StepFailed{error, rc};
    };
    try {
        int major = 0, minor = 0, patch = 0;
        // Comes first because decoding the page at the end needs these three numbers.
        int rc = update.get_fw_ver(dev, &major, &minor, &patch);
        check(rc, format_runtime_error("Get fw version number failed. %d", rc));
        rc = usb.get_device_str(dev, &inf.device_name);
        check(rc, format_runtime_error("Get device name failed. %d", rc));
        rc = usb.get_fwver_str(dev, &inf.fw_ver, &inf.fw_build_date);
        check(rc, std::runtime_error("Get fw version failed."));
        ICSeries series;
        // This call reports success as a bool, so the failure code is set to -1 here.
        if (!usb.get_icseries(dev, &series))
            throw StepFailed{std::runtime_error("Check IC model failed"), -1};
        inf.ic_model = series.model_name();
        inf.ic_pkg_type = series.interface_name();
        rc = usb.get_usb3_lnkspeed_str(dev, &inf.usb_link_speed);
        check(rc, format_runtime_error("Get USB link speed failed. %d", rc));
        std::uint8_t bit = 0;
        rc = update.read_risc_dummy14(dev, &bit);
        check(rc, format_runtime_error("Check disconnect force usb2 failed. %d", rc));
        inf.disconn_force_usb2 = bit ? "true" : "false";
        // The result is not checked: a boot mode that cannot be read does not stop the page from
        // being read.
        usb.get_boot_str(dev, &inf.boot_mode);
        std::vector<std::uint8_t> page(PG_p::kPageLength, 0);
        rc = update.read_pg(dev, page.data(), PG_p::kPageLength);
        check(rc, format_runtime_error("Read conf page failed. %d", rc));
        rc = inf.Decode_Buf_FlashInf(page.data(), PG_p::kPageLength, major, minor, patch);
        check(rc, format_runtime_error("Decode flash buffer failed. %d", rc));
    } catch (const StepFailed &f) {
        MP_LOG(LogLevel::Critical, "qQuiry_device::Quiry_Flash_Info", "%s", f.error.what());
        // Texts filled before the failing step are kept. If the link speed fails, for example,
        // name, firmware and model are there while the force-USB2 text stays "n/a".
        read_flash_id(update, inf);
        return f.code;
    }
    read_flash_id(update, inf);
    return 0;
}

// Requires a set and opened device. On failure the identification is 0, and flash_id_read tells
// that apart from a value that was read.
void qQuiry_device::read_flash_id(SptiUpdate &update, FLASH_INF &inf)
{
    // Apart from the texts: the window's image filter needs the capacity
    // whatever else could be read.
    std::uint32_t id = 0;
    inf.flash_id_read = update.read_flash_id(*m_dev, &id) == 0;
    inf.flash_id = inf.flash_id_read ? id : 0;
}

// Also sets the wide texts, which Reset_FlashInf leaves alone; without this call a reused record
// would keep those of an earlier disk.
void qQuiry_device::Quiry_Volume_Info(const std::string &path, FLASH_INF &inf)
{
    std::string drive;
    get_drive_letter(path, drive);
    get_volume_info(drive, inf.volume_label, inf.file_system, inf.partition_style, nullptr, L"n/a");
    inf.drive_letter = drive.empty() ? "n/a" : drive;
}

// Without a device the path is empty. Does not reset the record, so its command texts stay as they
// were.
int qQuiry_device::Quiry_Device_Volume(FLASH_INF &inf)
{
    Quiry_Volume_Info(m_dev ? m_dev->userData(Dlist::RoleDevicePath) : std::string(), inf);
    return 0;
}
