// The usbredir front end's device side without a virtual machine: the
// Bulk-Only transport over an emulated enclosure, the descriptors and the
// command line.
#include "emulator/usbredir/bulkonly.h"
#include "emulator/usbredir/descriptors.h"
#include "emulator/usbredir/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using emu::usb::BulkOnly;
using Bytes = std::vector<std::uint8_t>;

// Builds the 31-byte command block wrapper of the Bulk-Only transport. The command starts at byte
// 15, which leaves room for 16 bytes, so a longer cdb would write past the buffer. Byte 13, the
// LUN, stays 0.
Bytes cbw(std::uint32_t tag, std::uint32_t length, bool in, Bytes cdb)
{
    Bytes b(31, 0);
    // The fields are copied in the host's byte order, while the transport wants them
    // little-endian, so the helper relies on a little-endian host. There the signature lies in
    // memory as the letters USBC.
    const std::uint32_t sig = 0x43425355;
    std::memcpy(b.data(), &sig, 4);
    std::memcpy(b.data() + 4, &tag, 4);
    std::memcpy(b.data() + 8, &length, 4);
    b[12] = in ? 0x80 : 0x00;
    b[14] = static_cast<std::uint8_t>(cdb.size());
    std::memcpy(b.data() + 15, cdb.data(), cdb.size());
    return b;
}

// The status starts at 0xFF, so a reply that could not be parsed does not look like a passed (0)
// or failed (1) command.
struct Csw {
    std::uint32_t tag = 0, residue = 0;
    std::uint8_t status = 0xFF;
};

// Reads a command status wrapper: signature, tag, residue and status in 13 bytes. It also checks
// the reply's kind and signature, so a test has to compare just the fields it cares about.
Csw csw_of(const BulkOnly::InReply &r)
{
    EXPECT_EQ(r.kind, BulkOnly::InReply::Data);
    EXPECT_EQ(r.data.size(), 13u);
    Csw c;
    // EXPECT_EQ does not stop the function, so a reply of another size must leave here before the
    // copies read beyond its end.
    if (r.data.size() != 13)
        return c;
    std::uint32_t sig = 0;
    std::memcpy(&sig, r.data.data(), 4);
    EXPECT_EQ(sig, 0x53425355u);
    std::memcpy(&c.tag, r.data.data() + 4, 4);
    std::memcpy(&c.residue, r.data.data() + 8, 4);
    c.status = r.data[12];
    return c;
}

// READ(10) and WRITE(10) share this layout, with big-endian numbers: the block address in bytes 2
// to 5 and the block count in bytes 7 and 8. For rw10(0x2A, 5, 1), byte 5 is 5 and byte 8 is 1.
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

// A USB stick: a disk with its medium, whatever the flash holds.
emu::EnclosureConfig stick()
{
    emu::EnclosureConfig c;
    c.bridge = false;
    return c;
}

class BulkOnlyTest : public testing::Test
{
protected:
    explicit BulkOnlyTest(emu::EnclosureConfig config = stick())
        : enclosure(std::move(config)), bot(enclosure)
    {
    }
    BulkOnly::Reply send(const Bytes &b) { return bot.bulk_out(b.data(), b.size()); }
    // For requests that must be answered at once. A held request fails the test and comes back as
    // a stall, so the caller never unpacks an empty optional. Tests that expect a request to be
    // held call bot.bulk_in() themselves.
    BulkOnly::InReply in(std::uint32_t n)
    {
        auto r = bot.bulk_in(n);
        EXPECT_TRUE(r.has_value()) << "the request was held";
        return r.value_or(BulkOnly::InReply{BulkOnly::InReply::Stall, {}});
    }
    // Declared before bot because members are built in this order and bot's constructor is given
    // the enclosure.
    emu::Enclosure enclosure;
    BulkOnly bot;
};

