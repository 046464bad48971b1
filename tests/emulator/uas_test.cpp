// The UAS transport of the usbredir front end without a virtual machine:
// the requests a host queues on the streams of a tag, the information units
// the device answers with, task management, a hung command, a device that
// leaves the bus, and the descriptors the host's driver picks the transport
// from.
#include "emulator/usbredir/descriptors.h"
#include "emulator/usbredir/uas.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace
{

using emu::usb::Uas;
using Bytes = std::vector<std::uint8_t>;
namespace iu = emu::usb::uas;
constexpr std::uint8_t kCmd = emu::usb::kUasCommandEndpoint;
constexpr std::uint8_t kStatus = emu::usb::kUasStatusEndpoint;
constexpr std::uint8_t kIn = emu::usb::kUasDataInEndpoint;
constexpr std::uint8_t kOut = emu::usb::kUasDataOutEndpoint;

Bytes command_iu(std::uint16_t tag, Bytes cdb, std::uint8_t lun = 0)
{
    Bytes b(32, 0);
    b[0] = iu::kCommandIu;
    b[2] = std::uint8_t(tag >> 8);
    b[3] = std::uint8_t(tag);
    b[15] = lun;
    std::copy(cdb.begin(), cdb.end(), b.begin() + 16);
    return b;
}

Bytes tmf_iu(std::uint16_t tag, std::uint8_t function, std::uint16_t task)
{
    Bytes b(16, 0);
    b[0] = iu::kTaskManagementIu;
    b[2] = std::uint8_t(tag >> 8);
    b[3] = std::uint8_t(tag);
    b[4] = function;
    b[6] = std::uint8_t(task >> 8);
    b[7] = std::uint8_t(task);
    return b;
}

Bytes rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks)
{
    return {op,
            0,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(blocks >> 8),
            std::uint8_t(blocks),
            0};
}

emu::EnclosureConfig stick()
{
    emu::EnclosureConfig c;
    c.bridge = false;
    return c;
}

// A host in the way the kernel's driver queues a command: status request,
// data transfer, then the command IU; each request gets its own id.
class UasTest : public testing::Test
{
protected:
    explicit UasTest(emu::EnclosureConfig config = stick(), Uas::HangCheck hang = {})
        : enclosure(std::move(config)), uas(enclosure, std::move(hang))
    {
    }
    std::uint64_t in(std::uint8_t ep, std::uint32_t stream, std::uint32_t n)
    {
        uas.submit(++id, ep, stream, nullptr, n);
        return id;
    }
    std::uint64_t out(std::uint8_t ep, std::uint32_t stream, const Bytes &b)
    {
        uas.submit(++id, ep, stream, b.data(), std::uint32_t(b.size()));
        return id;
    }
    // Everything completed so far, by request id.
    std::map<std::uint64_t, Uas::Completion> take()
    {
        std::map<std::uint64_t, Uas::Completion> m;
        for (auto &c : uas.take()) {
            EXPECT_EQ(m.count(c.id), 0u) << "request " << c.id << " completed twice";
            m[c.id] = c;
        }
        return m;
    }
    emu::Enclosure enclosure;
    Uas uas;
    std::uint64_t id = 0;
};

// The status IU's fields: kind, tag, SCSI status / response code, sense key.
struct Status {
    std::uint8_t kind = 0;
    std::uint16_t tag = 0;
    std::uint8_t code = 0xFF; // sense IU: the status; response IU: the response code
    std::uint8_t sense_key = 0;
};

Status status_of(const Uas::Completion &c)
{
    Status s;
    EXPECT_EQ(c.endpoint, kStatus);
    EXPECT_EQ(c.status, Uas::Completion::Success);
    if (c.data.size() < 8)
        return s;
    s.kind = c.data[0];
    s.tag = std::uint16_t(c.data[2] << 8 | c.data[3]);
    if (s.kind == iu::kResponseIu) {
        EXPECT_EQ(c.data.size(), 8u);
        s.code = c.data[7];
    } else if (s.kind == iu::kSenseIu && c.data.size() >= 16) {
        s.code = c.data[6];
        const std::size_t n = std::size_t(c.data[14] << 8 | c.data[15]);
        EXPECT_EQ(c.data.size(), 16 + n);
        if (n >= 3)
            s.sense_key = c.data[16 + 2] & 0x0F;
    }
    return s;
}

