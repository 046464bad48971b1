// SptiPeriph: eFuse reads and writes, the user UUID.
#include "bridge/sptiperiph.h"

#include "bridge/bridgetypes.h"
#include "bridge/sptiusb_p.h"
#include "bridge/useruuid.h"
#include "common/log.h"

#include <array>
#include <stdexcept>

namespace
{

constexpr std::uint8_t kCmdEfuseRead = 0x96;
constexpr std::uint8_t kCmdEfuseWrite = 0x17;
constexpr std::uint8_t kCmdIcUuid = 0xC3;

} // namespace

// Reads through the layer's flash-read call with the eFuse command and a length of one byte. The
// result is passed on unchanged, and callers use *value only when it is 0.
int SptiPeriph::efuse_read(dHandle &h, std::uint16_t offset, std::uint8_t *value)
{
    const int rc = p->read_flash(h, CmdDescriptor(kCmdEfuseRead, 0, offset), 1, value, p->timeout());
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_read", "Error(%d)", rc);
    return rc;
}

// The boot state picks the command: the boot ROM gets a plain eFuse read of the four bytes at
// 0xFC, any other state the 0xC3 command. `uuid` may be null, and after a failure it still holds
// the preset 0xFFFFFFFF.
int SptiPeriph::efuse_read_ic_uuid(dHandle &h, std::uint32_t *uuid)
{
    if (uuid)
        *uuid = 0xFFFFFFFF;
    int rc = 0;
    try {
        // The preset matters: if the query leaves the state alone, the code takes the 0xC3 branch,
        // as it does for any state but BOOT_ROM.
        std::uint8_t state = BOOT_UNKNOWN;
        p->get_boot(h, &state);
        std::uint8_t raw[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (state == BOOT_ROM) {
            rc = p->read_flash(h, CmdDescriptor(kCmdEfuseRead, 0, kIcUuidOffset), 4, raw, p->timeout());
            if (rc != 0) {
                MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_read", "Error(%d)", rc);
                // The caller sees 1 for any failed read in this branch; the real code appears only
                // in the log line above. The other branch returns its code unchanged.
                rc = 1;
                throw std::runtime_error("Rom read failed.");
            }
        } else {
            rc = p->read_flash(h, CmdDescriptor(kCmdIcUuid, 0, 0), 4, raw, p->timeout());
            if (rc != 0)
                throw std::runtime_error("Flash read failed.");
        }
        // The first byte is the lowest: raw bytes 78 56 34 12 give 0x12345678.
        if (uuid)
            *uuid = std::uint32_t(raw[0]) | std::uint32_t(raw[1]) << 8 | std::uint32_t(raw[2]) << 16 |
                    std::uint32_t(raw[3]) << 24;
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_read_ic_uuid", "%s", e.what());
        // rc is still 0 when the exception did not come from a failed read, so -1 keeps such a
        // failure from looking like success.
        return rc != 0 ? rc : -1;
    }
}

// Handles one byte at a time: two reads that must both give 0xFF, then the burn. A burn cannot be
// undone, so after a failure at index i the bytes before i stay programmed, and calling again with
// the same range stops at the first of them with -1.
int SptiPeriph::efuse_write(dHandle &h, std::uint16_t offset, const std::uint8_t *data, std::uint32_t length)
{
    // Comes before the pointer check, so a null `data` with length 0 counts as success.
    if (length == 0)
        return 0;
    // The end is exclusive and may equal 0x10000: offset 0xFFFF with length 1 passes, with length
    // 2 it is refused. The cast makes the sum 32 bits wide, since 0x10000 does not fit in the
    // offset's own type.
    if (data == nullptr || std::uint32_t(offset) + length > 0x10000u) {
        MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_write", "Invalid range (0x%x, %u).", offset, length);
        return -1;
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        const auto at = static_cast<std::uint16_t>(offset + i);
        std::uint8_t current = 0;
        int rc = efuse_read(h, at, &current);
        // A read that failed says nothing about the byte: report the failure itself.
        if (rc != 0)
            return rc;
        if (current != 0xFF) {
            MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_is_written", "0x%x was written.(val = 0x%x)", at,
                   current);
            return -1;
        }
        rc = efuse_read(h, at, &current);
        if (rc != 0)
            return rc;
        // The second read must agree: a byte that now reads programmed would
        // otherwise get the data masked by its programmed bits, and the
        // write would report success for a value the eFuse does not hold.
        if (current != 0xFF) {
            MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_is_written", "0x%x was written.(val = 0x%x)", at,
                   current);
            return -1;
        }
        const std::uint8_t value = data[i];
        rc = p->write_flash(h, CmdDescriptor(kCmdEfuseWrite, 0, at), 1, &value, p->timeout());
        if (rc != 0) {
            MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_write", "Error writing 0x%x = 0x%x", at, data[i]);
            return rc;
        }
        MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_write", "0x%x = 0x%x", at, data[i]);
    }
    return 0;
}