TEST_F(BulkOnlyTest, DataInThenStatusAndHeldRequestsWhileIdle)
{
    EXPECT_FALSE(bot.bulk_in(512).has_value()) << "nothing to send: the request waits";
    ASSERT_EQ(send(cbw(7, 36, true, {0x12, 0, 0, 0, 36, 0})), BulkOnly::Reply::Accepted);
    // The host asks for 512 bytes but the wrapper announced 36. The transfer ends short, and since
    // all 36 announced bytes came, the residue is 0.
    const auto data = in(512);
    EXPECT_EQ(data.data.size(), 36u);
    const Csw c = csw_of(in(13));
    EXPECT_EQ(c.tag, 7u);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.residue, 0u);
    EXPECT_FALSE(bot.bulk_in(13).has_value());
}

TEST(BulkOnlyHang, AHungCommandHoldsItsRequestsUntilTheReset)
{
    emu::Enclosure enclosure(stick());
    bool hang = true;
    // The hook captures hang by reference, so clearing the flag later changes the answer of the
    // same transport object.
    BulkOnly bot(enclosure, [&](const std::uint8_t *cdb, std::size_t) { return hang && cdb[0] == 0x12; });
    const Bytes inquiry = cbw(3, 36, true, {0x12, 0, 0, 0, 36, 0});
    ASSERT_EQ(bot.bulk_out(inquiry.data(), inquiry.size()), BulkOnly::Reply::Accepted);
    EXPECT_FALSE(bot.bulk_in(512).has_value()) << "no data";
    EXPECT_FALSE(bot.bulk_in(13).has_value()) << "no status";
    // The reset drops the hung command, after which the transport accepts a new wrapper, here the
    // very same one. The flag is cleared before that is sent, or the INQUIRY would hang again.
    bot.reset();
    hang = false;
    ASSERT_EQ(bot.bulk_out(inquiry.data(), inquiry.size()), BulkOnly::Reply::Accepted);
    EXPECT_EQ(bot.bulk_in(512)->data.size(), 36u);
    EXPECT_EQ(bot.bulk_in(13)->data.size(), 13u);
}

TEST_F(BulkOnlyTest, LessDataThanAskedEndsShortOrWithAStallOnAPacketBoundary)
{
    // 36 bytes of INQUIRY for 96 asked: a short packet ends the phase.
    send(cbw(1, 96, true, {0x12, 0, 0, 0, 96, 0}));
    EXPECT_EQ(in(96).data.size(), 36u);
    // The residue is what was announced less what was sent: 96 - 36 = 60.
    Csw c = csw_of(in(13));
    EXPECT_EQ(c.residue, 60u);

    // 36 bytes for 72 asked, fetched 36 at a time: the data ends exactly at
    // the end of a request, so the device stalls and the status follows the
    // clear.
    send(cbw(2, 72, true, {0x12, 0, 0, 0, 72, 0}));
    EXPECT_EQ(in(36).data.size(), 36u);
    // A full 36-byte packet does not tell the host that the data is over. The stall says so in
    // place of the missing 36 bytes, which then show up as the residue.
    EXPECT_EQ(in(36).kind, BulkOnly::InReply::Stall);
    EXPECT_TRUE(bot.halted(emu::usb::kBulkInEndpoint));
    EXPECT_EQ(in(13).kind, BulkOnly::InReply::Stall) << "stays halted until cleared";
    // The status was not used up by the request that stalled while the endpoint was halted. It is
    // delivered once the halt is cleared.
    bot.clear_halt(emu::usb::kBulkInEndpoint);
    c = csw_of(in(13));
    EXPECT_EQ(c.tag, 2u);
    EXPECT_EQ(c.residue, 36u);
}

