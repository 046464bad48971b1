// The Opal requests the bridge firmware runs for the host, as pure values:
// request codes, reply lengths, the credential block and the action payloads,
// the method status carried in sense data, and the chunk arithmetic of a
// shadow-MBR write. Nothing here touches a device.
//
// A credential (the drive's MSID) is secret: nothing in this layer prints or
// logs its bytes or its length.
#pragma once

#include "bridge/le32.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace opal
{

// Vendor command codes that carry the requests; the sub-command byte holds
// the request code.
constexpr std::uint8_t kQueryCommand = 0xA8;  // read, data in
constexpr std::uint8_t kActionCommand = 0x27; // write, data out

// Query requests (data in).
enum QueryCode : std::uint8_t {
    kQueryDiscovery0 = 19,
    kQueryIdentify = 20,
    kQueryProperties = 23,
    kQueryMsid = 24,
};

// Action requests (data out).
enum ActionCode : std::uint8_t {
    kActTakeOwnership = 3,
    kActActivateLockingSp = 4,
    kActRevertTper = 7,
    kActLockingRangeSetup = 8,
    kActMsidCheck = 11,
    kActSetMbrEnable = 12,
    kActMbrDone = 15,
    kActMbrWrite = 16,
    kActRevertLockingSp = 17,
};

constexpr std::uint32_t kDiscoveryLength = 72;
constexpr std::uint32_t kIdentifyLength = 71;
constexpr std::uint32_t kPropertiesLength = 16;
constexpr std::uint32_t kMsidReplyLength = 36;

// Reply length of a query code; 0 for a code that is not a query.
std::uint32_t query_reply_length(std::uint8_t code);

constexpr std::size_t kCredentialMax = 32;

// A password as every request passes it. length is at most kCredentialMax.
struct Credential {
    std::uint8_t length = 0;
    std::uint8_t bytes[kCredentialMax] = {};
};

// Overwrites a credential's bytes and length with zeros in a way the
// compiler keeps.
void wipe(void *p, std::size_t n);

// The MSID carried in a 36-byte reply of the MSID query: byte 1 is its
// length, bytes 2.. the MSID. A length above 32 means the drive has none: the
// credential is then empty. Written in place, so that no temporary copy of
// the secret is left behind.
void msid_from_reply(const std::uint8_t *reply, Credential *out);

// Writes the credential block (byte 0 = 0, byte 1 = length, bytes 2 to 33 the
// credential) at `out`.
void put_credential_block(std::uint8_t *out, const Credential &c);

// Payload length of an action code; 0 for the MBR write (its length is the
// transfer block's packet length) and for a code that is not an action.
std::uint32_t action_payload_length(std::uint8_t code);

// The payload of an action request that carries a credential (every action
// but the MBR write). Empty for the MBR write and unknown codes.
std::vector<std::uint8_t> action_payload(std::uint8_t code, const Credential &c);

// Discovery byte 2: the shadow MBR can be served when bit 4 is set and bits
// 2 and 3 are clear; bit 2 ends the ownership sequence before the enable.
bool discovery_supported(const std::uint8_t *discovery);
bool discovery_mbr_ready(const std::uint8_t *discovery);

// The Opal method status in 32 sense bytes: byte 13 when byte 2 is 9 and
// bytes 12 and 13 are non-zero, else 0 (no method status).
int method_status_from_sense(const std::uint8_t *sense);

// Text of a method status code, or null for a code without one.
const char *method_status_text(int code);

// Logs "Failed. %s" with the status text at level 3 (a code without a text
// gets "Unknown method status (%d).").
void print_opal_method_status_code_msg(int code);

// The transfer block that carries one chunk of a shadow-MBR write.
namespace xfer
{
constexpr std::size_t kSize = 65560;
constexpr std::size_t kMsidLength = 1;
constexpr std::size_t kMsid = 2;
constexpr std::size_t kFirstChunk = 36;
constexpr std::size_t kLastChunk = 37;
constexpr std::size_t kHeaderFlag = 38;
constexpr std::size_t kChunkOffset = 40;
constexpr std::size_t kChunkLength = 48;
constexpr std::size_t kData = 56;
constexpr std::size_t kPacketLength = 65536;
constexpr std::size_t kProperties = 65540;
constexpr std::size_t kTotalSize = 65556;
} // namespace xfer

// Largest packet length: the bridge's largest transfer is clamped to this.
constexpr std::uint32_t kMaxPacket = 65536;

// Where the next chunk goes and how long it is.
struct ChunkPlan {
    bool headerFlag = false;
    std::uint32_t header = 0; // bytes of header space before the chunk data
    std::uint32_t length = 0; // image bytes in this chunk
    bool first = false;
    bool last = false; // this chunk reaches the end of the image
};

// The chunk at `offset` of an image of `total` bytes, for a packet length of
// `packet` bytes and a first property value of `property0`. An offset at or
// past the end gives an empty last chunk.
ChunkPlan plan_chunk(std::uint32_t packet, std::uint32_t property0, std::uint64_t offset,
                     std::uint64_t total);

using ::get_le32;
using ::put_le32;

} // namespace opal
