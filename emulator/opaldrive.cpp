/*
 * Models a self-encrypting drive's answers to coded requests. Queries fill a zeroed reply from the
 * configuration and current flags; actions take a credential from the request, check it and change
 * ownership, locking or shadow MBR state. An unknown code or wrong length throws, while later
 * refusals come back as status bytes. Activating the locking SP copies the SID credential into the
 * admin credential that the locking requests are checked against, so activation has to come first.
 * A text dump carries the lasting flags, and loading it rebuilds the credentials.
 */
#include "emulator/opaldrive.h"

#include "emulator/bytes.h"
#include "emulator/checkcondition.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace emu
{

namespace
{

constexpr std::uint8_t kOk = 0;
constexpr std::uint8_t kNotAuthorized = 1;
constexpr std::uint8_t kSpBusy = 3;
constexpr std::uint8_t kInsufficientSpace = 9;
constexpr std::uint8_t kInvalidParameter = 12;
constexpr std::uint8_t kLockedOut = 18;
constexpr std::uint8_t kFailed = 63;

// Doubles as a marker: query() and save() compare sid_pin_ with this value to report a foreign
// owner, so a configured MSID must differ from it.
constexpr char kForeignPin[] = "owned-elsewhere";

[[noreturn]] void bad_length()
{
    throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
}

// Credential of the block form: byte 1 = length, bytes 2..33 = the credential.
bool block_credential(const std::uint8_t *p, std::string *out)
{
    if (p[1] > 32)
        return false;
    out->assign(reinterpret_cast<const char *>(p + 2), p[1]);
    return true;
}

// Credential of the range form: byte 9 = length, bytes 10..41.
bool range_credential(const std::uint8_t *p, std::string *out)
{
    if (p[9] > 32)
        return false;
    out->assign(reinterpret_cast<const char *>(p + 10), p[9]);
    return true;
}

std::uint32_t chunk_header(std::uint32_t offset)
{
    if (offset < 64)
        return 30;
    if (offset < 256)
        return 31;
    if (offset < 4096)
        return 32;
    return 34;
}

} // namespace

OpalDrive::OpalDrive(const OpalConfig &config, const std::string &table_path)
    : config_(config), table_(table_path, config.present ? config.mbr_table_size : 0)
{
    factory_reset();
    // Has to follow factory_reset(), which puts the MSID back and clears owned_.
    if (config_.foreign_owner) {
        owned_ = true;
        sid_pin_ = kForeignPin;
    }
}

// Leaves failed_ and locked_out_ alone; action 7 gets here only after authenticate() has found no
// lock and cleared the count.
void OpalDrive::factory_reset()
{
    sid_pin_ = config_.msid;
    admin_pin_.clear();
    owned_ = false;
    locking_active_ = false;
    range_set_up_ = false;
    mbr_enabled_ = config_.mbr_fixed;
    mbr_done_ = false;
    mbr_high_ = 0;
    table_.clear();
}

void OpalDrive::power_cycle()
{
    // The done flag does not outlive power, so an enabled shadow MBR is shown again after a
    // re-plug.
    mbr_done_ = false;
    failed_ = 0;
    // A drive scripted as locked out is so at its first power-up only.
    locked_out_ = first_power_ && config_.locked_out;
    first_power_ = false;
}

std::uint8_t OpalDrive::authenticate(const std::string &credential, const std::string &pin)
{
    if (locked_out_)
        return kLockedOut;
    if (credential != pin) {
        // One counter serves both the SID and the admin credential. With try_limit 5, the fifth
        // miss in a row still answers 1 but sets the lock, and the sixth attempt gets 18 even with
        // the right credential.
        if (++failed_ >= config_.try_limit)
            locked_out_ = true;
        return kNotAuthorized;
    }
    failed_ = 0;
    return kOk;
}

std::uint8_t OpalDrive::query(std::uint8_t code, std::uint8_t *out, std::uint32_t length)
{
    static const std::uint32_t kLengths[][2] = {{19, 72}, {20, 71}, {23, 16}, {24, 36}};
    const auto *row = std::find_if(std::begin(kLengths), std::end(kLengths),
                                   [code](const std::uint32_t *r) { return r[0] == code; });
    if (row == std::end(kLengths))
        throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
    if (length != (*row)[1])
        bad_length();
    std::memset(out, 0, length);
    switch (code) {
    case 19: // discovery
        out[1] = 70;
        if (config_.present) {
            // A foreign-owned drive without a fixed shadow MBR gives 0x10 | 0x08 = 0x18 here.
            out[2] =
                std::uint8_t(0x10 | (sid_pin_ == kForeignPin ? 0x08 : 0) | (config_.mbr_fixed ? 0x04 : 0));
            out[3] =
                std::uint8_t((owned_ ? 0x01 : 0) | (locking_active_ ? 0x02 : 0) | (mbr_enabled_ ? 0x04 : 0) |
                             (mbr_done_ ? 0x08 : 0) | (locked_out_ ? 0x10 : 0));
        }
        return kOk;
    case 20: { // identify
        const char model[] = "EMULATED NVME SSD";
        std::memcpy(out, model, sizeof model - 1);
        return kOk;
    }
    case 23: // properties
        if (!config_.present)
            return kFailed;
        put_le32(out, config_.max_packet);
        put_le32(out + 4, config_.max_packet);
        return kOk;
    default: // 24, MSID
        if (!config_.present)
            return kFailed;
        out[1] = std::uint8_t(std::min<std::size_t>(config_.msid.size(), 255));
        std::memcpy(out + 2, config_.msid.data(), std::min<std::size_t>(config_.msid.size(), 32));
        return kOk;
    }
}

std::uint8_t OpalDrive::action(std::uint8_t code, const std::uint8_t *data, std::uint32_t length,
                               bool hw_dma_on)
{
    static const std::uint32_t kLengths[][2] = {{3, 36},  {4, 52},  {7, 37}, {8, 72}, {11, 52},
                                                {12, 44}, {15, 44}, {16, 0}, {17, 37}};
    const auto *row = std::find_if(std::begin(kLengths), std::end(kLengths),
                                   [code](const std::uint32_t *r) { return r[0] == code; });
    if (row == std::end(kLengths))
        throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
    // Action 16 carries a variable payload, so its table entry of 0 is not compared; the 64-byte
    // minimum keeps the fixed fields read below, up to byte 51, inside the buffer.
    if (code == 16 ? length < 64 : length != (*row)[1])
        bad_length();
    if (!config_.present)
        return kFailed;

    std::string cred;
    const bool cred_ok =
        (code == 8 || code == 11) ? range_credential(data, &cred) : block_credential(data, &cred);
    if (!cred_ok)
        return kInvalidParameter;

    switch (code) {
    case 3: { // take ownership
        const std::uint8_t rc = authenticate(cred, sid_pin_);
        if (rc == kOk) {
            owned_ = true;
            sid_pin_ = cred;
        }
        return rc;
    }
    case 4: { // activate the locking SP
        // Parameters are checked before the credential, so a malformed request does not use up a
        // try.
        if (le32(data + 36) != 0 || data[40] != 1)
            return kInvalidParameter;
        const std::uint8_t rc = authenticate(cred, sid_pin_);
        if (rc == kOk) {
            // Only the first activation copies the SID credential; repeating it on an active SP
            // leaves the admin credential alone.
            if (!locking_active_)
                admin_pin_ = sid_pin_;
            locking_active_ = true;
        }
        return rc;
    }
    case 7: { // revert the TPer
        if (data[36] != 0)
            return kInvalidParameter;
        const std::uint8_t rc = authenticate(cred, sid_pin_);
        if (rc == kOk)
            factory_reset();
        return rc;
    }
    case 11: // MSID check: a comparison, not an authentication
        // Returns before any authenticate() call, so it neither touches the failure count nor is
        // blocked by a lockout.
        return (locking_active_ && mbr_enabled_ && cred == admin_pin_) ? kOk : kFailed;
    default:
        break;
    }

    // The rest authenticate to the locking SP.
    if (!locking_active_)
        return locked_out_ ? kLockedOut : kFailed;
    // Tested ahead of authenticate(), so a busy answer costs no try.
    if (code == 16 && hw_dma_on)
        return kSpBusy; // the MBR table is written by the firmware, not while hardware DMA owns the drive
    const std::uint8_t rc = authenticate(cred, admin_pin_);
    if (rc != kOk)
        return rc;
    switch (code) {
    case 8:
        range_set_up_ = true;
        return kOk;
    case 12:
        mbr_enabled_ = true;
        mbr_done_ = false;
        return kOk;
    case 15:
        if (data[36] > 1)
            return kInvalidParameter;
        mbr_done_ = data[36] == 1;
        return kOk;
    case 17:
        if (data[36] > 1)
            return kInvalidParameter;
        // Undoes activation only: owned_, sid_pin_ and the table's contents stay, unlike action 7.
        // A fixed shadow MBR comes back enabled.
        admin_pin_.clear();
        locking_active_ = false;
        range_set_up_ = false;
        mbr_enabled_ = config_.mbr_fixed;
        mbr_done_ = false;
        return kOk;
    default: { // 16, one chunk of the MBR table
        const std::uint32_t offset = le32(data + 40);
        const std::uint32_t n = le32(data + 48);
        const bool header_flag = data[38] != 0;
        // data[36] marks the first chunk: it must be 1 at offset 0 and 0 at other offsets.
        if (data[38] > 1 || data[36] != (offset == 0 ? 1 : 0))
            return kInvalidParameter;
        const std::uint64_t header = header_flag ? chunk_header(offset) : 0;
        // A chunk at offset 0 with the header flag and 512 bytes needs 56 + 30 + 512 + 8 = 606
        // bytes; without the flag it needs 56 + 512 = 568. The 64-bit sum keeps a huge n from
        // wrapping past the check.
        const std::uint64_t need = 56 + header + n + (header_flag ? 8 : 0);
        if (need > length)
            return kInvalidParameter;
        if (std::uint64_t(offset) + n > table_.size())
            return kInsufficientSpace;
        if (!table_.write(offset, data + 56 + header, n))
            return kFailed;
        mbr_high_ = std::max<std::uint64_t>(mbr_high_, std::uint64_t(offset) + n);
        return kOk;
    }
    }
}

bool OpalDrive::read_table(std::uint64_t offset, std::uint8_t *out, std::uint64_t length) const
{
    return table_.read(offset, out, length);
}

OpalState OpalDrive::state() const
{
    OpalState s;
    s.present = config_.present;
    s.owned = owned_;
    s.locking_active = locking_active_;
    s.range_set_up = range_set_up_;
    s.mbr_enabled = mbr_enabled_;
    s.mbr_done = mbr_done_;
    s.locked_out = locked_out_;
    s.failed_tries = failed_;
    s.mbr_bytes_written = mbr_high_;
    return s;
}

// Credentials, mbr_done_ and the lockout state are left out; the foreign line records only whether
// the marker credential is set.
std::string OpalDrive::save() const
{
    std::ostringstream o;
    o << "owned " << owned_ << "\nlocking " << locking_active_ << "\nrange " << range_set_up_
      << "\nmbr_enabled " << mbr_enabled_ << "\nmbr_high " << mbr_high_ << "\nforeign "
      << (sid_pin_ == kForeignPin) << "\n";
    return o.str();
}

void OpalDrive::load(const std::string &text)
{
    std::istringstream in(text);
    std::string key;
    std::uint64_t v = 0;
    // Reads pairs of key and number until one fails to parse; unknown keys are skipped, and flags
    // whose key is missing keep their current value.
    while (in >> key >> v) {
        if (key == "owned")
            owned_ = v != 0;
        else if (key == "locking")
            locking_active_ = v != 0;
        else if (key == "range")
            range_set_up_ = v != 0;
        else if (key == "mbr_enabled")
            mbr_enabled_ = v != 0 || config_.mbr_fixed;
        else if (key == "mbr_high")
            mbr_high_ = v;
        else if (key == "foreign" && v != 0)
            sid_pin_ = kForeignPin;
    }
    // The host only ever sets the MSID as credential; a drive it owns keeps it.
    if (owned_ && sid_pin_ != kForeignPin)
        sid_pin_ = config_.msid;
    // Runs after the SID credential is settled, because the admin credential is not saved and is
    // rebuilt as its copy.
    if (locking_active_)
        admin_pin_ = sid_pin_;
}

} // namespace emu
