// The drive behind the bridge through the bridge's Opal requests: the flows
// the host runs and the method status codes it reads from the sense data.
#include "testhost.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using emutest::Host;

namespace
{

constexpr char kMsid[] = "EMULATED-MSID-0001";

// The status the host reads: sense key 9, byte 12 non-zero, byte 13 the code.
int opal_status(const emutest::Reply &r)
{
    // Returns 0 on success, the drive's status code when the sense data carries one, and -1 for
    // any other failure. -1 matches no status the tests expect, so a plain SCSI refusal cannot
    // pass for an Opal answer.
    if (r.good())
        return 0;
    const auto &s = r.outcome.sense;
    if (r.outcome.status == 2 && s[2] == 9 && s[12] != 0 && s[13] != 0)
        return s[13];
    return -1;
}

// Builds the request payloads and turns each reply into a status number. It keeps a reference to
// the Host, which must outlive it.
class OpalHost
{
public:
    explicit OpalHost(Host &h) : h_(h) {}

    emutest::Reply query(std::uint8_t code, std::uint32_t length) { return h_.read(0xA8, 0, length, code); }

    // The credential length goes into byte 1 and its characters follow from byte 2; the rest stays
    // zero. length must be at least 2 + cred.size(), because the copy is not bounded.
    std::vector<std::uint8_t> block(std::size_t length, const std::string &cred)
    {
        std::vector<std::uint8_t> b(length, 0);
        b[1] = std::uint8_t(cred.size());
        std::copy(cred.begin(), cred.end(), b.begin() + 2);
        return b;
    }
    // Same layout as block(), moved by 8 bytes: the length is in byte 9 and the credential starts
    // at byte 10.
    std::vector<std::uint8_t> range_block(std::size_t length, const std::string &cred)
    {
        std::vector<std::uint8_t> b(length, 0);
        b[9] = std::uint8_t(cred.size());
        std::copy(cred.begin(), cred.end(), b.begin() + 10);
        return b;
    }

    // All requests that carry a payload pass through here. A result of 0 is success, and -1 means
    // the request was refused without a drive status.
    int act(std::uint8_t code, std::vector<std::uint8_t> payload)
    {
        return opal_status(h_.write(0x27, 0, std::move(payload), code));
    }
    // Each request code has its own payload size. For code 3 it is 36, and MalformedRequests shows
    // that 40 bytes are refused.
    int take_ownership(const std::string &c) { return act(3, block(36, c)); }
    int activate(const std::string &c)
    {
        auto b = block(52, c);
        b[40] = 1;
        return act(4, b);
    }
    int revert_tper(const std::string &c) { return act(7, block(37, c)); }
    int range_setup(const std::string &c) { return act(8, range_block(72, c)); }
    int msid_check(const std::string &c) { return act(11, range_block(52, c)); }
    int mbr_enable(const std::string &c) { return act(12, block(44, c)); }
    int mbr_done(const std::string &c)
    {
        auto b = block(44, c);
        b[36] = 1;
        return act(15, b);
    }
    int revert_locking(const std::string &c)
    {
        auto b = block(37, c);
        b[36] = 1;
        return act(17, b);
    }

    // Byte 2 of the 72-byte reply holds the flags. In these tests 0x10 appears whenever the Opal
    // drive is present, 0x08 with a foreign owner and 0x04 with the fixed MBR.
    std::uint8_t discovery_flags() { return query(19, 72).data[2]; }

