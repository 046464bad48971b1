// The vendor command layer: the bridge's two vendor operation codes (read
// 0xE2, write 0xE3) with a command code, sub-command, 32-bit address or
// parameter and 32-bit length, and the operations built on single commands.
// Every operation returns 0, a transport result, or -1 for a failure of its
// own, and logs its failures.
#pragma once

#include "bridge/bridgetypes.h"

#include <cstdint>

class dHandle;
class ICSeries;

// CDB bytes 4 to 11: command code, sub-command, two zero bytes, 32-bit
// little-endian address or parameter.
struct CmdDescriptor {
    std::uint8_t bytes[8] = {};
    CmdDescriptor() = default;
    CmdDescriptor(std::uint8_t code, std::uint8_t subcmd, std::uint32_t address);
    std::uint8_t code() const { return bytes[0]; }
    std::uint8_t subcmd() const { return bytes[1]; }
};

constexpr std::uint8_t kOpVendorRead = 0xE2;
constexpr std::uint8_t kOpVendorWrite = 0xE3;

// Data direction of a vendor operation code (0xE2 / 0xE4 in, anything else out).
std::uint8_t vendor_direction(std::uint8_t opcode);

// Device addresses the commands reach.
constexpr std::uint32_t kSigSectorAddr = 0xAC004000;
constexpr std::uint32_t kSigSectorSize = 4096;
constexpr std::uint32_t kFwSigSize = 2048;
constexpr std::uint32_t kRomUnlockAddr = 0x8C013000;
constexpr std::uint32_t kMiscBaseOld = 0xB3500000;
constexpr std::uint32_t kMiscBaseNew = 0xB3700000;
constexpr std::uint32_t kUsb3LinkReg = 0xB300C70C;
constexpr std::uint32_t kRomMarker = 0x52417643;
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kFwDbgVarsSize = 116;
// Registers relative to the misc register base.
constexpr std::uint32_t kRegPkgType = 16;
constexpr std::uint32_t kRegIntId = 196;
constexpr std::uint32_t kRegHwId = 200;
constexpr std::uint32_t kRegTrackId = 216;
constexpr std::uint32_t kRegRiscDummy14 = 248;

class SptiUsb_p
{
public:
    SptiUsb_p();
    virtual ~SptiUsb_p();
    SptiUsb_p(const SptiUsb_p &) = delete;
    SptiUsb_p &operator=(const SptiUsb_p &) = delete;

    // The generic vendor read (0xE2) and write (0xE3). write_flash always
    // ignores errors for command 0x30.
    int read_flash(dHandle &h, const CmdDescriptor &cmd, std::uint32_t length, void *buffer,
                   std::uint32_t timeout, bool ignoreErrors = false, std::uint8_t *sense = nullptr);
    int write_flash(dHandle &h, const CmdDescriptor &cmd, std::uint32_t length, const void *buffer,
                    std::uint32_t timeout, bool ignoreErrors = false, std::uint8_t *sense = nullptr);

    int read_mem(dHandle &h, std::uint32_t address, void *buffer, std::uint32_t length);
    int read_reg(dHandle &h, std::uint32_t address, void *buffer, std::uint32_t length);
    int write_reg(dHandle &h, std::uint32_t address, const void *data, std::uint32_t length);

    // Reads and caches the misc register base in the handle (once).
    int get_misc_reg_base(dHandle &h);
    // 0 when the product revision is one the tool serves, -1 when not, or
    // the INQUIRY failure.
    int is_supported(dHandle &h);

    // Always 0; the state is Rom, Flash or Golden.
    int get_boot(dHandle &h, std::uint8_t *state);
    int fw_write_unlock(dHandle &h);
    int get_fw_ver(dHandle &h, FW_VERSION *version);
    // Size clamped to 4096..65536 whatever the result.
    int get_fw_max_bufSize(dHandle &h, std::uint32_t *size);
    int get_fw_dbgvars(dHandle &h, std::uint8_t *buffer);
    int get_usb3_lnkspeed(dHandle &h, std::uint8_t *speed);
    int read_flash_id(dHandle &h, std::uint32_t *id);
    int hwdma_is_enabled(dHandle &h, std::uint8_t *state);
    int hwdma_set_enable(dHandle &h, std::uint8_t wanted);

    int write_fwsig(dHandle &h, const std::uint8_t *sig, std::uint32_t length);
    // Writes device memory piece by piece (window: 4096 for the signature
    // sector, the firmware's largest transfer for flash); 0 or the first failure.
    int write_mem(dHandle &h, std::uint32_t address, const void *data, std::uint32_t length,
                  std::uint32_t window);
    // One piece, read-modify-write when shorter than the window; 0 or 1.
    int _write_data(dHandle &h, std::uint32_t address, const void *data, std::uint32_t length,
                    std::uint32_t window);

    // Controller model (sptiusb_p_ident.cpp). Reads the identification
    // registers and looks the model up: 0 found, -2 no model matched (the
    // series is then empty), -1 a register read failed.
    int get_icnode(dHandle &h, ICSeries *series);
    // With fromSeries, the version record is read from the firmware version
    // structure in device memory at the series' address instead of asking
    // the running firmware.
    int get_fw_ver(dHandle &h, FW_VERSION *version, bool fromSeries);
    // The track ID: the device's when set, else a new one written to it.
    // 0 with the value, -1 when the register cannot be read, or the write's result.
    int write_trackID_autogen(dHandle &h, std::uint32_t *trackId);

    std::uint32_t timeout() const { return m_timeout; }

private:
    std::uint32_t m_timeout = 10;
    [[maybe_unused]] std::uint32_t m_setting = 12; // not used by these commands
};
