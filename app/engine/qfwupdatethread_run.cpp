// The worker's body: the readiness pass over its devices, then each device
// through the selected steps, its result, a fresh query and its CSV row.
#include "app/engine/csvlog.h"
#include "app/engine/qformat_disk.h"
#include "app/engine/qfwupdatethread.h"
#include "app/engine/serialsource.h"

#include "bridge/bridgetypes.h"
#include "bridge/sptiupdate.h"
#include "common/log.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

namespace
{

// A file's size by its low 32 bits, as the progress counts it; 0 when missing.
int size_of(const QString &path)
{
    if (path.isEmpty())
        return 0;
    return static_cast<int>(static_cast<std::uint32_t>(QFile(path).size() & 0xFFFFFFFF));
}

// Files and folders count alike at every depth, because the copy reports one unit of progress for
// each entry of either kind. A folder holding two files and a subfolder with one file in it gives
// 4.
int preload_entries(const QString &folder)
{
    if (folder.isEmpty())
        return 0;
    int n = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Readable | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

} // namespace

// Works in two passes. The first asks golden_isReady() for each device's workload; the second
// takes the devices one by one through Update_device_single() and then reports them. Both passes
// share m_data and m_current, so whatever belongs to one device has to be set again before the
// next one starts.
void QFwUpdateThread::run()
{
    // Both objects are created here so that they live in the worker's thread; a QTimer can only be
    // started and stopped from the thread it belongs to.
    auto *timer = new QTimer;
    auto *loop = new QEventLoop;
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, loop, &QEventLoop::quit);
    {
        // The two pointers are published together and cleared together under this mutex, so code
        // that holds it sees either both objects or neither.
        std::lock_guard<std::mutex> guard(m_waitMutex);
        m_timer = timer;
        m_loop = loop;
    }

    m_serials = SerialSource::make(m_data.line, m_lineSession);

    // Readiness pass: how much each device will take.
    m_goldenReady.assign(m_devices.size(), false);
    // One device with work is enough to send every device through the update pass, including those
    // whose own total is 0.
    bool anyWork = false;
    for (std::size_t i = 0; i < m_devices.size(); ++i) {
        // golden_isReady() works on m_current, so the device has to be selected first.
        setCurrentDevice(m_devices[i]);
        const int total = golden_isReady();
        // The call leaves its answer in m_data, where the next device overwrites it; the copy by
        // index is put back in the update pass.
        m_goldenReady[i] = m_data.golden_ready;
        if (total > 0) {
            anyWork = true;
            set_progress(0, total);
            set_status(tr("WAITING"));
        }
    }

