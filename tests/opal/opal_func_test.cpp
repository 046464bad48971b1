// The pure parts of the Opal layer: payloads, the MSID reply, the method
// status in sense data and the chunk arithmetic of a shadow-MBR write.
#include "opal/opal_func.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace opal;

namespace
{

// Calls the Opal helper functions on plain bytes and numbers, with no device, handle or backend
// behind them. Expected payloads are rebuilt from a length, an offset and a few fixed bytes, with
// a credential that counts up from 0xA0 so that a shifted byte shows. Replies and sense data are
// laid out by hand in local arrays, and the chunk cases test plan_chunk around the offsets where
// its header grows. The tests share no changing state, so their order does not matter.
Credential make_credential(std::uint8_t n)
{
    Credential c;
    c.length = n;
    for (std::uint8_t i = 0; i < n; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return c;
}

struct PayloadCase {
    std::uint8_t code;
    std::size_t length;
    std::size_t lengthAt; // where the credential length goes; the bytes follow
    // Fixed bytes by position; bytes not listed here and not part of the credential must be zero.
    // With lengthAt 1 the longest credential ends at byte 33, so the entries at 36 and 40 do not
    // overlap it.
    std::map<std::size_t, std::uint8_t> extra;
};

class ActionPayload : public ::testing::TestWithParam<PayloadCase>
{
};

TEST_P(ActionPayload, PlacesTheCredentialAndTheFixedBytes)
{
    const PayloadCase pc = GetParam();
    // An empty, a partly filled and a full credential.
    for (std::uint8_t n : {std::uint8_t(0), std::uint8_t(5), std::uint8_t(32)}) {
        const Credential c = make_credential(n);
        std::vector<std::uint8_t> want(pc.length, 0);
        want[pc.lengthAt] = n;
        // For n = 5 and lengthAt = 1, byte 1 holds 5 and bytes 2 to 6 hold A0 to A4; the zeros
        // behind them check the padding.
        std::memcpy(want.data() + pc.lengthAt + 1, c.bytes, n);
        for (const auto &e : pc.extra)
            want[e.first] = e.second;
        EXPECT_EQ(action_payload(pc.code, c), want) << "code " << int(pc.code) << ", length " << int(n);
        EXPECT_EQ(action_payload_length(pc.code), pc.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Opal, ActionPayload,
                         ::testing::Values(PayloadCase{kActTakeOwnership, 36, 1, {}},
                                           PayloadCase{kActActivateLockingSp, 52, 1, {{40, 1}}},
                                           PayloadCase{kActRevertTper, 37, 1, {}},
                                           PayloadCase{kActLockingRangeSetup, 72, 9, {}},
                                           PayloadCase{kActMsidCheck, 52, 9, {}},
                                           PayloadCase{kActSetMbrEnable, 44, 1, {}},
                                           PayloadCase{kActMbrDone, 44, 1, {{36, 1}}},
                                           PayloadCase{kActRevertLockingSp, 37, 1, {{36, 1}}}));

TEST(OpalFunc, MbrWriteAndUnknownCodesHaveNoCredentialPayload)
{
    // The credential is not empty, so the empty results come from the request code alone.
    const Credential c = make_credential(8);
    EXPECT_TRUE(action_payload(kActMbrWrite, c).empty());
    EXPECT_TRUE(action_payload(2, c).empty());
    EXPECT_TRUE(action_payload(kQueryMsid, c).empty());
}

TEST(OpalFunc, QueryReplyLengths)
{
    EXPECT_EQ(query_reply_length(kQueryDiscovery0), 72u);
    EXPECT_EQ(query_reply_length(kQueryIdentify), 71u);
    EXPECT_EQ(query_reply_length(kQueryProperties), 16u);
    EXPECT_EQ(query_reply_length(kQueryMsid), 36u);
    // An action has no reply, and its code gives length 0.
    EXPECT_EQ(query_reply_length(kActTakeOwnership), 0u);
}

TEST(OpalFunc, MsidReplyAboveThirtyTwoBytesIsAnEmptyCredential)
{
    struct Case {
        std::uint8_t length;
        std::uint8_t expected;
    };
    // 32 is the last length accepted. From 33 on the credential becomes empty; it is not cut to 32
    // bytes.
    for (const Case c : {Case{0, 0}, Case{12, 12}, Case{32, 32}, Case{33, 0}, Case{255, 0}}) {
        std::uint8_t reply[kMsidReplyLength];
        for (std::size_t i = 0; i < sizeof(reply); ++i)
            reply[i] = static_cast<std::uint8_t>(0x30 + i);
        // Byte 1 carries the length and the MSID starts at byte 2. The other bytes all differ, so
        // a copy from a wrong offset fails the comparison.
        reply[1] = c.length;
        Credential cred;
        cred.length = 0xEE; // a previous credential is replaced whole
        std::memset(cred.bytes, 0xEE, sizeof(cred.bytes));
        msid_from_reply(reply, &cred);
        ASSERT_EQ(cred.length, c.expected) << int(c.length);
        EXPECT_EQ(std::memcmp(cred.bytes, reply + 2, c.expected), 0);
        for (std::size_t i = c.expected; i < kCredentialMax; ++i)
            EXPECT_EQ(cred.bytes[i], 0) << "byte " << i << " of length " << int(c.length);
    }
}

TEST(OpalFunc, DiscoveryBits)
{
    struct Case {
        std::uint8_t byte2;
        bool supported;
        bool ready;
    };
    // Bit 0x10 means supported only while 0x04 and 0x08 are clear: 0x30 passes, 0x14 and 0x18 do
    // not. Ready follows bit 0x04 alone, so 0x14 is ready but not supported, and 0xE3 has none of
    // the three bits.
    for (const Case c :
         {Case{0x00, false, false}, Case{0x10, true, false}, Case{0x30, true, false}, Case{0x14, false, true},
          Case{0x18, false, false}, Case{0x04, false, true}, Case{0xE3, false, false}}) {
        std::uint8_t d[kDiscoveryLength] = {};
        d[2] = c.byte2;
        EXPECT_EQ(discovery_supported(d), c.supported) << std::hex << int(c.byte2);
        EXPECT_EQ(discovery_mbr_ready(d), c.ready) << std::hex << int(c.byte2);
    }
}

TEST(OpalFunc, MethodStatusIsReadOnlyFromVendorSpecificSense)
{
    struct Case {
        std::uint8_t key, asc, ascq;
        int status;
    };
    // The status is the ASCQ, and it counts only with sense key 9 and a non-zero ASC. The whole
    // key byte has to match: 0x89 gives 0 although its low half is 9.
    for (const Case c : {Case{9, 1, 18, 18}, Case{9, 0x80, 2, 2}, Case{9, 0, 18, 0}, Case{9, 1, 0, 0},
                         Case{0x89, 1, 18, 0}, Case{5, 1, 18, 0}, Case{0, 0, 0, 0}}) {
        std::uint8_t sense[32] = {};
        // Fixed-format sense data, which has the key in byte 2, the ASC in byte 12 and the ASCQ in
        // byte 13.
        sense[0] = 0x70;
        sense[2] = c.key;
        sense[12] = c.asc;
        sense[13] = c.ascq;
        EXPECT_EQ(method_status_from_sense(sense), c.status)
            << int(c.key) << "/" << int(c.asc) << "/" << int(c.ascq);
    }
}

TEST(OpalFunc, StatusTexts)
{
    EXPECT_STREQ(method_status_text(1), "Not have authorization.");
    EXPECT_STREQ(method_status_text(6), "SP in Frozen state");
    EXPECT_STREQ(method_status_text(18), "Authority locked out.");
    EXPECT_STREQ(method_status_text(63), "Failed.");
    // Null means that there is no text, so a caller has to check before printing; the request
    // layer logs "Unknown method status (2)." for code 2.
    for (int code : {0, 2, 11, 13, 19, 64})
        EXPECT_EQ(method_status_text(code), nullptr) << code;
}

struct ChunkCase {
    const char *name;
    // The four numbers from here on go into plan_chunk; the fields behind them are the plan it has
    // to return.
    std::uint32_t packet;
    std::uint32_t property0;
    std::uint64_t offset;
    std::uint64_t total;
    bool headerFlag;
    std::uint32_t header;
    std::uint32_t length;
    bool last;
};

class Chunk : public ::testing::TestWithParam<ChunkCase>
{
};

TEST_P(Chunk, Arithmetic)
{
    const ChunkCase c = GetParam();
    const ChunkPlan p = plan_chunk(c.packet, c.property0, c.offset, c.total);
    EXPECT_EQ(p.headerFlag, c.headerFlag);
    EXPECT_EQ(p.header, c.header);
    EXPECT_EQ(p.length, c.length);
    // Only offset 0 counts as first, so the table needs no column for it.
    EXPECT_EQ(p.first, c.offset == 0);
    EXPECT_EQ(p.last, c.last);
}

// Far more than one chunk holds, so cases with this total at small offsets are not the last chunk.
constexpr std::uint64_t kMiB = 1u << 20;

// With the flag a chunk holds 65536 - 56 - 8 - header bytes. The header is 30 below offset 64, 31
// below 256, 32 below 4096, 34 up to 0xFFFFFFFF and 38 beyond, so offset 64 gives 65472 - 31 =
// 65441. The flag is set from a property value of 65536 on, or by a packet below 65536. An empty
// image and an offset past the end both give length 0 with last set.
INSTANTIATE_TEST_SUITE_P(
    Opal, Chunk,
    ::testing::Values(
        // Large property value: header space and flag, 65536 - 56 - 8 - 30.
        ChunkCase{"flag_first", 65536, 65536, 0, kMiB, true, 30, 65442, false},
        ChunkCase{"flag_property_above", 65536, 0x7FFFFFFF, 0, kMiB, true, 30, 65442, false},
        // Small property value: no header, 65536 - 56.
        ChunkCase{"clear_first", 65536, 65535, 0, kMiB, false, 0, 65480, false},
        ChunkCase{"clear_later", 65536, 4096, 65480, kMiB, false, 0, 65480, false},
        ChunkCase{"clear_tail", 65536, 4096, 65480, 65480 + 100, false, 0, 100, true},
        // A packet below the largest always takes the header.
        ChunkCase{"small_packet", 32768, 0, 0, kMiB, true, 30, 32768 - 64 - 30, false},
        // Header size by offset.
        ChunkCase{"off63", 65536, 65536, 63, kMiB, true, 30, 65442, false},
        ChunkCase{"off64", 65536, 65536, 64, kMiB, true, 31, 65441, false},
        ChunkCase{"off255", 65536, 65536, 255, kMiB, true, 31, 65441, false},
        ChunkCase{"off256", 65536, 65536, 256, kMiB, true, 32, 65440, false},
        ChunkCase{"off4095", 65536, 65536, 4095, kMiB, true, 32, 65440, false},
        ChunkCase{"off4096", 65536, 65536, 4096, kMiB, true, 34, 65438, false},
        ChunkCase{"off32bit", 65536, 65536, 0xFFFFFFFFull, 0x200000000ull, true, 34, 65438, false},
        ChunkCase{"off_beyond32bit", 65536, 65536, 0x100000000ull, 0x200000000ull, true, 38, 65434, false},
        // An image that ends exactly at the chunk's capacity: that chunk is the last.
        ChunkCase{"exact_clear", 65536, 4096, 0, 65480, false, 0, 65480, true},
        ChunkCase{"exact_flag", 65536, 65536, 0, 65442, true, 30, 65442, true},
        ChunkCase{"one_short", 65536, 4096, 0, 65481, false, 0, 65480, false},
        ChunkCase{"empty_image", 65536, 4096, 0, 0, false, 0, 0, true},
        // An offset past the end never yields a chunk.
        ChunkCase{"past_end", 65536, 4096, 70000, 65480, false, 0, 0, true}),
    [](const ::testing::TestParamInfo<ChunkCase> &pi) { return std::string(pi.param.name); });

} // namespace