    // One chunk of the MBR table as the transfer block lays it out.
    int mbr_chunk(const std::string &c, std::uint32_t packet, bool header_flag, std::uint32_t offset,
                  const std::vector<std::uint8_t> &data)
    {
        auto b = block(packet, c);
        // This byte must agree with the offset: 1 for the chunk at offset 0 and 0 for the others.
        // ChunksMustFitThePacketAndTheTable checks that a mismatch is refused.
        b[36] = offset == 0 ? 1 : 0;
        b[38] = header_flag ? 1 : 0;
        emutest::put32(b, 40, offset);
        emutest::put32(b, 48, std::uint32_t(data.size()));
        // With the header flag set, the data starts behind a gap that grows with the offset. At
        // offset 0 the data begins at byte 56 + 30 = 86, at offset 65442 at byte 56 + 34 = 90.
        // Without the flag it begins at byte 56.
        const std::size_t header = !header_flag    ? 0
                                   : offset < 64   ? 30
                                   : offset < 256  ? 31
                                   : offset < 4096 ? 32
                                                   : 34;
        // The caller must make sure that 56 + header + data.size() fits the packet, or this copy
        // runs past the vector.
        std::copy(data.begin(), data.end(), b.begin() + std::ptrdiff_t(56 + header));
        return act(16, b);
    }

private:
    Host &h_;
};

emu::EnclosureConfig opal_config()
{
    emu::EnclosureConfig c = emutest::flashed_config();
    c.opal.present = true;
    c.opal.msid = kMsid;
    c.opal.mbr_table_size = 1 << 20;
    return c;
}

// READ(10) in blocks of 512 bytes. The buffer starts as zeros and keeps its full size if the
// command fails, so the outcome in *o has to be checked separately.
std::vector<std::uint8_t> read_blocks(emu::Enclosure &e, std::uint32_t lba, std::uint16_t n,
                                      emu::CommandOutcome *o)
{
    std::vector<std::uint8_t> d(std::size_t(n) * 512);
    const std::uint8_t cdb[10] = {0x28,
                                  0,
                                  std::uint8_t(lba >> 24),
                                  std::uint8_t(lba >> 16),
                                  std::uint8_t(lba >> 8),
                                  std::uint8_t(lba),
                                  0,
                                  std::uint8_t(n >> 8),
                                  std::uint8_t(n),
                                  0};
    *o = e.execute(cdb, 10, d.data(), std::uint32_t(d.size()), emu::DataDirection::In);
    return d;
}

TEST(Opal, WriteFlowFillsTheShadowMbrThatTheHostSeesUntilDone)
{
    emu::Enclosure e(opal_config());
    Host host(e);
    OpalHost opal(host);
    // Before: the disk's own first block, written by the host.
    std::vector<std::uint8_t> own(512, 0xEE);
    // The same one-block write to block 0 is sent twice: here it must succeed, and later, while
    // the shadow MBR is shown, it must be refused.
    const std::uint8_t wr[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    ASSERT_TRUE(e.execute(wr, 10, own.data(), 512, emu::DataDirection::Out).good());

    const auto msid = opal.query(24, 36);
    ASSERT_TRUE(msid.good());
    // The reply has the layout of block(): the length in byte 1 and the text from byte 2. The flow
    // continues with the credential read here, as a host would.
    const std::string cred(msid.data.begin() + 2, msid.data.begin() + 2 + msid.data[1]);
    EXPECT_EQ(cred, kMsid);
    EXPECT_EQ(opal.discovery_flags(), 0x10);
    EXPECT_EQ(opal.take_ownership(cred), 0);
    EXPECT_EQ(opal.activate(cred), 0);
    EXPECT_EQ(opal.range_setup(cred), 0);
    EXPECT_EQ(opal.discovery_flags() & 0x04, 0); // enabling is needed
    EXPECT_EQ(opal.mbr_enable(cred), 0);
    const auto props = opal.query(23, 16);
    ASSERT_TRUE(props.good());
    // The drive reports the packet size it accepts, and the chunks below use exactly that size.
    EXPECT_EQ(emutest::get32(props.data.data()), 65536u);

    // Hardware DMA must be off for the table writes.
    std::vector<std::uint8_t> image(70000);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = std::uint8_t(i * 7 + 1);
    EXPECT_EQ(opal.mbr_chunk(cred, 65536, true, 0, {1, 2, 3}), 3);
    ASSERT_TRUE(host.write(0x4B, 0, {0}).good());
    // The first chunk takes 65536 - 56 - 8 - 30 = 65442 bytes: the packet without the transfer
    // block, 8 spare bytes and the header used at offset 0. The second chunk carries the remaining
    // 70000 - 65442 = 4558 bytes.
    const std::uint32_t first = 65536 - 56 - 8 - 30;
    EXPECT_EQ(
        opal.mbr_chunk(cred, 65536, true, 0, std::vector<std::uint8_t>(image.begin(), image.begin() + first)),
        0);
    EXPECT_EQ(opal.mbr_chunk(cred, 65536, true, first,
                             std::vector<std::uint8_t>(image.begin() + first, image.end())),
              0);
    // The total is 70000, so the three bytes sent while DMA was still on were not counted.
    EXPECT_EQ(e.opal_state().mbr_bytes_written, image.size());

    emu::CommandOutcome o;
    auto shown = read_blocks(e, 0, 137, &o); // 70144 bytes: the image and then zeros
    ASSERT_TRUE(o.good());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), shown.begin()));
    EXPECT_EQ(shown[70000], 0);
    // While the shadow MBR covers block 0, writing to it ends with sense key 7, data protect. The
    // disk's own block survives, as the read after "done" shows.
    EXPECT_EQ(e.execute(wr, 10, own.data(), 512, emu::DataDirection::Out).sense_key(), 0x07);

    EXPECT_EQ(opal.mbr_done(cred), 0);
    shown = read_blocks(e, 0, 1, &o);
    EXPECT_EQ(shown, own);
    // A power cycle clears "done": the shadow MBR shows again. A restart does not.
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(read_blocks(e, 0, 1, &o), own);
    e.unplug();
    ASSERT_TRUE(e.plug());
    // The first byte tells the two apart: the image starts with 1 and the disk's own block with
    // 0xEE.
    EXPECT_EQ(read_blocks(e, 0, 1, &o)[0], image[0]);
}