    // Update pass, unless no device has anything to do. Every device starts
    // from the run's serial, not from the one the page step wrote into the
    // device before it.
    const QString runSerial = m_data.conf.serial;
    // The stop flag is looked at between devices here, so a device already begun still gets its
    // result, query and records from this loop.
    for (std::size_t i = 0; anyWork && i < m_devices.size() && !m_stop.load(); ++i) {
        setCurrentDevice(m_devices[i]);
        m_data.golden_ready = m_goldenReady[i];
        m_data.conf.serial = runSerial;
        // Cleared for each device, because the serial reported further down is taken from m_data
        // only when this flag is set.
        m_data.serial_written = false;
        set_status(tr("UPDATING"));
        const QDateTime started = QDateTime::currentDateTimeUtc();
        // The label as the search gave it: a device that comes back after a
        // boot change brings its bare name.
        const QString label = QString::fromStdString(m_current->userData(Dlist::RoleDeviceName));
        // Reading the version opens the device, so it is done only when a CSV row or a result
        // record will use it. It must happen before the update, which may replace the firmware.
        const QString versionBefore = m_data.Gen_csv() || m_recording ? read_fw_version() : QString();
        if (m_data.Gen_csv())
            csv_prepare(versionBefore);
        // Without this, a reason left by an earlier device could be reported for this one.
        m_reason.clear();
        const bool ok = Update_device_single();
        const QDateTime ended = QDateTime::currentDateTimeUtc();
        m_serials->finished(ok, ok ? QString() : m_reason);
        emit Update_result(ok);
        set_status(ok ? tr("PASS") : tr("FAIL"));

        // Queried after the update, so inf describes the device as the steps left it; this is also
        // where the record's firmwareAfter comes from.
        FLASH_INF inf;
        m_query.Quiry_Device(m_current, inf);
        QModelIndex index;
        if (!m_current->userData(Dlist::RoleModelIndex, index))
            index = QModelIndex();
        emit Flash_Info(index, inf);
        QString csvFile;
        if (m_data.Gen_csv())
            csvFile = csv_write();
        // Empty unless this device had a serial written; the run's serial alone is not reported as
        // the device's.
        const QString serial = m_data.serial_written ? m_data.conf.serial : QString();
        if (m_recording) {
            // Starts from a copy of the base record, so fields not assigned below keep the run's
            // common values.
            ResultRecord record = m_recordBase;
            record.startedAt = started;
            record.endedAt = ended;
            std::uint32_t uuid = Dlist::kIcUuidUnknown;
            m_current->userData(Dlist::RoleIcUuid, uuid);
            record.icUuid = hex_id(uuid, Dlist::kIcUuidUnknown);
            record.trackId = hex_id(m_current->roleValue(Dlist::RoleTrackId), 0);
            record.usbPort = QString::fromStdString(m_current->userData(Dlist::RoleUsbPort));
            record.label = label;
            record.product = m_data.conf.product;
            record.serial = serial;
            record.firmwareBefore = versionBefore;
            if (inf.fw_ver != "n/a")
                record.firmwareAfter = QString::fromStdString(inf.fw_ver);
            // After a failure this still names the steps that were completed before it.
            record.stepsDone = step_names(m_data.done_steps);
            record.pass = ok;
            record.failure = ok ? QString() : m_reason;
            record.csvFile = csvFile;
            emit Result_Record(m_current, record);
        }
        emit Device_Record(m_current, serial, csvFile);
        emit Device_Result(m_current, ok, m_data.done_steps, ok ? QString() : m_reason);
    }

    m_serials.reset();
    emit Thread_finished();
    {
        // Cleared under the lock before the deletes, so a thread holding m_waitMutex finds null
        // rather than a pointer to a deleted object.
        std::lock_guard<std::mutex> guard(m_waitMutex);
        m_timer = nullptr;
        m_loop = nullptr;
    }
    delete loop;
    delete timer;
}

int QFwUpdateThread::golden_isReady()
{
    // Stays false when the golden option is off or when the open or the boot query fails. With the
    // option on, that means the golden file is counted here and written later.
    bool ready = false;
    if (m_data.BinGD()) {
        Dlist::DEVICE_INF &dev = *m_current;
        dev.open_fd();
        if (dev.is_invalid()) {
            MP_LOG(LogLevel::Critical, "QFwUpdateThread::golden_isReady", "Open device failed.");
        } else {
            std::uint8_t mode = 0;
            if (SptiUpdate().get_boot(dev, &mode) != 0)
                MP_LOG(LogLevel::Critical, "QFwUpdateThread::golden_isReady", "Get boot failed");
            else
                ready = mode == BOOT_GOLDEN || m_data.options.goldenFile.isEmpty();
        }
        dev.close_fd();
    }
    m_data.golden_ready = ready;

    const ToolSettingsData &o = m_data.options;
    int total = 0;
    if (m_data.Step_Fwupdate()) {
        // Counted under the same condition that makes Update_device_single() write it; the two
        // have to change together or the progress will not reach its total.
        if (m_data.BinGD() && !ready)
            total += size_of(o.goldenFile);
        total += size_of(o.binFlashFile);
    }
    if (m_data.Step_LED())
        total += size_of(o.ledFile);
    // A step without a file to measure counts as a single unit.
    if (m_data.Step_PG())
        total += 1;
    if (m_data.Burn_CDROM())
        total += size_of(o.isoFile);
    if (m_data.Step_Disk())
        total += 1;
    if (m_data.Write_MBR())
        total += size_of(o.imgFile);
    if (m_data.Step_PreloadFiles())
        total += preload_entries(o.preloadFolder);
    return total;
}