TEST_F(UasTest, DataInDataOutAndNoDataEachEndOnTheirTagsStream)
{
    // INQUIRY on tag 1 for 96 bytes: 36 come back as a short transfer.
    const auto st1 = in(kStatus, 1, 96), d1 = in(kIn, 1, 96);
    EXPECT_TRUE(take().empty()) << "nothing before the command";
    const auto c1 = out(kCmd, 0, command_iu(1, {0x12, 0, 0, 0, 96, 0}));
    auto done = take();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[c1].status, Uas::Completion::Success);
    EXPECT_EQ(done[d1].length, 36u);
    EXPECT_EQ(done[d1].stream, 1u);
    Status s = status_of(done[st1]);
    EXPECT_EQ(s.kind, iu::kSenseIu);
    EXPECT_EQ(s.tag, 1);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(done[st1].data.size(), 16u) << "good status carries no sense";

    // WRITE(10) of one block on tag 2, then READ(10) of it on tag 3: the
    // written bytes come back.
    Bytes block(512);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::uint8_t(i * 7 + 3);
    const auto st2 = in(kStatus, 2, 96), d2 = out(kOut, 2, block);
    out(kCmd, 0, command_iu(2, rw10(0x2A, 5, 1)));
    done = take();
    EXPECT_EQ(done[d2].length, 512u);
    EXPECT_EQ(status_of(done[st2]).code, 0);
    const auto st3 = in(kStatus, 3, 96), d3 = in(kIn, 3, 512);
    out(kCmd, 0, command_iu(3, rw10(0x28, 5, 1)));
    done = take();
    EXPECT_EQ(done[d3].data, block);
    EXPECT_EQ(status_of(done[st3]).tag, 3);

    // TEST UNIT READY: no data transfer, only the status.
    const auto st4 = in(kStatus, 4, 96);
    out(kCmd, 0, command_iu(4, {0x00, 0, 0, 0, 0, 0}));
    done = take();
    ASSERT_EQ(done.count(st4), 1u);
    EXPECT_EQ(status_of(done[st4]).code, 0);
    EXPECT_EQ(uas.tasks(), 0u);
}

TEST_F(UasTest, CheckConditionCarriesTheSenseAndAnEmptyDataTransfer)
{
    // An unknown operation code on a data-in command: no data, CHECK
    // CONDITION with ILLEGAL REQUEST; the data request still ends (empty), so
    // the host is left waiting for nothing.
    const auto st = in(kStatus, 7, 96), d = in(kIn, 7, 64);
    Bytes cdb(16, 0);
    cdb[0] = 0xC7;
    out(kCmd, 0, command_iu(7, cdb));
    auto done = take();
    ASSERT_EQ(done.count(d), 1u);
    EXPECT_EQ(done[d].length, 0u);
    const Status s = status_of(done[st]);
    EXPECT_EQ(s.code, 0x02);
    EXPECT_EQ(s.sense_key, 0x05);
}

TEST_F(UasTest, StatusRequestedAfterTheCommandStillArrives)
{
    const auto c = out(kCmd, 0, command_iu(9, {0x00, 0, 0, 0, 0, 0}));
    auto done = take();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[c].endpoint, kCmd);
    const auto st = in(kStatus, 9, 96);
    done = take();
    EXPECT_EQ(status_of(done[st]).tag, 9);
}