TEST(Opal, MsidCheckReportsAnEnabledShadowMbrAndTheCleanFlowRevertsIt)
{
    emu::Enclosure e(opal_config());
    Host host(e);
    OpalHost opal(host);
    // 63 does not tell the reason. The check gives it before setup, before enabling, for a wrong
    // credential and after the revert alike.
    EXPECT_EQ(opal.msid_check(kMsid), 63); // nothing set up yet
    ASSERT_EQ(opal.take_ownership(kMsid), 0);
    ASSERT_EQ(opal.activate(kMsid), 0);
    ASSERT_EQ(opal.range_setup(kMsid), 0);
    EXPECT_EQ(opal.msid_check(kMsid), 63); // not enabled yet
    ASSERT_EQ(opal.mbr_enable(kMsid), 0);
    EXPECT_EQ(opal.msid_check(kMsid), 0);
    EXPECT_EQ(opal.msid_check("other"), 63);
    EXPECT_EQ(e.opal_state().failed_tries, 0u); // the check is no authentication

    // The flow reverts the locking part first and the whole drive after it. The state read next
    // must show the MBR, the locking and the ownership all gone.
    EXPECT_EQ(opal.revert_locking(kMsid), 0);
    EXPECT_EQ(opal.revert_tper(kMsid), 0);
    const auto s = e.opal_state();
    EXPECT_FALSE(s.mbr_enabled);
    EXPECT_FALSE(s.locking_active);
    EXPECT_FALSE(s.owned);
    EXPECT_EQ(opal.msid_check(kMsid), 63);
    // Ownership can be taken again with the MSID.
    EXPECT_EQ(opal.take_ownership(kMsid), 0);
}

TEST(Opal, RepeatedWrongCredentialsLockTheAuthorityOutUntilPowerCycle)
{
    emu::EnclosureConfig c = opal_config();
    // With a limit of 3, three wrong credentials each answer 1. From then on even the right one
    // answers 18, so a caller cannot learn from 18 whether its credential was correct.
    c.opal.try_limit = 3;
    emu::Enclosure e(c);
    Host host(e);
    OpalHost opal(host);
    EXPECT_EQ(opal.take_ownership("wrong"), 1);
    EXPECT_EQ(opal.take_ownership("wrong"), 1);
    EXPECT_EQ(opal.take_ownership("wrong"), 1);
    EXPECT_TRUE(e.opal_state().locked_out);
    EXPECT_EQ(opal.take_ownership(kMsid), 18);
    // A restart keeps the drive powered and so keeps the lockout. Unplugging and plugging in again
    // clears it.
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(opal.take_ownership(kMsid), 18);
    e.unplug();
    ASSERT_TRUE(e.plug());
    EXPECT_EQ(opal.take_ownership(kMsid), 0);
}

TEST(Opal, LockedOutDriveWithEnabledMbrAnswers18ToTheRevert)
{
    emu::EnclosureConfig c = opal_config();
    // Set the drive up in one run, then power it up locked out with that state.
    const std::string dir = ::testing::TempDir() + "opal_lockout_" + std::to_string(::getpid());
    c.state_dir = dir;
    {
        // This enclosure must be destroyed before the next one is built on the same state folder,
        // hence the inner block.
        emu::Enclosure setup(c);
        Host h(setup);
        OpalHost o(h);
        ASSERT_EQ(o.take_ownership(kMsid), 0);
        ASSERT_EQ(o.activate(kMsid), 0);
        ASSERT_EQ(o.range_setup(kMsid), 0);
        ASSERT_EQ(o.mbr_enable(kMsid), 0);
    }
    // Set after the setup run and not before, because taking ownership and activating need a drive
    // that still accepts credentials.
    c.opal.locked_out = true;
    {
        emu::Enclosure e(c);
        Host host(e);
        OpalHost opal(host);
        // The flags stay at 0x10 although the MBR is enabled, so discovery alone does not reveal
        // it here. The MSID check still does.
        EXPECT_EQ(opal.discovery_flags(), 0x10);
        EXPECT_EQ(opal.msid_check(kMsid), 0);
        // The revert has to authenticate and is stopped by the lockout, and the MBR stays enabled.
        EXPECT_EQ(opal.revert_locking(kMsid), 18);
        EXPECT_TRUE(e.opal_state().mbr_enabled);
    }
    // After the enclosure closed its files: Windows removes no open file.
    std::filesystem::remove_all(dir);
}

// One drive setup per row, with the discovery flags it must report. present, foreign and fixed are
// copied into the Opal part of the configuration.
struct DiscoveryCase {
    const char *name;
    bool present;
    bool foreign;
    bool fixed;
    std::uint8_t flags;
};

