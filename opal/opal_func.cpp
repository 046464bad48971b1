/*
 * Builds the payload bytes of Opal action requests, reads fields out of replies and sense data,
 * and works out the chunks of a shadow-MBR write. A payload takes its size from the length table
 * first and is then filled at fixed offsets, so the two must change together. The functions keep
 * no state between calls apart from a constant table of status texts, and callers supply buffers
 * long enough for the offsets read or written.
 */
#include "opal/opal_func.h"

#include "bridge/wipe.h"
#include "common/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace opal
{

std::uint32_t query_reply_length(std::uint8_t code)
{
    switch (code) {
    case kQueryDiscovery0:
        return kDiscoveryLength;
    case kQueryIdentify:
        return kIdentifyLength;
    case kQueryProperties:
        return kPropertiesLength;
    case kQueryMsid:
        return kMsidReplyLength;
    default:
        return 0;
    }
}

void wipe(void *p, std::size_t n)
{
    secure_wipe(p, n);
}

// Wiping first leaves an empty credential on the early return and zeros behind a short one. With
// reply[1] = 20, bytes 2 to 21 are copied and the last 12 stay zero; with 33 the length stays 0.
void msid_from_reply(const std::uint8_t *reply, Credential *out)
{
    wipe(out, sizeof(*out));
    const std::uint8_t n = reply[1];
    if (n > kCredentialMax)
        return;
    out->length = n;
    std::memcpy(out->bytes, reply + 2, n);
}

void put_credential_block(std::uint8_t *out, const Credential &c)
{
    // The clamp keeps the copy inside both 32-byte fields: a length of 40 is written, and copied,
    // as 32.
    const std::uint8_t n = std::min<std::uint8_t>(c.length, kCredentialMax);
    out[0] = 0;
    out[1] = n;
    std::memset(out + 2, 0, kCredentialMax);
    std::memcpy(out + 2, c.bytes, n);
}

std::uint32_t action_payload_length(std::uint8_t code)
{
    switch (code) {
    case kActTakeOwnership:
        return 36;
    case kActActivateLockingSp:
    case kActMsidCheck:
        return 52;
    case kActRevertTper:
    case kActRevertLockingSp:
        return 37;
    case kActLockingRangeSetup:
        return 72;
    case kActSetMbrEnable:
    case kActMbrDone:
        return 44;
    default:
        return 0;
    }
}

std::vector<std::uint8_t> action_payload(std::uint8_t code, const Credential &c)
{
    // Zero-filled, so bytes that no case below sets go out as 0.
    std::vector<std::uint8_t> p(action_payload_length(code), 0);
    if (p.empty())
        return p;
    switch (code) {
    case kActLockingRangeSetup:
    case kActMsidCheck: {
        // The credential sits eight bytes further in these two.
        const std::uint8_t n = std::min<std::uint8_t>(c.length, kCredentialMax);
        // Length at byte 9 and credential from byte 10; a full 32 bytes end at byte 41, inside
        // both the 52-byte and the 72-byte payload.
        p[9] = n;
        std::memcpy(p.data() + 10, c.bytes, n);
        break;
    }
    default:
        put_credential_block(p.data(), c);
        break;
    }
    // These fields start at byte 36, past the credential block's last byte (33), so they cannot
    // overwrite it. The 37-byte payloads end exactly with the byte set here.
    switch (code) {
    case kActActivateLockingSp:
        put_le32(p.data() + 36, 0);
        p[40] = 1;
        break;
    case kActRevertTper:
        p[36] = 0;
        break;
    case kActMbrDone:
    case kActRevertLockingSp:
        p[36] = 1;
        break;
    default:
        break;
    }
    return p;
}

bool discovery_supported(const std::uint8_t *discovery)
{
    const std::uint8_t b = discovery[2];
    return (b & 0x10) != 0 && (b & 0x0C) == 0;
}

// Tests a bit that discovery_supported() requires to be clear, so the two never hold for the same
// reply: 0x10 is supported, 0x14 is ready.
bool discovery_mbr_ready(const std::uint8_t *discovery)
{
    return (discovery[2] & 0x04) != 0;
}

int method_status_from_sense(const std::uint8_t *sense)
{
    if (sense[2] == 9 && sense[12] != 0 && sense[13] != 0)
        return sense[13];
    return 0;
}

const char *method_status_text(int code)
{
    static const std::map<int, const char *> texts = {
        {1, "Not have authorization."},
        {3, "SP is busy."},
        {4, "SP in fail life cycle state."},
        {5, "SP in IssuedDisabled state."},
        {6, "SP in Frozen state"},
        {7, "No concurrent sessions available."},
        {8, "Object's uniqueness conflict."},
        {9, "Insufficient space."},
        {10, "Insufficient rows."},
        {12, "Invalid parameter."},
        {15, "TPer malfunction."},
        {16, "Transaction failure."},
        {17, "Response overflow."},
        {18, "Authority locked out."},
        {63, "Failed."},
    };
    // Codes missing from the table, such as 2 or 11, give null, which the logging function below
    // turns into a numbered message.
    auto it = texts.find(code);
    return it == texts.end() ? nullptr : it->second;
}

void print_opal_method_status_code_msg(int code)
{
    const char *text = method_status_text(code);
    if (text) {
        MP_LOG(LogLevel::Critical, "print_opal_method_status_code_msg", "Failed. %s", text);
    } else {
        char unknown[48];
        std::snprintf(unknown, sizeof(unknown), "Unknown method status (%d).", code);
        MP_LOG(LogLevel::Critical, "print_opal_method_status_code_msg", "Failed. %s", unknown);
    }
}

// With packet 65536 and property0 below it there is no header: 56 bytes are reserved and 65480
// remain. An image of 100000 bytes then goes out as 65480 bytes at offset 0 and a last chunk of
// 34520.
ChunkPlan plan_chunk(std::uint32_t packet, std::uint32_t property0, std::uint64_t offset, std::uint64_t total)
{
    ChunkPlan plan;
    plan.headerFlag = !(packet == kMaxPacket && property0 < packet);
    plan.first = offset == 0;
    // Header space grows with the offset, so capacity can shrink between chunks: a 65536-byte
    // packet holds 65442 image bytes at offset 0 but 65438 from offset 4096 on. Plan each chunk
    // anew from its own offset.
    if (plan.headerFlag) {
        if (offset < 64)
            plan.header = 30;
        else if (offset < 256)
            plan.header = 31;
        else if (offset < 4096)
            plan.header = 32;
        else
            plan.header = offset <= 0xFFFFFFFFull ? 34 : 38;
    }
    const std::uint64_t reserved = xfer::kData + (plan.headerFlag ? 8 : 0) + plan.header;
    // Both subtractions are guarded because unsigned values would wrap. A packet no larger than
    // the reserved part gives length 0 without last while image bytes remain.
    const std::uint64_t room = packet > reserved ? packet - reserved : 0;
    const std::uint64_t remaining = offset < total ? total - offset : 0;
    // The chunk that reaches the end is the last one, also when it ends
    // exactly at the packet's capacity.
    if (room >= remaining) {
        // The narrowing loses nothing, since remaining is at most room, which is at most the
        // 32-bit packet length.
        plan.length = static_cast<std::uint32_t>(remaining);
        plan.last = true;
    } else {
        plan.length = static_cast<std::uint32_t>(room);
    }
    return plan;
}

} // namespace opal
