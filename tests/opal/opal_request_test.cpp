// The Opal request layer on the scripted double: the CDBs it sends, how it
// reads a method status from the sense data, the ownership sequence's stops
// and the credential the requests carry. The drive is a small script: a
// reply per query code and a method status per request code.
#include "bridge/dhandle.h"
#include "opal/opalsed_p.h"
#include "tests/support/fakebackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using platform::PassThroughRequest;
using platform::PassThroughResult;

namespace
{

class OpalRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<fake::FakeBackend>();
        fb = owned.get();
        scope = std::make_unique<platform::ScopedBackend>(std::move(owned));
        fb->io.present = {"dev0"};
        ASSERT_EQ(h.open("dev0"), 0);
        std::vector<std::uint8_t> msid(36, 0);
        msid[1] = 6;
        std::memcpy(msid.data() + 2, "SECRET", 6);
        replies[opal::kQueryMsid] = msid;
        replies[opal::kQueryDiscovery0] = std::vector<std::uint8_t>(72, 0);
        replies[opal::kQueryDiscovery0][2] = 0x10;
        fb->io.responder = [this](const PassThroughRequest &r, PassThroughResult *res) {
            return respond(r, res);
        };
    }

    std::uint32_t respond(const PassThroughRequest &r, PassThroughResult *res)
    {
        const std::uint8_t op = r.cdb[0], code = r.cdb[4], sub = r.cdb[5];
        if (r.direction == platform::kDataIn && r.length)
            std::memset(r.data, 0, r.length);
        if ((op == 0xE2 && code == 0xA8) || (op == 0xE3 && code == 0x27)) {
            const auto st = (op == 0xE2 ? queryStatus : actionStatus).find(sub);
            if (st != (op == 0xE2 ? queryStatus : actionStatus).end()) {
                res->scsiStatus = 2;
                res->sense[0] = 0x70;
                res->sense[2] = st->second.key;
                res->sense[12] = 0x80;
                res->sense[13] = st->second.code;
                return 0;
            }
            const auto rep = replies.find(sub);
            if (op == 0xE2 && rep != replies.end())
                std::memcpy(r.data, rep->second.data(), std::min<std::size_t>(r.length, rep->second.size()));
        } else if (op == 0xE2 && code == 0xCA) {
            if (failMaxBuf) {
                res->scsiStatus = 2;
                return 0;
            }
            opal::put_le32(static_cast<std::uint8_t *>(r.data), 65536);
        } else if (op == 0xE3 && code == 0x23 && failedSlots.count(opal::get_le32(r.cdb + 8))) {
            res->scsiStatus = 2; // a check condition without a method status
            res->sense[2] = 4;
        }
        return 0;
    }

    // The sub-commands (request codes) of the Opal commands sent, in order;
    // queries as negative numbers.
    std::vector<int> requests() const
    {
        std::vector<int> out;
        for (const fake::SentCommand &s : fb->io.sent) {
            if (s.cdb[0] == 0xE2 && s.cdb[4] == 0xA8)
                out.push_back(-s.cdb[5]);
            else if (s.cdb[0] == 0xE3 && s.cdb[4] == 0x27)
                out.push_back(s.cdb[5]);
        }
        return out;
    }

    bool logged(const std::string &text) const
    {
        return std::any_of(fb->sys.lines.begin(), fb->sys.lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    struct Status {
        std::uint8_t key;
        std::uint8_t code;
    };
    std::map<std::uint8_t, std::vector<std::uint8_t>> replies;
    std::map<std::uint8_t, Status> queryStatus;
    std::map<std::uint8_t, Status> actionStatus;
    std::set<std::uint32_t> failedSlots; // bridge memory addresses whose writes fail
    bool failMaxBuf = false;
    fake::FakeBackend *fb = nullptr;
    std::unique_ptr<platform::ScopedBackend> scope;
    dHandle h;
};

// An MSID distinctive enough to be found in raw memory.
const char kProbeMsid[] = "Kq7MSIDstackProbe9Zx4Wv";

// The MSID's life in one go: read, checked, used for ownership, the done
// request and the reverts, and the request object destroyed.
__attribute__((noinline)) void use_the_msid(dHandle &h)
{
    OpalSed_p p;
    bool supported = false;
    p.mbr_isEnabled(h, &supported, nullptr);
    int size = 4096;
    p.mbr_write_init(h, &size);
    p.mbr_done(h);
    p.mbr_clean_with_msid(h);
}

// Whether the bytes lie in the stack area just below the caller's frame,
// where the frames of the calls it made before lay. Reads memory that is
// deliberately left uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((noinline)) bool left_on_stack(const char *needle, std::size_t n)
{
    volatile std::uint8_t area[96 * 1024];
    for (std::size_t i = 0; i + n <= sizeof(area); ++i) {
        std::size_t k = 0;
        while (k < n && area[i + k] == static_cast<std::uint8_t>(needle[k]))
            ++k;
        if (k == n)
            return true;
    }
    return false;
}
#pragma GCC diagnostic pop

TEST_F(OpalRequests, NoCopyOfTheMsidIsLeftOnTheStack)
{
    std::vector<std::uint8_t> msid(36, 0);
    msid[1] = sizeof(kProbeMsid) - 1;
    std::memcpy(msid.data() + 2, kProbeMsid, sizeof(kProbeMsid) - 1);
    replies[opal::kQueryMsid] = msid;
    use_the_msid(h);
    // The MSID really went back and forth: the check and the reverts carried it.
    int carried = 0;
    for (const fake::SentCommand &s : fb->io.sent)
        carried +=
            std::search(s.dataOut.begin(), s.dataOut.end(), kProbeMsid, kProbeMsid + 16) != s.dataOut.end();
    EXPECT_GE(carried, 4);
    EXPECT_FALSE(left_on_stack(kProbeMsid, 16));
}

TEST_F(OpalRequests, QueryAndActionCdbs)
{
    OpalSed_p p;
    std::uint8_t reply[72];
    ASSERT_EQ(p.opal_query(h, opal::kQueryDiscovery0, reply), 0);
    const std::uint8_t payload[36] = {};
    ASSERT_EQ(p.opal_action(h, opal::kActTakeOwnership, payload, sizeof(payload)), 0);
    ASSERT_EQ(fb->io.sent.size(), 2u);
    const std::vector<std::uint8_t> query = {0xE2, 0, 0, 0, 0xA8, 19, 0, 0, 0, 0, 0, 0, 72, 0, 0, 0};
    const std::vector<std::uint8_t> action = {0xE3, 0, 0, 0, 0x27, 3, 0, 0, 0, 0, 0, 0, 36, 0, 0, 0};
    EXPECT_EQ(fb->io.sent[0].cdb, query);
    EXPECT_EQ(fb->io.sent[0].direction, platform::kDataIn);
    EXPECT_EQ(fb->io.sent[1].cdb, action);
    EXPECT_EQ(fb->io.sent[1].direction, platform::kDataOut);
}

TEST_F(OpalRequests, MethodStatusIsTheResultWithOrWithoutAText)
{
    struct Case {
        Status status;
        int result;
        const char *line; // null: no method status line
    };
    for (const Case c :
         {Case{{9, 18}, 18, "Failed. Authority locked out."},
          Case{{9, 2}, 2, "Failed. Unknown method status (2)."}, Case{{9, 63}, 63, "Failed. Failed."},
          // A check condition that is not a method status keeps the transport's result.
          Case{{5, 18}, 2, nullptr}}) {
        fb->sys.lines.clear();
        actionStatus[opal::kActMsidCheck] = c.status;
        OpalSed_p p;
        const std::vector<std::uint8_t> payload =
            opal::action_payload(opal::kActMsidCheck, opal::Credential{});
        EXPECT_EQ(p.opal_action(h, opal::kActMsidCheck, payload.data(), 52), c.result) << int(c.status.code);
        EXPECT_EQ(logged("print_opal_method_status_code_msg("), c.line != nullptr) << int(c.status.code);
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    }
}

TEST_F(OpalRequests, DriveInformationFailures)
{
    struct Case {
        std::uint8_t failing;
        int result;
        const char *line;
    };
    for (const Case c : {Case{opal::kQueryDiscovery0, 1, "opal_fw_get_discovery0 failed. 1"},
                         Case{opal::kQueryIdentify, 1, "opal_fw_get_identify failed. 1"},
                         Case{opal::kQueryMsid, 63, "Get msid failed. 63"}}) {
        fb->sys.lines.clear();
        queryStatus.clear();
        queryStatus[c.failing] = {9, 63};
        OpalSed_p p;
        bool supported = true, enabled = true;
        EXPECT_EQ(p.mbr_isEnabled(h, &supported, &enabled), c.result);
        EXPECT_FALSE(supported);
        EXPECT_FALSE(enabled);
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_TRUE(logged(std::string("Opal get ssidinfo failed. ") + std::to_string(c.result)));
    }
}

struct StepCase {
    const char *name;
    int failing;             // action that reports status 12, 0 for none
    std::uint8_t discovery2; // byte 2 of the discovery reply during the sequence
    int result;
    const char *text;      // standard output, empty for none
    std::vector<int> sent; // Opal requests sent (queries negative)
};

class OwnershipStep : public OpalRequests, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(OwnershipStep, StopsAtTheFirstFailureWithItsText)
{
    const StepCase c = GetParam();
    if (c.failing)
        actionStatus[static_cast<std::uint8_t>(c.failing)] = {9, 12};
    replies[opal::kQueryDiscovery0][2] = c.discovery2;
    OpalSed_p p;
    int size = 5000;
    ::testing::internal::CaptureStdout();
    const int rc = p.mbr_write_init(h, &size);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(requests(), c.sent);
    // The step's text, and nothing from the credential, reach standard output.
    if (*c.text) {
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_EQ(logged("Opal initial failed. 12"), c.result != 0);
    for (const std::string &l : fb->sys.lines)
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(
    Opal, OwnershipStep,
    ::testing::Values(StepCase{"take_ownership", 3, 0x10, 12, "take_ownership fail\n", {-24, 3}},
                      StepCase{"activate", 4, 0x10, 12, "activate_locking_sp fail\n", {-24, 3, 4}},
                      StepCase{"range", 8, 0x10, 12, "locking_range_setup fail\n", {-24, 3, 4, 8}},
                      StepCase{"enable", 12, 0x10, 12, "set_mbr_enable fail\n", {-24, 3, 4, 8, -19, 12}},
                      StepCase{"all_pass", 0, 0x10, 0, "", {-24, 3, 4, 8, -19, 12, -23}},
                      // A drive that keeps its shadow MBR enabled needs no enable.
                      StepCase{"mbr_kept_enabled", 12, 0x14, 0, "", {-24, 3, 4, 8, -19, -23}}),
    [](const ::testing::TestParamInfo<StepCase> &pi) { return std::string(pi.param.name); });

// What the clean does by the discovery flags: a drive without a shadow MBR
// has nothing to disable; one owned by someone else or keeping its shadow
// MBR enabled by itself gets no revert and a failure; a usable one is
// reverted with the MSID.
TEST_F(OpalRequests, CleanByDiscoveryFlags)
{
    struct Case {
        std::uint8_t flags;
        int result;
        std::vector<int> sent;
        const char *line;
    };
    for (const Case &c : {Case{0x00, 0, {-19, -20, -24, 11}, "No shadow MBR to disable."},
                          Case{0x18, -1, {-19, -20, -24, 11}, "the drive is owned by someone else"},
                          Case{0x14, -1, {-19, -20, -24, 11}, "the drive keeps it enabled by itself"},
                          Case{0x10, 0, {-19, -20, -24, 11, 17, 7}, nullptr}}) {
        fb->sys.lines.clear();
        fb->io.sent.clear();
        replies[opal::kQueryDiscovery0][2] = c.flags;
        OpalSed_p p;
        EXPECT_EQ(p.mbr_clean_with_msid(h), c.result) << int(c.flags);
        EXPECT_EQ(requests(), c.sent) << int(c.flags);
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << int(c.flags);
        }
    }
}

struct RemoveCase {
    const char *name;
    int failingAction;     // action reporting status 12, 0 for none
    std::uint32_t badSlot; // bridge address whose write fails, 0 for none
    int result;
    std::vector<const char *> lines;
    std::vector<int> sent; // Opal requests sent
};

class PwdRemove : public OpalRequests, public ::testing::WithParamInterface<RemoveCase>
{
};

// Each step of the revert stops the removal with its result and its text.
TEST_P(PwdRemove, StopsAtTheFailingStep)
{
    const RemoveCase c = GetParam();
    if (c.failingAction)
        actionStatus[static_cast<std::uint8_t>(c.failingAction)] = {9, 12};
    if (c.badSlot)
        failedSlots.insert(c.badSlot);
    OpalSed_p p;
    const std::uint8_t credential[] = {'S', 'E', 'C', 'R', 'E', 'T'};
    bool removed = true;
    EXPECT_EQ(p.pwd_remove(h, credential, sizeof(credential), &removed), c.result);
    EXPECT_FALSE(removed);
    EXPECT_EQ(requests(), c.sent);
    for (const char *line : c.lines)
        EXPECT_TRUE(logged(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Opal, PwdRemove,
    ::testing::Values(RemoveCase{"revert_locking_sp", 17, 0, 12, {"opal_revert_locking_sp failed. 12"}, {17}},
                      RemoveCase{"revert_tper", 7, 0, 12, {"opal_revert_tper failed. 12"}, {17, 7}},
                      RemoveCase{"password_slot",
                                 0,
                                 kOpalPwdAddr,
                                 2,
                                 {"[WARNING]OpalSed_p::pwd_ram_save(", "Write OPAL_PWD_ADDR failed. 2",
                                  "Clean pwd failed. 2"},
                                 {17, 7}},
                      RemoveCase{"length_slot",
                                 0,
                                 kOpalPwdLenAddr,
                                 2,
                                 {"Write OPAL_PWD_LEN_ADDR failed", "Clean pwd failed. 2"},
                                 {17, 7}}),
    [](const ::testing::TestParamInfo<RemoveCase> &pi) { return std::string(pi.param.name); });

// The queries of the write preparation: each failure ends it with its text.
TEST_F(OpalRequests, WriteInitQueryFailures)
{
    struct Case {
        int failingQuery; // 0: the largest-transfer query
        int result;
        const char *line;
    };
    for (const Case c : {Case{opal::kQueryMsid, 63, "Opal get msid failed. 63"},
                         Case{opal::kQueryProperties, 63, "Opal get properties failed. 63"},
                         Case{0, 2, "Get max buffer size failed."}}) {
        fb->sys.lines.clear();
        queryStatus.clear();
        failMaxBuf = c.failingQuery == 0;
        if (c.failingQuery)
            queryStatus[static_cast<std::uint8_t>(c.failingQuery)] = {9, 63};
        OpalSed_p p;
        int size = 1000;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(p.mbr_write_init(h, &size), c.result) << c.line;
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_TRUE(logged("[CRITICAL]OpalSed_p::mbr_write_init(")) << c.line;
        // A failed preparation leaves no block that a write could send.
        EXPECT_EQ(p.mbr_write(h), -1) << c.line;
    }
}

TEST_F(OpalRequests, TransferBlockAfterInitAndBetweenChunks)
{
    std::vector<std::uint8_t> props(16, 0);
    opal::put_le32(props.data(), 0x12345);
    props[15] = 0xEE;
    replies[opal::kQueryProperties] = props;
    OpalSed_p p;
    int size = 200000;
    ASSERT_EQ(p.mbr_write_init(h, &size), 0);
    const std::uint8_t *b = p.transfer_block();
    EXPECT_EQ(b[1], 6);
    EXPECT_EQ(std::memcmp(b + 2, "SECRET", 6), 0);
    EXPECT_EQ(opal::get_le32(b + 65536), 65536u);
    EXPECT_EQ(std::memcmp(b + 65540, props.data(), 16), 0);
    EXPECT_EQ(opal::get_le32(b + 65556), 200000u);

    void *data = nullptr;
    unsigned n = 0;
    p.mbr_write_prepare(0, &data, &n);
    EXPECT_EQ(data, b + 56 + 30);
    EXPECT_EQ(n, 65442u);
    EXPECT_EQ(b[36], 1);
    EXPECT_EQ(b[38], 1);
    std::memset(data, 0x77, n);
    // The next chunk starts from a clean packet and is no longer the first.
    p.mbr_write_prepare(65442, &data, &n);
    EXPECT_EQ(data, b + 56 + 34);
    EXPECT_EQ(n, 65438u);
    EXPECT_EQ(b[36], 0);
    EXPECT_EQ(b[37], 0);
    EXPECT_EQ(opal::get_le32(b + 40), 65442u);
    EXPECT_EQ(opal::get_le32(b + 48), 65438u);
    EXPECT_TRUE(std::all_of(b + 56, b + 65536, [](std::uint8_t v) { return v == 0; }));
    // The credential and the properties stay in place.
    EXPECT_EQ(std::memcmp(b + 2, "SECRET", 6), 0);
    EXPECT_EQ(b[65555], 0xEE);

    fb->io.sent.clear();
    ASSERT_EQ(p.mbr_write(h), 0);
    ASSERT_EQ(fb->io.sent.size(), 1u);
    EXPECT_EQ(fb->io.sent[0].length, 65536u);
    EXPECT_EQ(fb->io.sent[0].cdb[5], opal::kActMbrWrite);
    EXPECT_TRUE(std::equal(b, b + 65536, fb->io.sent[0].dataOut.begin()));
}

TEST_F(OpalRequests, WriteBeforeInitSendsNothing)
{
    OpalSed_p p;
    EXPECT_EQ(p.mbr_write(h), -1);
    EXPECT_TRUE(fb->io.sent.empty());
}

TEST_F(OpalRequests, MsidOfThirtyThreeBytesIsSentAsAnEmptyCredential)
{
    std::vector<std::uint8_t> msid(36, 'M');
    msid[0] = 0;
    msid[1] = 33;
    replies[opal::kQueryMsid] = msid;
    OpalSed_p p;
    bool supported = false;
    ASSERT_EQ(p.mbr_isEnabled(h, &supported, nullptr), 0);
    int size = 10;
    ASSERT_EQ(p.mbr_write_init(h, &size), 0);
    ASSERT_EQ(p.mbr_clean_with_msid(h), 0);
    ASSERT_EQ(p.mbr_done(h), 0);
    int checked = 0;
    for (const fake::SentCommand &s : fb->io.sent) {
        if (s.cdb[0] != 0xE3 || s.cdb[4] != 0x27)
            continue;
        const std::uint8_t code = s.cdb[5];
        const std::size_t at = (code == opal::kActLockingRangeSetup || code == opal::kActMsidCheck) ? 9 : 1;
        ASSERT_GE(s.dataOut.size(), at + 33) << int(code);
        EXPECT_TRUE(std::all_of(s.dataOut.begin() + static_cast<long>(at),
                                s.dataOut.begin() + static_cast<long>(at + 33),
                                [](std::uint8_t v) { return v == 0; }))
            << "request " << int(code);
        ++checked;
    }
    // MSID check, ownership (3, 4, 8, 12), MSID check, both reverts, done.
    EXPECT_EQ(checked, 9);
}

} // namespace
