/*
 * Turns device operations into vendor SCSI commands and moves their data through
 * scsi_pass_through. Register, memory and status calls fill a CmdDescriptor, which read_flash or
 * write_flash packs into a CDB. Longer writes pass through write_mem, which cuts them at page
 * boundaries, and _write_data, which sends an address command and then a data command. The misc
 * register base is kept in the handle, so get_misc_reg_base must succeed before miscRegBase is
 * used.
 */
#include "bridge/sptiusb_p.h"

#include "bridge/le32.h"

#include "bridge/dhandle.h"
#include "bridge/dhandle_p.h"
#include "bridge/spti.h"
#include "common/log.h"
#include "platform/deviceio.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace
{

// The CDB proper starts at bytes[1], after the leading 16, which is why the offsets are written as
// 1 plus the CDB position. The descriptor fills CDB bytes 4 to 11 and the little-endian transfer
// length bytes 12 to 15.
ScsiCdb vendor_cdb(std::uint8_t opcode, const CmdDescriptor &cmd, std::uint32_t length)
{
    ScsiCdb cdb;
    cdb.bytes[0] = 16;
    cdb.bytes[1] = opcode;
    std::memcpy(cdb.bytes + 1 + 4, cmd.bytes, sizeof(cmd.bytes));
    put_le32(cdb.bytes + 1 + 12, length);
    return cdb;
}

} // namespace

// Bytes 2 and 3 keep the zeros of the member initialiser. Code 0x92 with address 0xAC004000 gives
// 92 00 00 00 00 40 00 AC.
CmdDescriptor::CmdDescriptor(std::uint8_t code, std::uint8_t subcmd, std::uint32_t address)
{
    bytes[0] = code;
    bytes[1] = subcmd;
    put_le32(bytes + 4, address);
}

std::uint8_t vendor_direction(std::uint8_t opcode)
{
    static const std::map<std::uint8_t, std::uint8_t> table = {
        {0xE2, platform::kDataIn},
        {0xE3, platform::kDataOut},
        {0xE4, platform::kDataIn},
        {0xE5, platform::kDataOut},
    };
    auto it = table.find(opcode);
    // An opcode outside the table counts as data-out, so a new read opcode must be added above or
    // its data would travel the wrong way.
    return it == table.end() ? static_cast<std::uint8_t>(platform::kDataOut) : it->second;
}

SptiUsb_p::SptiUsb_p()
{
    MP_LOG(LogLevel::Trace, "SptiUsb_p::SptiUsb_p", "%s", "");
}

SptiUsb_p::~SptiUsb_p()
{
    MP_LOG(LogLevel::Trace, "SptiUsb_p::~SptiUsb_p", "%s", "");
}

int SptiUsb_p::read_flash(dHandle &h, const CmdDescriptor &cmd, std::uint32_t length, void *buffer,
                          std::uint32_t timeout, bool ignoreErrors, std::uint8_t *sense)
{
    ScsiCdb cdb = vendor_cdb(kOpVendorRead, cmd, length);
    int rc = scsi_pass_through(h, cdb, buffer, length, vendor_direction(kOpVendorRead), timeout, ignoreErrors,
                               sense);
    // Result 2 for command 0xA6 is returned but not logged, because get_boot and fw_write_unlock
    // treat a failure of that command as an ordinary answer.
    if (rc != 0 && !(rc == 2 && cmd.code() == 0xA6))
        MP_LOG(LogLevel::Critical, "SptiUsb_p::read_flash", "Error: 0x%x. (QNZ_CMD = 0x%02x)", rc,
               cmd.code());
    return rc;
}

int SptiUsb_p::write_flash(dHandle &h, const CmdDescriptor &cmd, std::uint32_t length, const void *buffer,
                           std::uint32_t timeout, bool ignoreErrors, std::uint8_t *sense)
{
    if (cmd.code() == 0x30)
        ignoreErrors = true;
    ScsiCdb cdb = vendor_cdb(kOpVendorWrite, cmd, length);
    // The transport never writes into a data-out buffer.
    int rc = scsi_pass_through(h, cdb, const_cast<void *>(buffer), length, vendor_direction(kOpVendorWrite),
                               timeout, ignoreErrors, sense);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiUsb_p::write_flash",
               "Error: 0x%x. (QNZ_CMD = 0x%02x, subcmd = 0x%02x)", rc, cmd.code(), cmd.subcmd());
    return rc;
}