// Meant for a blank area. If bytes 0 to 3 were blank and byte 4 burnt, efuse_write would burn the
// first four and then stop with -1, which is why efuse_complete_user_uuid calls this only when it
// found no burnt byte. The UUID is generated before the first burn, so a generator failure leaves
// the eFuse untouched.
int SptiPeriph::efuse_write_user_uuid(dHandle &h)
{
    UserUuid uuid;
    try {
        uuid = generate_user_uuid();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_write_user_uuid", "%s", e.what());
        return -1;
    }
    MP_LOG(LogLevel::Debug, "SptiPeriph::efuse_write_user_uuid", "Generate UUID = %s", uuid.text.c_str());
    const int rc =
        efuse_write(h, kUserUuidOffset, uuid.bytes.data(), static_cast<std::uint32_t>(uuid.bytes.size()));
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_write_user_uuid", "Error(%d)", rc);
    return rc;
}

// Reads all 16 bytes before it decides anything, then takes one of three paths by the number
// burnt: 16 keeps the UUID, 0 burns a whole new one, 1 to 15 fills the gaps.
int SptiPeriph::efuse_complete_user_uuid(dHandle &h)
{
    std::array<std::uint8_t, 16> held{};
    int burnt = 0;
    for (std::uint16_t i = 0; i < held.size(); ++i) {
        const int rc = efuse_read(h, static_cast<std::uint16_t>(kUserUuidOffset + i), &held[i]);
        if (rc != 0)
            return rc;
        // The comparison adds 1 for a byte with at least one bit cleared, so 0xFE counts as burnt
        // and only 0xFF as blank.
        burnt += held[i] != 0xFF;
    }
    if (burnt == static_cast<int>(held.size())) {
        MP_LOG(LogLevel::Warning, "SptiPeriph::efuse_complete_user_uuid",
               "The eFuse already holds the user UUID %s; it is kept.", uuid_text(held).c_str());
        return 0;
    }
    if (burnt == 0)
        return efuse_write_user_uuid(h);
    UserUuid uuid;
    try {
        uuid = generate_user_uuid();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiPeriph::efuse_complete_user_uuid", "%s", e.what());
        return -1;
    }
    MP_LOG(LogLevel::Warning, "SptiPeriph::efuse_complete_user_uuid",
           "The burn of the user UUID stopped after %d of its 16 bytes; the blank bytes are burnt now.",
           burnt);
    // A blank byte takes the new UUID's byte of the same index: with bytes 0 to 5 burnt, bytes 6
    // to 15 come from uuid.bytes[6] to uuid.bytes[15] and the new bytes 0 to 5 are dropped. Burnt
    // positions must be skipped, because efuse_write refuses them with -1.
    for (std::uint16_t i = 0; i < held.size(); ++i) {
        if (held[i] != 0xFF)
            continue;
        // A length of 1 lets efuse_write repeat its blank check for this byte alone. If it fails,
        // the bytes filled so far stay burnt, and the next run counts them as held and goes on
        // with the rest.
        const int rc = efuse_write(h, static_cast<std::uint16_t>(kUserUuidOffset + i), &uuid.bytes[i], 1);
        if (rc != 0)
            return rc;
        // Keeps the copy in step with the eFuse, so the log line below shows the merged UUID and
        // not the generated one.
        held[i] = uuid.bytes[i];
    }
    MP_LOG(LogLevel::Debug, "SptiPeriph::efuse_complete_user_uuid", "User UUID = %s",
           uuid_text(held).c_str());
    return 0;
}