const DiscoveryCase kDiscovery[] = {
    {"Plain", false, false, false, 0x00},
    {"Opal", true, false, false, 0x10},
    {"ForeignOwner", true, true, false, 0x18},
    {"FixedMbr", true, false, true, 0x14},
};

class Discovery : public ::testing::TestWithParam<DiscoveryCase>
{
};

TEST_P(Discovery, FlagsAndWhatTheMsidThenDoes)
{
    const DiscoveryCase &d = GetParam();
    emu::EnclosureConfig c = opal_config();
    c.opal.present = d.present;
    c.opal.foreign_owner = d.foreign;
    c.opal.mbr_fixed = d.fixed;
    emu::Enclosure e(c);
    Host host(e);
    OpalHost opal(host);
    EXPECT_EQ(opal.discovery_flags(), d.flags);
    const int own = opal.take_ownership(kMsid);
    // Without an Opal drive the request answers 63. With a foreign owner the MSID no longer
    // authorises and gives 1. Otherwise ownership is taken and the result is 0.
    EXPECT_EQ(own, !d.present ? 63 : d.foreign ? 1 : 0);
    if (d.fixed) {
        ASSERT_EQ(opal.activate(kMsid), 0);
        EXPECT_EQ(opal.msid_check(kMsid), 0); // enabled by the drive itself
        // The revert reports success, yet the fixed MBR is still enabled afterwards. A host has to
        // look at the state again and not rely on the status alone.
        EXPECT_EQ(opal.revert_locking(kMsid), 0);
        EXPECT_TRUE(e.opal_state().mbr_enabled);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Discovery, ::testing::ValuesIn(kDiscovery), emutest::CaseName());

TEST(Opal, MalformedRequests)
{
    emu::EnclosureConfig c = opal_config();
    // The query must still report the true length of 33 instead of cutting it to fit.
    c.opal.msid = std::string(33, 'M'); // longer than a credential can be
    emu::Enclosure e(c);
    Host host(e);
    OpalHost opal(host);
    const auto msid = opal.query(24, 36);
    ASSERT_TRUE(msid.good());
    EXPECT_EQ(msid.data[1], 33);
    EXPECT_EQ(opal.take_ownership(""), 1);             // empty credential: not authorised
    EXPECT_EQ(opal.query(19, 64).outcome.asc(), 0x24); // wrong reply length
    // Code 3 takes 36 bytes. A payload of 40 is refused as an invalid field before any credential
    // is looked at.
    EXPECT_EQ(host.write(0x27, 0, std::vector<std::uint8_t>(40, 0), 3).outcome.asc(), 0x24);
    auto too_long = opal.block(36, "x");
    // The payload has the right size, but its length byte claims 40 characters, more than 36 bytes
    // can hold. The drive status for that is 12.
    too_long[1] = 40;
    EXPECT_EQ(opal.act(3, too_long), 12);
    EXPECT_EQ(host.write(0x27, 0, std::vector<std::uint8_t>(36, 0), 99).outcome.asc(), 0x24);
}

// Each case breaks one limit. The packet has room for 65536 - 56 = 65480 data bytes without a
// header. In the table case 200 bytes at offset 1048476 would end 100 bytes past the 1 MiB table,
// which gives 9.
TEST(Opal, ChunksMustFitThePacketAndTheTable)
{
    emu::Enclosure e(opal_config());
    Host host(e);
    OpalHost opal(host);
    ASSERT_EQ(opal.take_ownership(kMsid), 0);
    ASSERT_EQ(opal.activate(kMsid), 0);
    ASSERT_TRUE(host.write(0x4B, 0, {0}).good());
    // Header flag clear: 65480 data bytes fill the packet exactly.
    EXPECT_EQ(opal.mbr_chunk(kMsid, 65536, false, 0, std::vector<std::uint8_t>(65480, 1)), 0);
    // A length that claims more than the packet holds.
    auto b = opal.block(4096, kMsid);
    // The first-chunk byte is set correctly for offset 0, so the length is the one thing wrong: a
    // 4096-byte packet holds 4040 data bytes, not 5000.
    b[36] = 1;
    emutest::put32(b, 48, 5000);
    EXPECT_EQ(opal.act(16, b), 12);
    // Past the end of the table.
    EXPECT_EQ(opal.mbr_chunk(kMsid, 4096, false, (1 << 20) - 100, std::vector<std::uint8_t>(200, 1)), 9);
    // The first-chunk byte must say whether the offset is 0.
    b = opal.block(4096, kMsid);
    // Ten bytes would fit, but the offset is 0 while byte 36 is still 0, so the request is refused
    // for that mismatch.
    emutest::put32(b, 48, 10);
    EXPECT_EQ(opal.act(16, b), 12);
}

} // namespace