TEST_F(UasTest, InformationUnitsTheDeviceRefuses)
{
    struct Case {
        const char *what;
        Bytes iu;
        std::uint8_t response;
    };
    Bytes unknown = command_iu(5, {0x00});
    unknown[0] = 0x0E;
    Bytes truncated = command_iu(5, {0x00});
    truncated.resize(20);
    const Case cases[] = {
        {"another LUN", command_iu(5, {0x00, 0, 0, 0, 0, 0}, 1), iu::kIncorrectLun},
        {"an unknown IU", unknown, iu::kInvalidIu},
        {"a command IU cut short", truncated, iu::kInvalidIu},
        {"an unknown task management function", tmf_iu(5, 0x77, 1), iu::kTmfNotSupported},
    };
    for (const Case &c : cases) {
        const auto st = in(kStatus, 5, 96);
        out(kCmd, 0, c.iu);
        auto done = take();
        ASSERT_EQ(done.count(st), 1u) << c.what;
        const Status s = status_of(done[st]);
        EXPECT_EQ(s.kind, iu::kResponseIu) << c.what;
        EXPECT_EQ(s.tag, 5) << c.what;
        EXPECT_EQ(s.code, c.response) << c.what;
        EXPECT_EQ(uas.tasks(), 0u) << c.what;
    }
    // Data-out queued on the tag beyond the largest transfer, in two pieces.
    {
        const auto st = in(kStatus, 6, 96);
        out(kOut, 6, Bytes(Uas::kMaxDataLength / 2, 0));
        out(kOut, 6, Bytes(Uas::kMaxDataLength / 2 + 512, 0));
        out(kCmd, 0, command_iu(6, rw10(0x2A, 0, std::uint16_t(Uas::kMaxDataLength / 512 + 1))));
        auto done = take();
        ASSERT_EQ(done.count(st), 1u);
        const Status s = status_of(done[st]);
        EXPECT_EQ(s.kind, iu::kResponseIu);
        EXPECT_EQ(s.code, iu::kInvalidIu);
    }
    // No tag a stream could answer on, or a stream out of range: stalls.
    const auto zero = out(kCmd, 0, command_iu(0, {0x00}));
    const auto big = out(kCmd, 0, command_iu(emu::usb::kUasStreams + 1, {0x00}));
    const auto badStream = in(kStatus, 0, 96);
    const auto badStream2 = in(kIn, emu::usb::kUasStreams + 1, 96);
    auto done = take();
    for (auto r : {zero, big, badStream, badStream2})
        EXPECT_EQ(done[r].status, Uas::Completion::Stall) << r;
}

TEST_F(UasTest, OverlappedTagEndsTheFirstCommandWithAResponse)
{
    // A hung command holds tag 3; a second command on tag 3 is an
    // overlapped tag.
    Uas hanging(enclosure, [](const std::uint8_t *cdb, std::size_t) { return cdb[0] == 0x00; });
    hanging.submit(1, kStatus, 3, nullptr, 96);
    const Bytes tur = command_iu(3, {0x00, 0, 0, 0, 0, 0});
    hanging.submit(2, kCmd, 0, tur.data(), std::uint32_t(tur.size()));
    hanging.submit(3, kCmd, 0, tur.data(), std::uint32_t(tur.size()));
    const auto done = hanging.take();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].id, 1u);
    EXPECT_EQ(status_of(done[2]).code, iu::kOverlappedTag);
}

class UasHangTest : public UasTest
{
protected:
    UasHangTest()
        : UasTest(stick(), [this](const std::uint8_t *cdb, std::size_t) { return cdb[0] == 0x28 && hangs; })
    {
    }
    bool hangs = true;
};

TEST_F(UasHangTest, AbortTaskAndLunResetAsAHostRecoversFromATimeout)
{
    // READ(10) hangs: nothing comes back for it.
    const auto st = in(kStatus, 4, 96), d = in(kIn, 4, 512);
    out(kCmd, 0, command_iu(4, rw10(0x28, 0, 1)));
    auto done = take();
    EXPECT_EQ(done.size(), 1u) << "only the command IU's transfer";
    EXPECT_EQ(uas.tasks(), 1u);

    // QUERY TASK finds it, ABORT TASK drops it; the host cancels its
    // requests, which end as cancelled.
    const auto q = in(kStatus, 9, 96);
    out(kCmd, 0, tmf_iu(9, iu::kQueryTask, 4));
    const auto a = in(kStatus, 10, 96);
    out(kCmd, 0, tmf_iu(10, iu::kAbortTask, 4));
    done = take();
    EXPECT_EQ(status_of(done[q]).code, iu::kTmfSucceeded);
    EXPECT_EQ(status_of(done[a]).code, iu::kTmfComplete);
    EXPECT_EQ(uas.tasks(), 0u);
    EXPECT_TRUE(uas.cancel(d));
    EXPECT_TRUE(uas.cancel(st));
    EXPECT_FALSE(uas.cancel(st)) << "already ended";
    done = take();
    EXPECT_EQ(done[d].status, Uas::Completion::Cancelled);
    EXPECT_EQ(done[st].status, Uas::Completion::Cancelled);

    // Two more hang; LOGICAL UNIT RESET drops both, and the tags serve
    // again for commands that now complete.
    for (std::uint16_t tag : {4, 5}) {
        in(kStatus, tag, 96);
        in(kIn, tag, 512);
        out(kCmd, 0, command_iu(tag, rw10(0x28, 0, 1)));
    }
    const auto r = in(kStatus, 11, 96);
    out(kCmd, 0, tmf_iu(11, iu::kLogicalUnitReset, 0));
    done = take();
    EXPECT_EQ(status_of(done[r]).code, iu::kTmfComplete);
    EXPECT_EQ(uas.tasks(), 0u);
    hangs = false;
    out(kCmd, 0, command_iu(4, rw10(0x28, 0, 1)));
    done = take();
    std::size_t data = 0, status = 0;
    for (auto &[rid, c] : done) {
        data += c.endpoint == kIn && c.stream == 4 && c.length == 512;
        status += c.endpoint == kStatus && c.stream == 4 && status_of(c).code == 0;
    }
    EXPECT_EQ(data, 1u) << "the data request left on stream 4 serves the new command";
    EXPECT_EQ(status, 1u);

    // A port reset ends every held request.
    const auto held = in(kIn, 6, 512);
    uas.reset();
    done = take();
    EXPECT_EQ(done[held].status, Uas::Completion::Cancelled);
}

