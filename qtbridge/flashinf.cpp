/*
 * Holds the information shown for one bridge and turns its raw parameter page into printable
 * records. Decoding first lists the whole key table with "n/a" texts and then overwrites the
 * entries the page yielded, so the list is complete even after a failure. Printing works from that
 * list, so it shows whatever the last decode left.
 */
#include "qtbridge/flashinf.h"

#include "common/log.h"

#include <cstdio>

void FLASH_INF::Reset_FlashInf()
{
    device_name.clear();
    for (std::string *s : {&boot_mode, &ic_pkg_type, &ic_model, &fw_ver, &fw_build_date, &drive_letter, &uuid,
                           &usb_link_speed, &disconn_force_usb2})
        *s = "n/a";
    flash_id = 0;
    flash_id_read = false;
}

int FLASH_INF::Decode_Buf_FlashInf(const std::uint8_t *buf, int len, int major, int minor, int patch)
{
    items.clear();
    for (const PGKey &k : key_table()) {
        PGRecord r;
        r.id = static_cast<int>(k.id);
        r.name = k.name;
        r.size = k.size;
        r.type = k.type;
        r.exclude = k.exclude;
        r.text = "n/a";
        items.push_back(r);
    }
    if (int rc = PGParam_Decode_Buf(buf, len, major, minor, patch)) {
        MP_LOG(LogLevel::Critical, "FLASH_INF::Decode_Buf_FlashInf", "PGParam_Decode_Buf fail code=%d", rc);
        return -1;
    }
    // Items missing from the decoded page keep their placeholder, so the order and count stay
    // those of the key table.
    for (PGRecord &item : items)
        if (const PGRecord *decoded = find_decoded(item.id))
            item = *decoded;
    return 0;
}

void FLASH_INF::Print_FlashInf()
{
    lines.clear();
    std::fputs("\n\n", stdout);
    std::fputs("Print FlashInf :\n", stdout);
    for (const PGRecord &item : items) {
        const PGKey *key = find_key(item.id);
        const std::string name = key ? key->name : std::string();
        // Table, byte array and number texts are printed bare; the other types get double quotes.
        if (item.type == kPgPhyTable || item.type == kPgByteArray || item.type == kPgNumber)
            lines.push_back(name + " : " + item.text);
        else
            lines.push_back(name + " : \"" + item.text + "\"");
    }
    for (const std::string &line : lines) {
        std::fputs(line.c_str(), stdout);
        std::fputs("\n", stdout);
    }
    std::fflush(stdout);
}