// Tops up the progress after a successful write. If the file has 1000 bytes and the write reported
// 940, the remaining 60 are added here; after a failure the progress stays where the write left
// it.
int QFwUpdateThread::write_image(const QString &path)
{
    const int before = progressValue();
    const int rc = Update_binary(path);
    // The total counts the whole file; the write reports the bytes of the
    // image's segments only. A written image counts in full.
    if (rc == 0) {
        const int rest = size_of(path) - (progressValue() - before);
        if (rest > 0)
            progress_add(rest);
    }
    return rc;
}

// Returns false so that a step can store its reason and leave Update_device_single() in one
// statement; run() then passes m_reason on.
bool QFwUpdateThread::fail(const QString &reason)
{
    m_reason = reason;
    MP_LOG(LogLevel::Critical, "QFwUpdateThread::Update_device_single", "Update Stopped! reason: %s",
           reason.toLocal8Bit().constData());
    return false;
}

void QFwUpdateThread::step(const char *name)
{
    emit Device_Step(m_current, QString::fromLatin1(name));
}

// Runs the selected steps in a fixed order and stops at the first failure. A step's bit enters
// done_steps only once its last action has succeeded, so after a failure the mask holds exactly
// the completed steps.
bool QFwUpdateThread::Update_device_single()
{
    m_data.done_steps = 0;
    setMatcher(&QFwUpdateThread::match_same_device);
    const ToolSettingsData &o = m_data.options;
    const QString &normal = o.binFlashFile;
    int rc = 0;

    if (m_data.Step_Fwupdate()) {
        if (m_data.BinGD() && !m_data.golden_ready) {
            step("golden");
            rc = write_image(o.goldenFile);
            if (rc != 0)
                return fail(QStringLiteral("Update golden fw failed. (code: %1)").arg(rc));
            // From here on the device has a golden image, so the boot change below goes to golden
            // instead of ROM.
            m_data.golden_ready = true;
        }
        step("firmware");
        // The normal image is written while the device runs from golden or ROM, not from the flash
        // firmware being replaced.
        rc = m_data.golden_ready ? Change_Boot(BOOT_GOLDEN, o.goldenFile, false, true, true)
                                 : Change_Boot(BOOT_ROM, QString(), false, true, true);
        if (rc != 0)
            return fail(QStringLiteral("Direct boot to golden/rom failed."));
        rc = write_image(normal);
        if (rc != 0)
            return fail(QStringLiteral("Update normal fw failed. (code: %1)").arg(rc));
        rc = Change_Boot(BOOT_FLASH, normal, true, true, false);
        if (rc != 0)
            return fail(QStringLiteral("Prewrite boot to normal failed."));
        m_data.done_steps |= donebits::Firmware;
    }

    if (m_data.Step_LED()) {
        step("led");
        rc = led_update(o.ledFile);
        if (rc != 0)
            return fail(QStringLiteral("Led writes failed. (code: %1)").arg(rc));
        m_data.done_steps |= donebits::Led;
    }

    if (m_data.Step_PG()) {
        step("page");
        rc = Pg_update();
        if (rc != 0)
            return fail(m_pageNote.isEmpty()
                            ? QStringLiteral("Pg failed. (code: %1)").arg(rc)
                            : QStringLiteral("Pg failed. (code: %1) %2").arg(rc).arg(m_pageNote));
        m_data.done_steps |= donebits::Page;
    }

    if (m_data.Burn_CDROM()) {
        step("iso");
        Dlist::DEVICE_INF &dev = *m_current;
        dev.open_fd();
        // is_cdrom() is asked only if the open succeeded; a device that cannot be opened counts as
        // no CD-ROM and goes straight to the burn. The handle is closed before any boot change.
        const bool cdrom = !dev.is_invalid() && SptiUpdate().is_cdrom(dev);
        dev.close_fd();
        if (cdrom && Change_Boot(BOOT_FLASH, normal, false, true, true) != 0)
            return fail(QStringLiteral("Direct boot to flash failed."));
        rc = Burn_iso();
        if (rc != 0)
            return fail(QStringLiteral("Burn iso failed. (code: %1)").arg(rc));
        m_data.done_steps |= donebits::Iso;
    }

    if (m_data.Step_Disk()) {
        step("format");
        if (Change_Boot(BOOT_FLASH, normal, false, true, true) != 0)
            return fail(QStringLiteral("Direct boot to flash disk failed."));
        // Set by clean_mbr() when it disabled a shadow MBR; only then is the extra restart below
        // made.
        bool cleaned = false;
        if (clean_mbr(&cleaned) != 0)
            return fail(QStringLiteral("Clean mbr failed."));
        // A shadow MBR that was just disabled takes effect at a restart.
        if (cleaned && Change_Boot(BOOT_FLASH, normal, true, true, true) != 0)
            return fail(QStringLiteral("Direct boot to flash failed."));
        rc = Format_drive();
        if (rc != 0) {
            MP_LOG(LogLevel::Critical, "QFwUpdateThread::Format_drive", "Error(%d)", rc);
            return fail(QStringLiteral("Format disk failed. (code: %1)").arg(rc));
        }
        // Matches the single unit that golden_isReady() counted for this step.
        progress_add(1);
        m_data.done_steps |= donebits::Format;
    }

    // Has to follow the format step, whose clean_mbr() would disable a shadow MBR written before
    // it.
    if (m_data.Write_MBR()) {
        step("mbr");
        if (Change_Boot(BOOT_FLASH, normal, false, true, true) != 0)
            return fail(QStringLiteral("Direct boot to flash disk failed."));
        rc = Write_mbr();
        if (rc != 0)
            return fail(QStringLiteral("Write mbr failed. (code: %1)").arg(rc));
        m_data.done_steps |= donebits::ShadowMbr;
    }

    if (m_data.Step_PreloadFiles()) {
        // Comes after the format step, so the files land on the newly made volume.
        step("preload");
        // The copy needs the volume, which arrives after the disk.
        setMatcher(&QFwUpdateThread::match_device_volume);
        rc = Change_Boot(BOOT_FLASH, normal, false, true, true);
        // Restored before rc is examined, so the wider wait does not outlast this boot change even
        // when it fails.
        setMatcher(&QFwUpdateThread::match_same_device);
        if (rc != 0)
            return fail(QStringLiteral("Direct boot to flash failed."));
        rc = Write_preload_files();
        if (rc != 0)
            return fail(QStringLiteral("Write preload files failed. (code: %1)").arg(rc));
        m_data.done_steps |= donebits::Preload;
    }

    // Runs even when no step was selected. A failure here fails the device although done_steps may
    // show every selected step as done.
    step("boot");
    if (Change_Boot(BOOT_FLASH, normal, false, true, true) != 0)
        return fail(QStringLiteral("Direct boot to flash disk failed."));
    return true;
}

