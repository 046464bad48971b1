// The steps that write the bridge's SPI flash: firmware image, LED image and
// parameter page.
#include "app/engine/pagebackup.h"
#include "app/engine/qfwupdatethread.h"
#include "app/engine/serialsource.h"

#include "bridge/page/pg.h"
#include "bridge/sptiperiph.h"
#include "bridge/sptiupdate.h"
#include "common/log.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace
{

using Page = std::array<std::uint8_t, SptiUpdate::kPageMax>;

PageBackup backup_of(const QString &folder, const Dlist::DEVICE_INF &dev)
{
    std::uint32_t uuid = Dlist::kIcUuidUnknown;
    if (!dev.userData(Dlist::RoleIcUuid, uuid))
        uuid = Dlist::kIcUuidUnknown;
    return PageBackup(folder, uuid, dev.roleValue(Dlist::RoleTrackId));
}

// Writes the page and reads it back: true when the device holds it.
bool write_page_verified(SptiUpdate &update, Dlist::DEVICE_INF &dev, const Page &page)
{
    if (update.write_pg(dev, page.data(), SptiUpdate::kPageMax) != 0)
        return false;
    Page readback{};
    if (update.read_pg(dev, readback.data(), SptiUpdate::kPageMax) != 0)
        return false;
    return readback == page;
}

// Makes sure the device holds the page after a firmware write: a page that
// reads back as it was stays (no erase of the signature sector for nothing);
// one the write lost or damaged is written again and read back.
bool page_in_place(SptiUpdate &update, Dlist::DEVICE_INF &dev, const Page &page)
{
    Page now{};
    if (update.read_pg(dev, now.data(), SptiUpdate::kPageMax) == 0 && now == page)
        return true;
    return write_page_verified(update, dev, page);
}

// The device's name on the line: its IC UUID, else its device path.
QString device_name(const Dlist::DEVICE_INF &dev)
{
    std::uint32_t uuid = Dlist::kIcUuidUnknown;
    if (dev.userData(Dlist::RoleIcUuid, uuid) && uuid != Dlist::kIcUuidUnknown)
        return QStringLiteral("%1").arg(uuid, 8, 16, QLatin1Char('0'));
    return QString::fromStdString(dev.userData(Dlist::RoleDevicePath));
}

} // namespace

int QFwUpdateThread::Update_binary(const QString &path)
{
    Dlist::DEVICE_INF &dev = *m_current;
    SptiUpdate update;
    dev.open_fd();
    const PageBackup backup = backup_of(workDir(), dev);
    Page page{};
    int result = 0;
    try {
        if (dev.is_invalid())
            throw std::runtime_error("Invalid dHandle.");
        if (!backup.valid())
            throw std::runtime_error("Neither IC UUID nor track ID names the page backup.");

        // The page read from the device, or the backup a failed run left when
        // the device's own page is blank. A page that cannot be read says
        // nothing about the device's page: it may well be newer than any
        // backup, so the step stops rather than write an older one.
        if (update.read_pg(dev, page.data(), SptiUpdate::kPageMax) != 0)
            throw std::runtime_error("Preserve old pg part failed.");
        Page kept{};
        if (PageBackup::is_blank(page.data(), SptiUpdate::kPageMax) && backup.load(kept.data())) {
            MP_LOG(LogLevel::Warning, "QFwUpdateThread::Update_binary",
                   "%s: the page is blank; writing back the backup %s left by an earlier run.",
                   dev.userData(Dlist::RoleDevicePath).c_str(), backup.path().toLocal8Bit().constData());
            page = kept;
        } else if (!backup.save(page.data())) {
            throw format_runtime_error("Save pg backup %s failed.", backup.path().toLocal8Bit().constData());
        }

        const int rc = update.write_fw_bin(dev, path.toStdString(), [this](int n) { progress_add(n); });
        if (rc != 0) {
            // The page may be damaged as well: try to put it back before giving up.
            if (page_in_place(update, dev, page))
                backup.remove();
            else
                MP_LOG(LogLevel::Critical, "QFwUpdateThread::Update_binary",
                       "Restore of the page failed; the backup %s is kept.",
                       backup.path().toLocal8Bit().constData());
            throw std::runtime_error("Fw writes failed.");
        }
        if (!page_in_place(update, dev, page))
            throw std::runtime_error("Restore old pg part failed.");
        backup.remove();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Update_binary", "FwUpdate fail! %s", e.what());
        result = -1;
    }
    dev.close_fd();
    return result;
}

int QFwUpdateThread::led_update(const QString &path)
{
    Dlist::DEVICE_INF &dev = *m_current;
    SptiUpdate update;
    dev.open_fd();
    int result = 0;
    try {
        if (dev.is_invalid())
            throw std::runtime_error("Invalid dHandle.");
        if (update.write_led_bin(dev, path.toStdString(), [this](int n) { progress_add(n); }) != 0)
            throw std::runtime_error("Led writes failed.");
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::led_update", "Led fail! %s", e.what());
        result = -1;
    }
    dev.close_fd();
    return result;
}