TEST_F(BulkOnlyTest, DataOutInPiecesReachesTheDisk)
{
    Bytes block(512);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::uint8_t(i * 7);
    // The 512 announced bytes arrive as 200, 0 and 312. The empty packet neither ends the data
    // phase nor counts towards it, and the write gets its status after the last piece.
    send(cbw(3, 512, false, rw10(0x2A, 5, 1)));
    EXPECT_EQ(bot.bulk_out(block.data(), 200), BulkOnly::Reply::Accepted);
    // A zero-length packet, as a guest may send it with no buffer at all.
    EXPECT_EQ(bot.bulk_out(nullptr, 0), BulkOnly::Reply::Accepted);
    EXPECT_FALSE(bot.bulk_in(13).has_value()) << "no status before the data is complete";
    EXPECT_EQ(bot.bulk_out(block.data() + 200, 312), BulkOnly::Reply::Accepted);
    EXPECT_EQ(csw_of(in(13)).status, 0);

    // Reading block 5 back shows that the pieces were joined in order and reached the disk.
    send(cbw(4, 512, true, rw10(0x28, 5, 1)));
    EXPECT_EQ(in(512).data, block);
    EXPECT_EQ(csw_of(in(13)).status, 0);
}

TEST_F(BulkOnlyTest, InvalidBlockStallsBothEndpointsUntilTheReset)
{
    Bytes bad = cbw(5, 0, false, {0x00, 0, 0, 0, 0, 0});
    // Spoils the first byte of the signature and leaves the length at 31, so the signature alone
    // makes the wrapper invalid.
    bad[0] = 'X';
    EXPECT_EQ(send(bad), BulkOnly::Reply::Stall);
    // Clearing the halts is not enough after an invalid wrapper: both endpoints go on stalling,
    // and even a well-formed command is refused until the reset.
    bot.clear_halt(emu::usb::kBulkInEndpoint);
    bot.clear_halt(emu::usb::kBulkOutEndpoint);
    EXPECT_TRUE(bot.halted(emu::usb::kBulkInEndpoint));
    EXPECT_EQ(in(13).kind, BulkOnly::InReply::Stall);
    EXPECT_EQ(send(cbw(6, 0, false, {0x00, 0, 0, 0, 0, 0})), BulkOnly::Reply::Stall);

    bot.reset();
    EXPECT_EQ(send(cbw(6, 0, false, {0x00, 0, 0, 0, 0, 0})), BulkOnly::Reply::Accepted);
    EXPECT_EQ(csw_of(in(13)).tag, 6u);
}

emu::EnclosureConfig rom_only()
{
    emu::EnclosureConfig c; // no images: the boot ROM, a disk without medium
    return c;
}

class BulkOnlyRomTest : public BulkOnlyTest
{
protected:
    BulkOnlyRomTest() : BulkOnlyTest(rom_only()) {}
};

TEST_F(BulkOnlyRomTest, FailedCommandsReportStatusOneAndTheSenseFollows)
{
    // With no data announced there is no data phase to stall, so the status comes at once: 1,
    // command failed.
    send(cbw(8, 0, false, {0x00, 0, 0, 0, 0, 0}));
    EXPECT_EQ(csw_of(in(13)).status, 1);

    // A failed data-in command with no data: stall, then the status.
    send(cbw(9, 512, true, rw10(0x28, 0, 1)));
    EXPECT_EQ(in(512).kind, BulkOnly::InReply::Stall);
    bot.clear_halt(emu::usb::kBulkInEndpoint);
    const Csw c = csw_of(in(13));
    EXPECT_EQ(c.status, 1);
    // Nothing of the 512 announced bytes was sent, so all of them are residue.
    EXPECT_EQ(c.residue, 512u);

    // REQUEST SENSE fetches the reason for the failed READ(10). It must be the next command, since
    // the sense belongs to the command before it.
    send(cbw(10, 18, true, {0x03, 0, 0, 0, 18, 0}));
    const Bytes sense = in(18).data;
    // Byte 12 is read below, so a short answer has to end the test here.
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[2] & 0x0F, 0x02); // not ready
    EXPECT_EQ(sense[12], 0x3A);       // medium not present
    EXPECT_EQ(csw_of(in(13)).status, 0);
}

