// SptiUpdate_p: boot switching, restart and the boot-control register.
#include "bridge/sptiupdate_p.h"

#include "bridge/dhandle.h"
#include "bridge/dhandle_p.h"
#include "bridge/fwimage.h"
#include "bridge/le32.h"
#include "common/log.h"

#include <stdexcept>

namespace
{

// The boot-control register with the selector's bits replaced by those of v.
std::uint32_t apply_selector(std::uint32_t reg, int selector, std::uint32_t v)
{
    // The selector is the position of the field's lowest bit: 0 is bit 0, 1 is bits 1 to 2, 3 is
    // bits 3 to 5, 6 is bit 6. The multiplication shifts v into place and the mask drops what does
    // not fit. With reg 0xFF, selector 3 and v 2, clearing gives 0xC7 and adding 0x10 gives 0xD7.
    switch (selector) {
    case 0:
        return (reg & ~0x01u) | (v & 1u);
    case 1:
        return (reg & ~0x06u) | ((v * 2u) & 0x06u);
    case 3:
        return (reg & ~0x38u) | ((v * 8u) & 0x38u);
    case 6:
        return (reg & ~0x40u) | ((v * 64u) & 0x40u);
    default:
        // An unknown selector changes nothing, so write_risc_dummy14 then writes back the value it
        // has just read.
        return reg;
    }
}

} // namespace

// The switch is made by the signature block written at the end. For Flash and Golden the block
// comes from the image, and it is sent only after the header read, the boot kind and the fit with
// the device have all passed.
int SptiUpdate_p::change_boot_to(dHandle &h, int target, const std::string &path)
{
    fwsig sig;
    if (target == BOOT_FLASH || target == BOOT_GOLDEN) {
        const int rc = get_header_from_bin(path, sig.bytes.data(), fwsig::kSize);
        if (rc != 0) {
            MP_LOG(LogLevel::Critical, "SptiUpdate_p::change_boot_to", "Get bin fwsig failed.");
            return rc;
        }
        // A Golden image given for a Flash target is refused here with -1, before the device is
        // touched.
        if (sig.boot_kind() != target) {
            MP_LOG(LogLevel::Critical, "SptiUpdate_p::change_boot_to",
                   "Target boot and bin boot mismatches.");
            return -1;
        }
        // The fit check reports a mismatch by throwing, which becomes -1 here.
        try {
            check_image_fits_device(h, path);
        } catch (const std::exception &e) {
            MP_LOG(LogLevel::Critical, "SptiUpdate_p::change_boot_to", "%s", e.what());
            return -1;
        }
    } else {
        // The current block with the ROM marker: the command layer turns it
        // into the boot ROM's update-mode command and writes nothing.
        read_mem(h, kSigSectorAddr, sig.bytes.data(), fwsig::kSize);
        // Has to follow the read, which fills the whole block and would overwrite the marker.
        sig.set_magic(fwsig::kMagicRom);
    }
    return write_fwsig(h, sig.bytes.data(), fwsig::kSize);
}

// The USB2 bit must be written before the restart, since the handle is closed afterwards. If that
// write reports an error, its code is returned, no restart is sent and the handle stays open.
int SptiUpdate_p::fw_restart(dHandle &h, bool forceUsb2, std::uint8_t mode)
{
    int rc = 0;
    try {
        rc = write_risc_dummy14(h, 0, forceUsb2 ? 1u : 0u);
        if (rc != 0)
            throw format_runtime_error("Force USB2 failed. %d", rc);
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::fw_restart", "%s", e.what());
        return rc;
    }
    const std::uint8_t zero = 0;
    rc = write_flash(h, CmdDescriptor(0x30, mode, 0), 1, &zero, timeout(), true);
    // Runs whatever the restart command returned; rc still carries that result to the caller.
    h.close();
    return rc;
}

// Reads the whole register, replaces one field and writes all four bytes back, so the fields of
// other selectors keep their values. If the read fails nothing is written.
int SptiUpdate_p::write_risc_dummy14(dHandle &h, int selector, std::uint32_t value)
{
    // Must come first: the address below is built from the register base held in the handle.
    if (get_misc_reg_base(h) != 0)
        return -1;
    const std::uint32_t address = h.d_ptr()->miscRegBase + kRegRiscDummy14;
    std::uint8_t raw[4] = {};
    int rc = read_reg(h, address, raw, 4);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::write_risc_dummy14", "read risc dummy14 failed");
        return rc;
    }
    const std::uint32_t v = apply_selector(get_le32(raw), selector, value);
    std::uint8_t out[4];
    put_le32(out, v);
    rc = write_reg(h, address, out, 4);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::write_risc_dummy14", "write risc dummy14 failed");
    return rc;
}

int SptiUpdate_p::read_risc_dummy14(dHandle &h, std::uint8_t *bit)
{
    if (get_misc_reg_base(h) != 0)
        return -1;
    std::uint8_t raw[4] = {};
    const int rc = read_reg(h, h.d_ptr()->miscRegBase + kRegRiscDummy14, raw, 4);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::read_risc_dummy14", "read risc dummy14 failed");
        return rc;
    }
    // The register is stored lowest byte first, so raw[0] holds bits 0 to 7. `bit` may be null,
    // which leaves a plain test that the register can be read.
    if (bit)
        *bit = raw[0] & 1u;
    return 0;
}

int SptiUpdate_p::set_force_disk(dHandle &h, bool flag)
{
    // Selector 6 is bit 6: with the flag set a register value of 0x01 becomes 0x41, with it
    // cleared 0x41 becomes 0x01.
    return write_risc_dummy14(h, 6, flag ? 1u : 0u);
}
