// The device information shown for one bridge: name, boot mode, firmware
// version and build date, controller model, link speed, the force-USB2
// setting, the decoded parameter page, and the volume on its disk. Every
// text that could not be read holds "n/a". A copyable value that travels in
// queued signals ("FLASH_INF").
#pragma once

#include "bridge/page/pg_p.h"
#include "bridge/page/pgrecord.h"

#include <QMetaType>

#include <cstdint>
#include <string>
#include <vector>

class FLASH_INF : public virtual PG_p
{
public:
    FLASH_INF() = default;
    FLASH_INF(const FLASH_INF &) = default;
    FLASH_INF &operator=(const FLASH_INF &) = default;
    ~FLASH_INF() override = default;

    // Presets: device_name empty, the other narrow texts "n/a"; the wide
    // texts and the items stay.
    void Reset_FlashInf();

    // Rebuilds the items from the key table and fills them from the page;
    // 0, or -1 when the page does not decode (every item then reads "n/a").
    int Decode_Buf_FlashInf(const std::uint8_t *buf, int len, int major, int minor, int patch);

    // Builds `lines` from the items and writes them to standard output.
    void Print_FlashInf();

    std::vector<PGRecord> items;
    std::vector<std::string> lines;
    std::string device_name;
    std::string boot_mode;
    std::string ic_pkg_type;
    std::string ic_model;
    std::string fw_ver;
    std::string fw_build_date;
    std::wstring partition_style;
    std::wstring file_system;
    std::wstring volume_label;
    std::string drive_letter;
    std::string uuid;
    std::string usb_link_speed;
    std::string disconn_force_usb2;
    // The flash part's identification bytes (byte 0 in the low byte), for
    // the window's image filter; valid only when flash_id_read.
    std::uint32_t flash_id = 0;
    bool flash_id_read = false;
};

Q_DECLARE_METATYPE(FLASH_INF)