TEST(BulkOnlyLeaving, RestartAnswersThenLeavesAndADropOffSendsNoStatus)
{
    // The restart command: status first, then off the bus.
    {
        emu::EnclosureConfig config;
        emu::Enclosure enclosure(config);
        BulkOnly bot(enclosure);
        Bytes cdb(16, 0);
        cdb[0] = 0xE3;
        cdb[4] = 0x30;
        cdb[12] = 1;
        // The restart command is sent with one byte of data-out, so it is not complete until the
        // single zero byte below has followed.
        const Bytes b = cbw(11, 1, false, cdb);
        bot.bulk_out(b.data(), b.size());
        const std::uint8_t zero = 0;
        bot.bulk_out(&zero, 1);
        // The device may leave only after the host has fetched the status; otherwise the host
        // would see the restart as a failed transfer. The flag is therefore checked on both sides
        // of bulk_in().
        EXPECT_FALSE(bot.leaving_after_status());
        const auto r = bot.bulk_in(13);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(csw_of(*r).status, 0);
        EXPECT_TRUE(bot.leaving_after_status());
        EXPECT_FALSE(enclosure.present());
        // Absent but returning: this sets a restart apart from the drop-off below, where the
        // enclosure is gone and is not coming back.
        EXPECT_TRUE(enclosure.returning());
    }
    // A scripted drop-off inside TEST UNIT READY: no status, ever.
    {
        emu::EnclosureConfig config;
        emu::CommandFault f;
        f.match.opcode = 0x00;
        f.kind = emu::CommandFault::Kind::DeviceGone;
        config.faults.commands.push_back(f);
        emu::Enclosure enclosure(config);
        BulkOnly bot(enclosure);
        const Bytes b = cbw(12, 0, false, {0x00, 0, 0, 0, 0, 0});
        bot.bulk_out(b.data(), b.size());
        EXPECT_TRUE(bot.device_left());
        // The status request is held, not stalled: a device that has left the bus answers nothing
        // at all.
        EXPECT_FALSE(bot.bulk_in(13).has_value());
        EXPECT_FALSE(enclosure.returning());
    }
}

// What the descriptors must say at one link speed. ep0 is the raw byte 7 of the device descriptor,
// which counts bytes at high speed (64) but is an exponent at super speed: 9 stands for 2^9 = 512.
struct SpeedCase {
    emu::LinkSpeed speed;
    std::uint16_t bcdUsb;
    std::uint8_t ep0;
    std::uint16_t configLength;
    std::uint16_t bulkPacket;
    bool bos;
    bool qualifier;
};

class Descriptors : public testing::TestWithParam<SpeedCase>
{
};

TEST_P(Descriptors, FollowTheLinkSpeed)
{
    const SpeedCase c = GetParam();
    // The product name is UTF-8 with a two-byte letter. The literal is split after \xBC because
    // the c that follows is a hex digit and would be read as part of the escape.
    emu::UsbIdentity id{0x1234,
                        0xABCD,
                        0x0210,
                        "Maker",
                        "Prod\xC3\xBC"
                        "ct",
                        "SN1"};
    const Bytes dev = emu::usb::device_descriptor(id, c.speed);
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[2] | dev[3] << 8, c.bcdUsb);
    EXPECT_EQ(dev[7], c.ep0);
    EXPECT_EQ(dev[8] | dev[9] << 8, 0x1234);
    EXPECT_EQ(dev[10] | dev[11] << 8, 0xABCD);
    EXPECT_EQ(dev[12] | dev[13] << 8, 0x0210);

    const Bytes cfg = emu::usb::configuration_descriptor(c.speed);
    // High speed gives 9 + 9 + 7 + 7 = 32 bytes for configuration, interface and two endpoints.
    // Super speed adds a 6-byte companion to each endpoint, which makes 44 and leaves no room for
    // a UAS alternate setting.
    EXPECT_EQ(cfg.size(), c.configLength);
    EXPECT_EQ(cfg[2] | cfg[3] << 8, c.configLength);
    // The interface descriptor begins at offset 9, after the configuration header. Its bytes 5 to
    // 7 are class, subclass and protocol: mass storage, SCSI, Bulk-Only.
    EXPECT_EQ(Bytes(cfg.begin() + 9 + 5, cfg.begin() + 9 + 8), (Bytes{0x08, 0x06, 0x50}));
    // Offset 18 is the first endpoint descriptor, whose bytes 4 and 5 hold the packet size.
    EXPECT_EQ(cfg[18 + 4] | cfg[18 + 5] << 8, c.bulkPacket);

    // Type 15 is the BOS descriptor and type 6 the device qualifier. Each speed offers one of them
    // and must refuse the other.
    EXPECT_EQ(emu::usb::get_descriptor(id, c.speed, 15, 0, 255).has_value(), c.bos);
    EXPECT_EQ(emu::usb::get_descriptor(id, c.speed, 6, 0, 255).has_value(), c.qualifier);
    // Cut to what the host asks for.
    EXPECT_EQ(emu::usb::get_descriptor(id, c.speed, 2, 0, 9)->size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, Descriptors,
                         testing::Values(SpeedCase{emu::LinkSpeed::High, 0x0200, 64, 32, 512, false, true},
                                         SpeedCase{emu::LinkSpeed::Super, 0x0300, 9, 44, 1024, true, false}));

