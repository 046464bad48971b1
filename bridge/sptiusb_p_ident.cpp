// SptiUsb_p: controller model identification, the version record from the
// series' memory map, and the track ID.
#include "bridge/sptiusb_p.h"

#include "bridge/dhandle.h"
#include "bridge/dhandle_p.h"
#include "bridge/icseries.h"
#include "bridge/le32.h"
#include "bridge/trackid.h"
#include "common/log.h"

#include <stdexcept>

// Collects the identification values from registers and looks up the model that matches them. A
// failed read throws to the handler below and leaves series untouched, whereas a lookup without a
// match still overwrites it and returns -2.
int SptiUsb_p::get_icnode(dHandle &h, ICSeries *series)
{
    try {
        // The registers are given relative to this base, which depends on the product revision, so
        // it has to be known before the first read.
        if (get_misc_reg_base(h) != 0)
            throw std::runtime_error("Get misc register base fail.");
        const std::uint32_t base = h.d_ptr()->miscRegBase;
        std::uint8_t raw[4] = {};

        int rc = read_reg(h, base + kRegHwId, raw, 4);
        if (rc != 0) {
            MP_LOG(LogLevel::Critical, "SptiUsb_p::read_hwid", "Error(%d)", rc);
            throw std::runtime_error("Get hwid fail.");
        }
        const std::uint32_t hw = get_le32(raw);
        ICSeries::IdMap ids;
        // One register holds both values: 0xA0010002 gives hardware id 0xA001 and revision 2.
        ids[ICSeries::kHwId] = hw >> 16;
        ids[ICSeries::kHwRev] = hw & 0xFFFF;

        rc = read_reg(h, base + kRegIntId, raw, 4);
        if (rc != 0) {
            MP_LOG(LogLevel::Critical, "SptiUsb_p::read_intID", "Error(%d)", rc);
            throw std::runtime_error("Get intid fail.");
        }
        ids[ICSeries::kIntId] = (get_le32(raw) >> 16) & 0xFF;

        // The package type is read for this hardware id only. For others the key is not set in the
        // map, so the lookup goes by the remaining values.
        if (ids[ICSeries::kHwId] == 0xA001) {
            rc = read_reg(h, base + kRegPkgType, raw, 4);
            if (rc != 0) {
                MP_LOG(LogLevel::Critical, "SptiUsb_p::read_pkgtype", "Error(%d)", rc);
                throw std::runtime_error("Get pkgtype fail.");
            }
            const std::uint32_t v = get_le32(raw);
            // The field's place and width depend on the register base. For v = 0x28000000 the old
            // base gives 5 from bits 27 to 29, and the new one gives 2 from bits 28 and 29.
            ids[ICSeries::kPkgType] = base == kMiscBaseOld ? (v >> 27) & 0x7 : (v >> 28) & 0x3;
        }

        ICSeries found;
        const bool ok = found.find_model(ids);
        if (series)
            *series = found;
        return ok ? 0 : -2;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::get_icnode", "%s", e.what());
        return -1;
    }
}

// Reads the version from device memory, at an address known only once the model is identified, so
// an unmatched model fails here with -2. Unlike the command form, it leaves version unchanged on
// failure.
int SptiUsb_p::get_fw_ver(dHandle &h, FW_VERSION *version, bool fromSeries)
{
    if (!fromSeries)
        return get_fw_ver(h, version);
    // Declared outside the try block so that the handler can return the code of the failed step.
    int rc = 0;
    try {
        ICSeries series;
        rc = get_icnode(h, &series);
        if (rc != 0)
            throw format_runtime_error("Check icseries error. %d", rc);
        const std::uint32_t address = series.property(ICSeries::kFwVerAddr);
        std::uint8_t raw[24] = {};
        rc = read_mem(h, address, raw, sizeof raw);
        if (rc != 0)
            throw format_runtime_error("Read fw version at 0x%08x fail. %d", address, rc);
        if (version) {
            // The structure in memory has one more word in front than the command's record, so the
            // fields start at offset 4 and fill the 24 bytes.
            version->major = get_le32(raw + 4);
            version->minor = get_le32(raw + 8);
            version->patch = get_le32(raw + 12);
            version->reserved = get_le32(raw + 16);
            version->build_date = get_le32(raw + 20);
        }
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::get_fw_ver", "%s", e.what());
        return rc != 0 ? rc : -1;
    }
}

int SptiUsb_p::write_trackID_autogen(dHandle &h, std::uint32_t *trackId)
{
    std::uint32_t value = 0;
    // Cleared first, so that a caller sees 0 when the register cannot be read.
    if (trackId)
        *trackId = 0;
    std::uint8_t raw[4] = {};
    if (get_misc_reg_base(h) != 0 || read_reg(h, h.d_ptr()->miscRegBase + kRegTrackId, raw, 4) != 0) {
        MP_LOG(LogLevel::Warning, "SptiUsb::write_trackID_autogen", "Unable to read trackID.");
        return -1;
    }
    value = get_le32(raw);
    // Zero counts as not set. Any other value is returned as it is and nothing is written, so
    // repeated calls keep an existing ID.
    if (value == 0) {
        value = trackid_from_time(trackid_time_100ns());
        std::uint8_t out[4];
        put_le32(out, value);
        const int rc = write_reg(h, h.d_ptr()->miscRegBase + kRegTrackId, out, 4);
        // The new value is handed out even when the write failed, so the caller must check the
        // result before relying on the device holding it.
        if (trackId)
            *trackId = value;
        return rc;
    }
    if (trackId)
        *trackId = value;
    return 0;
}
