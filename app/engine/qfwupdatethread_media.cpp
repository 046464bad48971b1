// The media steps: the ISO image in the bridge's CD-ROM area.
#include "app/engine/flashid.h"
#include "app/engine/qfwupdatethread.h"

#include "bridge/sptiupdate.h"
#include "common/log.h"

#include <stdexcept>

int QFwUpdateThread::Burn_iso()
{
    Dlist::DEVICE_INF &dev = *m_current;
    SptiUpdate update;
    dev.open_fd();
    int result = 0;
    try {
        if (dev.is_invalid())
            throw std::runtime_error("Invalid dHandle.");
        if (!m_data.conf.has_cdrom_cfg)
            throw std::runtime_error("Configure doesn't contain \"CDROM_CFG\" info.");
        std::uint32_t id = 0;
        if (update.read_flash_id(dev, &id) != 0)
            throw std::runtime_error("Get flash ID failed.");
        const char idBytes[4] = {static_cast<char>(id & 0xFF), static_cast<char>((id >> 8) & 0xFF),
                                 static_cast<char>((id >> 16) & 0xFF), static_cast<char>((id >> 24) & 0xFF)};
        static const Flash::FLASH_PRODUCT_TABLE table;
        const int sizeKB = table.get_flash_size_kB(idBytes, 4);
        const std::string iso = m_data.options.isoFile.toStdString();
        const std::uint32_t isoSize = update.get_file_size(iso);
        // A missing file reads as 0xFFFFFFFF and fails here as well.
        if (static_cast<std::uint64_t>(isoSize) >
            static_cast<std::uint64_t>(static_cast<unsigned>(sizeKB)) * 1024u)
            throw format_runtime_error("%s flash size: %d kBytes.",
                                       dev.userData(Dlist::RoleDevicePath).c_str(), sizeKB);
        if (update.write_bin(dev, iso, m_data.conf.cdrom_cfg_value(), [this](int n) { progress_add(n); }) !=
            0)
            throw std::runtime_error("Burn iso failed.");
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QFwUpdateThread::Burn_iso", "Img burn failed. %s", e.what());
        result = -1;
    }
    dev.close_fd();
    return result;
}