TEST_F(UasTest, DeviceThatLeavesTheBusInsideACommandSendsNothingMore)
{
    emu::EnclosureConfig c;
    emu::CommandFault f;
    f.kind = emu::CommandFault::Kind::DeviceGone;
    f.match.opcode = 0x28;
    c.bridge = false;
    c.faults.commands.push_back(f);
    emu::Enclosure gone(c);
    Uas u(gone);
    u.submit(1, kStatus, 2, nullptr, 96);
    u.submit(2, kIn, 2, nullptr, 512);
    const Bytes read = command_iu(2, rw10(0x28, 0, 1));
    u.submit(3, kCmd, 0, read.data(), std::uint32_t(read.size()));
    EXPECT_TRUE(u.device_left());
    const auto done = u.take();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, 3u) << "only the command IU was taken";
}

// The configuration descriptor read the way the host's drivers read it: the
// UAS alternate setting with one endpoint for each pipe, streams on the
// status and data pipes, none at high speed or when kept Bulk-Only.
TEST(UasDescriptors, AlternateSettingOneWithFourPipesAndStreams)
{
    struct Case {
        emu::LinkSpeed speed;
        bool uas;
        bool offered;
    };
    for (const Case c : {Case{emu::LinkSpeed::Super, true, true}, Case{emu::LinkSpeed::Super, false, false},
                         Case{emu::LinkSpeed::High, true, false}}) {
        const Bytes cfg = emu::usb::configuration_descriptor(c.speed, c.uas);
        ASSERT_EQ(std::size_t(cfg[2] | cfg[3] << 8), cfg.size());
        std::map<std::uint8_t, std::uint8_t> pipes;   // pipe id -> endpoint
        std::map<std::uint8_t, std::uint8_t> streams; // endpoint -> stream exponent
        int alt = -1, protocol = 0;
        std::uint8_t endpoint = 0;
        for (std::size_t i = 0; i + 1 < cfg.size(); i += cfg[i]) {
            ASSERT_GT(cfg[i], 0);
            const std::uint8_t type = cfg[i + 1];
            if (type == 4) {
                alt = cfg[i + 3];
                protocol = cfg[i + 7];
                EXPECT_EQ(cfg[i + 4], alt == 1 ? 4 : 2) << "endpoints of alternate setting " << alt;
            } else if (type == 5) {
                endpoint = cfg[i + 2];
            } else if (type == 0x30 && alt == 1) {
                streams[endpoint] = cfg[i + 3] & 0x1F;
            } else if (type == 0x24) {
                EXPECT_EQ(alt, 1);
                pipes[cfg[i + 2]] = endpoint;
            }
        }
        if (!c.offered) {
            EXPECT_EQ(alt, 0);
            EXPECT_TRUE(pipes.empty());
            continue;
        }
        EXPECT_EQ(alt, 1);
        EXPECT_EQ(protocol, 0x62);
        EXPECT_EQ(pipes,
                  (std::map<std::uint8_t, std::uint8_t>{{1, kCmd}, {2, kStatus}, {3, kIn}, {4, kOut}}));
        EXPECT_EQ(streams[kCmd], 0);
        for (auto ep : {kStatus, kIn, kOut})
            EXPECT_EQ(1u << streams[ep], emu::usb::kUasStreams) << int(ep);
    }
}

} // namespace