TEST(DescriptorStrings, Utf16TextsAndNoSerialWhenEmpty)
{
    emu::UsbIdentity id{1,
                        2,
                        3,
                        "Maker",
                        "Prod\xC3\xBC"
                        "ct",
                        ""};
    // String 0 is the list of languages, here the single entry 0x0409, US English, with its low
    // byte first.
    EXPECT_EQ(emu::usb::string_descriptor(id, 0), (Bytes{4, 3, 0x09, 0x04}));
    // Seven characters of two bytes each and the two-byte header make 16. The letter that takes
    // two bytes in UTF-8 becomes the single unit 0x00FC.
    EXPECT_EQ(emu::usb::string_descriptor(id, 2),
              (Bytes{16, 3, 'P', 0, 'r', 0, 'o', 0, 'd', 0, 0xFC, 0, 'c', 0, 't', 0}));
    EXPECT_EQ(emu::usb::device_descriptor(id, emu::LinkSpeed::High)[16], 0) << "no serial index";
    // Index 3 would be the serial number, which is empty here, and index 9 does not exist. Both
    // are refused rather than answered with an empty string.
    EXPECT_FALSE(emu::usb::get_descriptor(id, emu::LinkSpeed::High, 3, 3, 255).has_value());
    EXPECT_FALSE(emu::usb::get_descriptor(id, emu::LinkSpeed::High, 3, 9, 255).has_value());
}