// Memory and register reads differ only in the command code, 0x92 here and 0xA2 in read_reg. Both
// take an absolute device address.
int SptiUsb_p::read_mem(dHandle &h, std::uint32_t address, void *buffer, std::uint32_t length)
{
    return read_flash(h, CmdDescriptor(0x92, 0, address), length, buffer, m_timeout);
}

int SptiUsb_p::read_reg(dHandle &h, std::uint32_t address, void *buffer, std::uint32_t length)
{
    return read_flash(h, CmdDescriptor(0xA2, 0, address), length, buffer, m_timeout);
}

int SptiUsb_p::write_reg(dHandle &h, std::uint32_t address, const void *data, std::uint32_t length)
{
    return write_flash(h, CmdDescriptor(0x23, 0, address), length, data, m_timeout);
}

int SptiUsb_p::get_misc_reg_base(dHandle &h)
{
    dHandle_p *d = h.d_ptr();
    // Zero means not yet known. A failed INQUIRY leaves it at zero, so the next call tries again.
    if (d->miscRegBase != 0)
        return 0;
    std::uint8_t inquiry[kInquiryLength] = {};
    int rc = InquiryProperty(h, inquiry, 10);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::get_misc_reg_base", "inquiry failed.");
        return rc;
    }
    // The revision is four characters at byte 32 with no terminator, so it is compared with memcmp
    // over exactly four bytes.
    const char *revision = reinterpret_cast<const char *>(inquiry + 32);
    bool old = std::memcmp(revision, "1.00", 4) == 0 || std::memcmp(revision, "2.00", 4) == 0;
    // Only revisions 1.00 and 2.00 use the old base. Any other, such as 1.01 or one that
    // is_supported rejects, gets the new base.
    d->miscRegBase = old ? kMiscBaseOld : kMiscBaseNew;
    return 0;
}

int SptiUsb_p::is_supported(dHandle &h)
{
    std::uint8_t inquiry[kInquiryLength] = {};
    int rc = InquiryProperty(h, inquiry, 10);
    if (rc != 0)
        return rc;
    static const char *const revisions[] = {"1.00", "1.01", "1.02", "2.00", "2.01", "2.02"};
    for (const char *r : revisions)
        if (std::memcmp(inquiry + 32, r, 4) == 0)
            return 0;
    return -1;
}

int SptiUsb_p::get_boot(dHandle &h, std::uint8_t *state)
{
    std::uint8_t b = 0;
    int rc = read_flash(h, CmdDescriptor(0xA6, 0, 0), 1, &b, m_timeout, true);
    // Rom is the fallback: a failed command, or a byte other than 1 and 2, is reported as Rom.
    std::uint8_t s = BOOT_ROM;
    if (rc == 0 && b == 1)
        s = BOOT_FLASH;
    else if (rc == 0 && b == 2)
        s = BOOT_GOLDEN;
    if (state)
        *state = s;
    return 0;
}

// The reads themselves are what counts, and their data is dropped. The boot byte selects the
// address: 1 reads 96 bytes of the signature sector, while anything else, including Golden and a
// failed query, reads 24 bytes at the ROM address. The result is that of the second read alone,
// since rc is overwritten.
int SptiUsb_p::fw_write_unlock(dHandle &h)
{
    std::uint8_t b = 0;
    int rc = read_flash(h, CmdDescriptor(0xA6, 0, 0), 1, &b, m_timeout, true);
    std::uint8_t scratch[96];
    if (rc == 0 && b == 1)
        rc = read_mem(h, kSigSectorAddr, scratch, 96);
    else
        rc = read_mem(h, kRomUnlockAddr, scratch, 24);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiUsb_p::fw_write_unlock", "Error(%d)", rc);
    return rc;
}

int SptiUsb_p::get_fw_ver(dHandle &h, FW_VERSION *version)
{
    // The caller's values are packed into the transfer buffer first and unpacked after the command
    // whatever its result. If a failed command leaves the buffer alone, the caller gets its own
    // values back rather than uninitialised bytes.
    FW_VERSION v = version ? *version : FW_VERSION{};
    std::uint8_t raw[kFwVersionBytes];
    put_le32(raw, v.major);
    put_le32(raw + 4, v.minor);
    put_le32(raw + 8, v.patch);
    put_le32(raw + 12, v.reserved);
    put_le32(raw + 16, v.build_date);
    int rc = read_flash(h, CmdDescriptor(0xA5, 0, 0), kFwVersionBytes, raw, m_timeout, true);
    if (version) {
        version->major = get_le32(raw);
        version->minor = get_le32(raw + 4);
        version->patch = get_le32(raw + 8);
        version->reserved = get_le32(raw + 12);
        version->build_date = get_le32(raw + 16);
    }
    return rc;
}