int QFwUpdateThread::Format_drive()
{
    if (!m_formatter) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Format_drive", "No formatter.");
        return -1;
    }
    const ToolSettingsData &o = m_data.options;
    return m_formatter->format(m_current, o.Partition_type, o.Format, o.Vol_Label);
}

// Returns an empty text when the device cannot be opened or the version query fails; callers get
// no other sign of the failure.
QString QFwUpdateThread::read_fw_version()
{
    Dlist::DEVICE_INF &dev = *m_current;
    QString version;
    dev.open_fd();
    if (!dev.is_invalid()) {
        int major = 0, minor = 0, patch = 0;
        if (SptiUpdate().get_fw_ver(dev, &major, &minor, &patch, false) == 0)
            version = fw_version_text(major, minor, patch);
    }
    dev.close_fd();
    return version;
}

// The leading :: selects the free function; without it the name would resolve to this method.
void QFwUpdateThread::csv_prepare(const QString &version)
{
    ::csv_prepare(m_data, version);
}

QString QFwUpdateThread::csv_write()
{
    std::uint32_t uuid = Dlist::kIcUuidUnknown;
    // Set again on failure, so the value does not depend on what the call left in the variable.
    if (!m_current->userData(Dlist::RoleIcUuid, uuid))
        uuid = Dlist::kIcUuidUnknown;
    QString path;
    // The path is handed on only when the write returned 0; an empty result tells run()'s
    // receivers that there is no CSV file for this device.
    if (::csv_write(m_data, csv_device_id(uuid, m_current->roleValue(Dlist::RoleTrackId)),
                    QDate::currentDate(), QDir(workDir()).filePath(QStringLiteral("csv_log")), &path) != 0)
        return QString();
    return path;
}
