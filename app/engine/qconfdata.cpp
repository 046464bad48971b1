/*
 * Stores a "CDROM_CFG" entry in a fixed 15-byte array and reads one number back from it.
 */
#include "app/engine/qconfdata.h"

#include "bridge/le32.h"

#include <algorithm>

void QConfData::set_cdrom_cfg(const std::vector<std::uint8_t> &bytes)
{
    cdrom_cfg.fill(0);
    const std::size_t n = std::min<std::size_t>(bytes.size(), cdrom_cfg.size());
    std::copy_n(bytes.begin(), n, cdrom_cfg.begin());
    has_cdrom_cfg = !bytes.empty();
}

std::uint32_t QConfData::cdrom_cfg_value() const
{
    // Skips byte 0: bytes 01 10 20 30 40 give 0x40302010.
    return get_le32(cdrom_cfg.data() + 1);
}
