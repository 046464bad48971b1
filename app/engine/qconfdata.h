// The configuration summary: the parameter values of the selected
// configuration file as the parameter panel holds them, copied into the run
// data when an update starts.
#pragma once

#include "bridge/page/pg_p.h"

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

struct QConfData {
    // The nine parameter texts, in the panel's order.
    QString manufacturer; // "MANUFACTURE"
    QString product;      // "PRODUCT"
    QString PID;          // 4 lower-case hex digits
    QString VID;          // 4 lower-case hex digits
    QString SCSI_vendor;  // "SCSI_VENDOR"
    QString SCSI_product; // "SCSI_PRODUCT"
    QString bcdDevice;    // 4 lower-case hex digits; empty when the file has none
    QString disk_IPS;     // decimal; empty when the file has none
    QString serial;       // "SERIAL"; the page step replaces it with the serial it wrote

    static constexpr int kCdromCfgBytes = 15;
    // True when the configuration file has a "CDROM_CFG" entry.
    bool has_cdrom_cfg = false;
    std::array<std::uint8_t, kCdromCfgBytes> cdrom_cfg{};

    // The parameter page that read the configuration file; carried for the
    // window, not read by the engine.
    PG_p pg;

    // Stores the value bytes of a "CDROM_CFG" entry: at most 15 of them, the
    // rest zero; an empty entry means no CD-ROM configuration.
    void set_cdrom_cfg(const std::vector<std::uint8_t> &bytes);
    // Bytes 1 to 4 as one little-endian number: the value the ISO step hands
    // to the bridge.
    std::uint32_t cdrom_cfg_value() const;
};