bool QFwUpdateThread::restore_page_from_backup(const char *function)
{
    Dlist::DEVICE_INF &dev = *m_current;
    const PageBackup backup = backup_of(workDir(), dev);
    if (dev.is_invalid() || !backup.exists())
        return false;
    SptiUpdate update;
    Page page{};
    // Only a page read as blank is lost; one that cannot be read is left
    // alone (the step's own write replaces it, or fails).
    if (update.read_pg(dev, page.data(), SptiUpdate::kPageMax) != 0 ||
        !PageBackup::is_blank(page.data(), SptiUpdate::kPageMax))
        return false;
    Page kept{};
    if (!backup.load(kept.data())) {
        MP_LOG(LogLevel::Warning, function, "The page backup %s is damaged; not used.",
               backup.path().toLocal8Bit().constData());
        return false;
    }
    const bool ok = write_page_verified(update, dev, kept);
    MP_LOG(LogLevel::Warning, function, "%s: the page is blank; restoring it from the backup %s %s.",
           dev.userData(Dlist::RoleDevicePath).c_str(), backup.path().toLocal8Bit().constData(),
           ok ? "succeeded" : "failed");
    if (ok)
        backup.remove();
    return ok;
}

int QFwUpdateThread::Pg_update()
{
    Dlist::DEVICE_INF &dev = *m_current;
    m_pageNote.clear();
    // A worker that is not running (a step called on its own) takes serials
    // from the run data's source for this step only.
    std::unique_ptr<SerialSource> own;
    if (!m_serials)
        own = SerialSource::make(m_data.line, m_lineSession);
    SerialSource &serials = m_serials ? *m_serials : *own;
    PG pg;
    SptiUpdate update;
    SptiPeriph periph;
    Page buf{};
    dev.open_fd();
    int result = 0;
    bool began = false;
    try {
        // A page lost by an earlier failed firmware write comes back first,
        // so that the device keeps it should anything below fail.
        restore_page_from_backup("QFwUpdateThread::Pg_update");

        int major = 0, minor = 0, patch = 0;
        if (update.get_fw_ver_from_bin(m_data.options.binFlashFile.toStdString(), &major, &minor, &patch) !=
            0)
            major = minor = patch = 0;
        const std::string cfg = m_data.options.cfgFile.toStdString();

        // Serial: from begin to end the source's locks are held. The serial
        // taken, the file written with it (flushed to the disk) and the page
        // built from that file belong together; the device I/O comes after.
        if (!serials.begin(m_data.options.cfgFile, &m_pageNote))
            throw std::runtime_error("[ERROR]No serial lock.");
        began = true;
        // Empty: the page carries the configuration file's serial.
        QString serial;
        if (m_data.Serial_inc()) {
            result = serials.next(dev, m_data.options.cfgFile, device_name(dev), &serial, &m_pageNote);
            if (result != 0)
                throw serials.fromLine()
                    ? format_runtime_error("[ERROR]No serial from the line database. %d", result)
                    : format_runtime_error("[ERROR]Write configure inc serial failed. %d", result);
        }
        result = serial.isEmpty()
                     ? pg.PGParam_Encode_Buf(dev, cfg, buf.data(), static_cast<int>(buf.size()), major, minor,
                                             patch)
                     : pg.PGParam_Encode_Buf_Serial(dev, cfg, serial.toStdString(), buf.data(),
                                                    static_cast<int>(buf.size()), major, minor, patch);
        if (result != 0)
            throw format_runtime_error("[ERROR]Read pg failed. %d", result);
        serials.end();
        began = false;

        m_data.conf.serial = QString::fromStdString(pg.get_serial_str(dev));
        if (!serials.written(&m_pageNote)) {
            result = -1;
            throw std::runtime_error("[ERROR]Serial not recorded; pg not written.");
        }
        result = update.write_pg(dev, buf.data(), SptiUpdate::kPageMax);
        if (result != 0)
            throw std::runtime_error("[ERROR]Write pg failed.");
        m_data.serial_written = true;
        // The fresh page supersedes any backup of an older one.
        backup_of(workDir(), dev).remove();
        if (m_data.Write_UUID()) {
            // A rerun after a power cut finds the UUID burnt, or burnt in part.
            result = periph.efuse_complete_user_uuid(dev);
            if (result != 0)
                throw format_runtime_error("[ERROR]Write Efuse(UUID) Failed. %d", result);
        }
    } catch (const std::exception &e) {
        if (result == 0)
            result = -1;
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Pg_update", "%s %s%s%s",
               dev.userData(Dlist::RoleDevicePath).c_str(), e.what(), m_pageNote.isEmpty() ? "" : " ",
               m_pageNote.toLocal8Bit().constData());
    }
    if (began)
        serials.end();
    dev.close_fd();
    if (result == 0)
        progress_add(1);
    return result;
}