TEST(FrontEndOptions, DeviceDescriptions)
{
    emu::usb::PortOptions port;
    std::string error;
    // In gone:E3/4B:2 the opcode and code are hexadecimal and the 2 picks the second matching
    // command. The re-enumeration time is given in milliseconds and kept in microseconds, so 250
    // becomes 250000; the disk size is in MiB.
    ASSERT_TRUE(emu::usb::parse_device("socket=/tmp/x.sock,link=usb2,uuid=a1b2c3d4,reenum=250,"
                                       "fault=gone:E3/4B:2,disk=8",
                                       &port, &error))
        << error;
    EXPECT_EQ(port.socket_path, "/tmp/x.sock");
    EXPECT_EQ(port.config.link, emu::LinkSpeed::High);
    EXPECT_EQ(port.config.ic_uuid, 0xA1B2C3D4u);
    EXPECT_EQ(port.config.timing.reenumeration_us, 250'000u);
    EXPECT_EQ(port.config.disk_size, 8u << 20);
    ASSERT_EQ(port.config.faults.commands.size(), 1u);
    EXPECT_EQ(port.config.faults.commands[0].match.opcode, 0xE3);
    EXPECT_EQ(port.config.faults.commands[0].match.code, 0x4B);
    // A part of the match that the text leaves out stays unset; it does not become 0.
    EXPECT_FALSE(port.config.faults.commands[0].match.subcode.has_value());
    EXPECT_EQ(port.config.faults.commands[0].nth, 2u);
    EXPECT_FALSE(port.config.boot_from.has_value()) << "no image: the boot ROM";
    EXPECT_FALSE(port.config.faults.commands[0].comes_back);
    emu::usb::PortOptions back;
    ASSERT_TRUE(emu::usb::parse_device("socket=/s,fault=gone:2A:40:back", &back, &error)) << error;
    ASSERT_EQ(back.config.faults.commands.size(), 1u);
    EXPECT_EQ(back.config.faults.commands[0].match.opcode, 0x2A);
    EXPECT_TRUE(back.config.faults.commands[0].comes_back);

    // A short answer to every chip-ID read, and an identity of its own.
    emu::usb::PortOptions shortPort;
    // The numbers after short:E2/A2 are, in order, the first command hit (1), the data bytes it
    // returns (2) and how many commands are hit (50).
    ASSERT_TRUE(
        emu::usb::parse_device("socket=/s,fault=short:E2/A2:1:2:50,usbid=1234:4550", &shortPort, &error))
        << error;
    ASSERT_EQ(shortPort.config.faults.commands.size(), 1u);
    const emu::CommandFault &f = shortPort.config.faults.commands[0];
    EXPECT_EQ(f.kind, emu::CommandFault::Kind::ShortData);
    EXPECT_EQ(f.match.code, 0xA2);
    EXPECT_EQ(f.nth, 1u);
    EXPECT_EQ(f.data_bytes, 2u);
    EXPECT_EQ(f.count, 50u);
    // One usbid sets both identities, so the device shows the same IDs from the boot ROM as from
    // its firmware.
    EXPECT_EQ(shortPort.config.rom_usb.vendor_id, 0x1234);
    EXPECT_EQ(shortPort.config.rom_usb.product_id, 0x4550);
    EXPECT_EQ(shortPort.config.firmware_usb.vendor_id, 0x1234);
    EXPECT_EQ(shortPort.config.firmware_usb.product_id, 0x4550);

    // Kept Bulk-Only, and the third READ(10) left unanswered.
    emu::usb::PortOptions transport;
    EXPECT_TRUE(transport.transport.uas) << "super-speed enclosures offer UAS by default";
    ASSERT_TRUE(emu::usb::parse_device("socket=/s,uas=off,fault=hang:28:3", &transport, &error)) << error;
    EXPECT_FALSE(transport.transport.uas);
    EXPECT_EQ(transport.transport.hang.opcode, 0x28);
    EXPECT_EQ(transport.transport.hang_nth, 3u);
    EXPECT_TRUE(transport.config.faults.commands.empty()) << "a fault of the transport, not of the enclosure";

    // Some of these break a range: a position or count of 0, a uuid of nine hex digits that does
    // not fit 32 bits, a vendor ID of five that does not fit 16. Others leave out a part, such as
    // the socket, the image for boot=normal or the second half of usbid.
    for (const char *bad :
         {"socket=/s,uas=maybe", "socket=/s,fault=hang:28:0", "socket=/s,fault=hang:28", "link=usb3",
          "socket=/s,link=usb1", "socket=/s,colour=red", "socket=/s,boot=normal",
          "socket=/s,fault=gone:E3/4B:0", "socket=/s,fault=gone:ZZ:1", "socket=/s,fault=gone:2A:1:later",
          "socket=/s,uuid=123456789", "socket=/s,golden=/nonexistent/golden.bin",
          "socket=/s,fault=short:E2/A2:1", "socket=/s,fault=short:E2/A2:1:2:0", "socket=/s,usbid=12345:0001",
          "socket=/s,usbid=1234"}) {
        emu::usb::PortOptions p;
        // Cleared on each round, so a message left by the string before cannot satisfy the check
        // that this one set its own.
        error.clear();
        EXPECT_FALSE(emu::usb::parse_device(bad, &p, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

} // namespace