int SptiUsb_p::get_fw_max_bufSize(dHandle &h, std::uint32_t *size)
{
    std::uint8_t raw[4] = {};
    int rc = read_flash(h, CmdDescriptor(0xCA, 0, 2), 4, raw, m_timeout);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiUsb_p::get_fw_max_bufSize", "Fail or command not support.");
    // The clamp gives callers a usable size in all cases: a failed query that leaves raw at zero
    // becomes 4096, and a reported 0x20000 becomes 65536. The error is still returned, so a caller
    // that only needs a size can ignore it.
    std::uint32_t value = std::min<std::uint32_t>(std::max<std::uint32_t>(get_le32(raw), 4096), 65536);
    if (size)
        *size = value;
    return rc;
}

// The buffer must have room for kFwDbgVarsSize (116) bytes; no length is passed to check against.
int SptiUsb_p::get_fw_dbgvars(dHandle &h, std::uint8_t *buffer)
{
    int rc = read_flash(h, CmdDescriptor(0xB5, 0, 0), kFwDbgVarsSize, buffer, m_timeout);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiUsb_p::get_fw_dbgvars", "Error(%d)", rc);
    return rc;
}

int SptiUsb_p::get_usb3_lnkspeed(dHandle &h, std::uint8_t *speed)
{
    std::uint8_t raw[4] = {};
    int rc = read_reg(h, kUsb3LinkReg, raw, 4);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::get_usb3_lnkspeed", "Error(%d)", rc);
        return rc;
    }
    // Indexed by the low three bits of the register's first byte, so eight entries cover each
    // possible index. A byte of 0x0C gives index 4, which is super speed.
    static const std::uint8_t map[8] = {USB_SPEED_HIGH,    USB_SPEED_FULL,   USB_SPEED_LOW,
                                        USB_SPEED_FULL,    USB_SPEED_SUPER,  USB_SPEED_SUPER_PLUS,
                                        USB_SPEED_UNKNOWN, USB_SPEED_UNKNOWN};
    if (speed)
        *speed = map[raw[0] & 0x07];
    return 0;
}

int SptiUsb_p::read_flash_id(dHandle &h, std::uint32_t *id)
{
    std::uint8_t raw[4] = {};
    int rc = read_flash(h, CmdDescriptor(0xC2, 0, 0), 4, raw, m_timeout);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::read_flash_id", "Read flash id is not support.");
        return rc;
    }
    if (id)
        *id = get_le32(raw);
    return 0;
}

// The state is the raw byte from the device and is left unchanged on failure.
int SptiUsb_p::hwdma_is_enabled(dHandle &h, std::uint8_t *state)
{
    std::uint8_t b = 0;
    int rc = read_flash(h, CmdDescriptor(0xCB, 0, 0), 1, &b, m_timeout);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::hwdma_is_enabled", "Error(%d)", rc);
        return rc;
    }
    if (state)
        *state = b;
    return 0;
}

int SptiUsb_p::hwdma_set_enable(dHandle &h, std::uint8_t wanted)
{
    std::uint8_t current = 0;
    int rc = hwdma_is_enabled(h, &current);
    if (rc != 0)
        return rc;
    // The raw bytes are compared, not their truth values, and the write is skipped when the device
    // already holds the wanted one.
    if (current == wanted)
        return 0;
    rc = write_flash(h, CmdDescriptor(0x4B, 0, 0), 1, &wanted, m_timeout);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiUsb_p::hwdma_set_enable", "Error(%d)", rc);
    return rc;
}

// Stores a signature block, or for a block that begins with the ROM marker sends a one-byte
// command instead and leaves the signature sector alone. Errors from the device calls are returned
// as they are, and -1 stands for bad arguments.
int SptiUsb_p::write_fwsig(dHandle &h, const std::uint8_t *sig, std::uint32_t length)
{
    int rc = 0;
    try {
        // This must come first, because the marker test below reads four bytes from sig.
        if (!sig || length != kFwSigSize)
            throw format_runtime_error("Invalid fwsig block (length %u).", length);
        if (get_le32(sig) == kRomMarker) {
            const std::uint8_t zero = 0;
            rc = write_flash(h, CmdDescriptor(0x01, 0, 0x2379), 1, &zero, m_timeout);
            if (rc != 0)
                throw std::runtime_error("Set fwu_start(Rom) failed.");
        } else {
            // The block is 2048 bytes and the window 4096, so _write_data reads the sector first
            // and the upper half keeps its content.
            rc = write_mem(h, kSigSectorAddr, sig, kFwSigSize, kSigSectorSize);
            if (rc != 0)
                throw std::runtime_error("Write fwsig(flash or golden) failed");
        }
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::write_fwsig", "%s", e.what());
        return rc != 0 ? rc : -1;
    }
}

// Splits a range so that each piece either covers whole pages or lies inside a single page.
// Writing 0x2200 bytes at 0x1F00 with a 65536 window gives 0x100 bytes to finish the first page,
// 0x2000 bytes as two whole pages at 0x2000, and 0x100 bytes at 0x4000. Earlier pieces stay
// written when a later one fails.
int SptiUsb_p::write_mem(dHandle &h, std::uint32_t address, const void *data, std::uint32_t length,
                         std::uint32_t window)
{
    try {
        if (length == 0)
            return 0;
        if (!data)
            throw std::runtime_error("No data to write.");
        // A window below one page would never let an aligned piece start.
        if (window < kPageSize)
            throw format_runtime_error("Invalid write window 0x%x.", window);
        // The sum is made in 64 bits because it would wrap in 32. A range that ends exactly at
        // 0x100000000 is still allowed.
        if (static_cast<std::uint64_t>(address) + length > 0x100000000ull)
            throw format_runtime_error("Write beyond the address space (0x%08x + 0x%x).", address, length);
        const std::uint8_t *p = static_cast<const std::uint8_t *>(data);
        std::uint32_t addr = address;
        std::uint32_t remaining = length;
        while (remaining > 0) {
            const std::uint32_t offset = addr % kPageSize;
            std::uint32_t piece;
            std::uint32_t pieceWindow = kPageSize;
            if (offset == 0 && remaining >= kPageSize) {
                // Rounding down to whole pages keeps the next address aligned: a window of 0x2800
                // sends 0x2000 at a time. The window is then set to the piece, so no read is
                // needed before the write.
                piece = std::min(window, remaining) / kPageSize * kPageSize;
                pieceWindow = piece;
            } else if (offset == 0) {
                piece = remaining;
            } else {
                // Stops at the end of the page, so that the read-modify-write touches one page
                // only.
                piece = std::min(remaining, kPageSize - offset);
            }
            int rc = _write_data(h, addr, p, piece, pieceWindow);
            if (rc != 0)
                return rc;
            addr += piece;
            p += piece;
            remaining -= piece;
        }
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::write_mem", "%s", e.what());
        return -1;
    }
}

// Sends one window of data starting at the page that holds the address. A shorter piece is merged
// into the present content first, so the bytes around it survive. Failures give 1 whatever the
// transport result was; the log of the lower call has the detail.
int SptiUsb_p::_write_data(dHandle &h, std::uint32_t address, const void *data, std::uint32_t length,
                           std::uint32_t window)
{
    try {
        const std::uint32_t page = address / kPageSize * kPageSize;
        const std::uint32_t offset = address - page;
        // As the piece must end within the window, one that is as long as the window has offset 0
        // and can go out directly.
        if (!data || length == 0 || window == 0 || offset + length > window)
            throw format_runtime_error("Invalid piece (0x%08x, 0x%x, window 0x%x).", address, length, window);
        const void *out = data;
        // Declared outside the block below because out may point into it until the data command
        // has been sent.
        std::vector<std::uint8_t> image;
        if (length < window) {
            image.resize(window);
            // A failed read ends the call before any write command, since an incomplete image
            // would overwrite good neighbouring bytes.
            if (read_mem(h, page, image.data(), window) != 0)
                throw std::runtime_error("Read data fail.");
            std::memcpy(image.data() + offset, data, length);
            out = image.data();
        }
        std::uint8_t pageBytes[4];
        put_le32(pageBytes, page);
        // The address goes first, both in the descriptor and as data. Command 0x11 carries no
        // address of its own, so the two must stay together and in this order.
        if (write_flash(h, CmdDescriptor(0x10, 0, page), 4, pageBytes, m_timeout) != 0)
            throw std::runtime_error("Write addr fail.");
        if (write_flash(h, CmdDescriptor(0x11, 0, 0), window, out, m_timeout) != 0)
            throw std::runtime_error("Write data fail.");
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUsb_p::_write_data", "%s", e.what());
        return 1;
    }
}
