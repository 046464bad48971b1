// Flash programming and boot switching against the emulated bridge.
#include "bridge/bridgetypes.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiupdate_p.h"
#include "tests/bridge/onbridge.h"

#include <gtest/gtest.h>

namespace iw = imagewriter;
using namespace onbridge;

namespace
{

// Adds an older firmware image and the SptiUpdate under test to the OnBridge fixture. A test plugs
// in a device running that image, sends an update through up, then compares the commands received,
// the log and the flash content.
class FlashProgramming : public OnBridge
{
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first; the old image is built once here and used by
        // each device the test plugs in.
        OnBridge::SetUp();
        old_normal = iw::build_firmware(normal_spec(8000, 0));
    }
    // A device running an older normal firmware, unlocked for flash writes.
    void plug_running()
    {
        // Three steps in fixed order: the unlock needs the open device, and the history is cleared
        // after it so that the unlock's own commands are not counted as part of a write.
        plug(config_running(old_normal));
        ASSERT_EQ(up.fw_write_unlock(h), 0);
        dev->clear_history();
    }
    // The same device with one scripted failure: the nth command of `code`.
    void plug_running_with_fault(std::uint8_t code, std::uint32_t nth = 1)
    {
        // Unlike plug_running(), this leaves the flash locked. Tests that write must unlock
        // themselves, and the 0x92 read made by the unlock counts towards nth.
        emu::EnclosureConfig cfg = config_running(old_normal);
        emu::CommandFault fault;
        fault.match.code = code;
        fault.nth = nth;
        cfg.faults.commands.push_back(fault);
        plug(cfg);
    }
    iw::Bytes old_normal;
    SptiUpdate up;
};

TEST_F(FlashProgramming, FirmwareSegmentsGoBackwardPieceByPiece)
{
    plug_running();
    // 70000 bytes from 0x40000 are one full 64 KiB block plus 4464 bytes at 0x50000. Going
    // backward, the short piece comes first, so progress reads 4464, then 65536.
    iw::FirmwareSpec spec = normal_spec(70000, 0);
    const iw::Bytes image = iw::build_firmware(spec);
    std::vector<int> progress;
    ASSERT_EQ(up.write_fw_bin(h, save("n.bin", image), [&](int n) { progress.push_back(n); }), 0) << log();

    // 65536 is the emulated firmware's largest transfer; the pieces are cut at
    // the 64 KiB erase blocks.
    EXPECT_EQ(progress, (std::vector<int>{4464, 65536}));
    // Each piece is read back whole, through the flash window, highest piece first.
    std::vector<Cmd> readbacks;
    // The length test drops the 4096-byte page reads made to merge a partial page, and the address
    // test drops reads outside the flash window. What remains are the read-backs that verify the
    // pieces.
    for (const Cmd &c : received())
        if (c.op == 0xE2 && c.code == 0x92 && c.address >= 0x20000000 && c.length != 4096)
            readbacks.push_back(c);
    EXPECT_EQ(readbacks, (std::vector<Cmd>{{0xE2, 0x92, 0x20050000, 4464}, {0xE2, 0x92, 0x20040000, 65536}}));
    EXPECT_EQ(dev->flash(0x40000, 70000), spec.segments[0].data);
}

// A piece that fills more than half of an erase block goes as the whole
// block when the rest of the block is erased (one block erase instead of a
// sector erase for each 4 KiB), and as itself when the rest holds anything.
TEST_F(FlashProgramming, LargePieceTakesItsWholeBlockWhenTheRestIsErased)
{
    // 49152 bytes are more than half of a 65536-byte block, so they grow to the whole block unless
    // other data is found behind them. 20000 bytes are less than half and go as four whole pages,
    // 16384 bytes, plus one merged page for the last 3616.
    const struct {
        const char *what;
        std::uint32_t length;
        bool otherData;                    // bytes of something else at the end of the block
        std::vector<std::uint32_t> writes; // the data lengths of the 0x11 commands
    } cases[] = {
        {"three quarters, rest erased", 49152, false, {65536}},
        {"three quarters, rest in use", 49152, true, {49152}},
        {"less than half", 20000, false, {16384, 4096}},
    };
    for (const auto &c : cases) {
        // Each case gets a newly plugged device, so what an earlier case left in the block cannot
        // be taken for data in use.
        plug_running();
        const iw::Bytes other = iw::pattern(100, 42);
        if (c.otherData) {
            // 100 bytes at 0x4FF00 lie in the last page of the block that starts at 0x40000,
            // behind the 49152 bytes of the segment.
            ASSERT_EQ(up.write_bin(h, save("other.bin", other), 0x4FF00, {}), 0) << log();
        }
        // Drops the commands that placed the other data, since their 0x11 writes would otherwise
        // appear in the list of lengths.
        dev->clear_history();
        iw::FirmwareSpec spec = normal_spec(c.length, 0);
        ASSERT_EQ(up.write_fw_bin(h, save("n.bin", iw::build_firmware(spec)), {}), 0) << c.what << log();
        std::vector<std::uint32_t> writes;
        for (const Cmd &cmd : received())
            if (cmd.op == 0xE3 && cmd.code == 0x11)
                writes.push_back(cmd.length);
        EXPECT_EQ(writes, c.writes) << c.what;
        EXPECT_EQ(dev->flash(0x40000, c.length), spec.segments[0].data) << c.what;
        if (c.otherData) {
            EXPECT_EQ(dev->flash(0x4FF00, 100), other) << c.what;
        } else {
            // Writing the whole block must leave the part behind the segment erased, so the filler
            // has to be 0xFF and nothing else.
            EXPECT_EQ(dev->flash(0x40000 + c.length, 0x10000 - c.length), iw::Bytes(0x10000 - c.length, 0xFF))
                << c.what;
        }
    }
}

TEST_F(FlashProgramming, BothSegmentsAndAnEmptySecondSegment)
{
    plug_running();
    // Segment 0 goes to 0x40000 and segment 1 to 0x70000. Both are filled here, so the second
    // image has something at 0x70000 that it must leave alone.
    const iw::FirmwareSpec two = normal_spec(9000, 5000);
    ASSERT_EQ(up.write_fw_bin(h, save("two.bin", iw::build_firmware(two)), {}), 0) << log();
    EXPECT_EQ(dev->flash(0x40000, 9000), two.segments[0].data);
    EXPECT_EQ(dev->flash(0x70000, 5000), two.segments[1].data);

    // Segment 1 of length 0 writes nothing there.
    const iw::Bytes before = dev->flash(0x70000, 16);
    iw::FirmwareSpec one = normal_spec(9000, 0);
    // Fresh content for segment 0 makes sure that the second write really happened, as the length
    // is the same as before.
    one.segments[0].data = iw::pattern(9000, 99);
    std::vector<int> progress;
    ASSERT_EQ(
        up.write_fw_bin(h, save("one.bin", iw::build_firmware(one)), [&](int n) { progress.push_back(n); }),
        0);
    EXPECT_EQ(progress, (std::vector<int>{9000}));
    EXPECT_EQ(dev->flash(0x40000, 9000), one.segments[0].data);
    EXPECT_EQ(dev->flash(0x70000, 16), before);
}

TEST_F(FlashProgramming, AddressAndLedFormsPlaceTheWholeFile)
{
    plug_running();
    const iw::Bytes blob = iw::pattern(10000, 4);
    std::vector<int> progress;
    ASSERT_EQ(up.write_bin(h, save("blob.bin", blob), 0x300000, [&](int n) { progress.push_back(n); }), 0);
    EXPECT_EQ(progress, (std::vector<int>{10000}));
    EXPECT_EQ(dev->flash(0x300000, 10000), blob);

    // The LED form takes no address from the caller; the target 0x7C000 comes from the file's
    // header. The header itself is written too, so the flash must equal the whole file and not
    // just its payload.
    const iw::Bytes led = iw::build_led(0x7C000, iw::pattern(6000, 5));
    ASSERT_EQ(up.write_led_bin(h, save("led.bin", led), {}), 0) << log();
    EXPECT_EQ(dev->flash(0x7C000, static_cast<std::uint32_t>(led.size())), led);
}

// Parts larger than 16 MiB take writes at any address inside them; each
// piece goes through the window at its own flash address.
TEST_F(FlashProgramming, LargePartsTakeWritesPastSixteenMebibytes)
{
    // The first write starts 64 KiB below 16 MiB and ends 64 KiB above it. The second leaves
    // 0x10000 bytes free between its end and the end of the part.
    const struct {
        const char *what;
        std::uint32_t capacity;
        std::uint8_t capacity_code;
        std::uint32_t address;
    } cases[] = {
        {"32 MiB part, across 16 MiB", 32u << 20, 0x19, 0xFF0000},
        {"64 MiB part, near its end", 64u << 20, 0x20, (64u << 20) - 0x30000},
    };
    const iw::Bytes blob = iw::pattern(0x20000, 3);
    for (const auto &c : cases) {
        emu::EnclosureConfig cfg = config_running(old_normal);
        cfg.flash_capacity = c.capacity;
        // The id bytes are given lowest first, so the capacity code is the low byte of the id.
        cfg.flash_id = {c.capacity_code, 0x40, 0xEF, 0x00};
        plug(cfg);
        ASSERT_EQ(up.fw_write_unlock(h), 0);
        dev->clear_history();
        be->sys.lines.clear();
        // In the first case an address cut to 24 bits would send the second piece to offset 0. The
        // copy of the first 128 KiB is there to show that.
        const iw::Bytes start_before = dev->flash(0, 0x20000);
        ASSERT_EQ(up.write_bin(h, save("big.bin", blob), c.address, {}), 0) << c.what << "\n" << log();
        // The bytes land where they were sent, and the flash's start (the
        // firmware) is untouched: nothing wraps at 16 MiB.
        EXPECT_EQ(dev->flash(c.address, 0x20000), blob) << c.what;
        EXPECT_EQ(dev->flash(0, 0x20000), start_before) << c.what;
        // In the address form the pieces go upward, unlike firmware segments: the first address
        // set is the start of the file, the last one 0x10000 above it. Or-ing in the window works
        // as an addition, since no flash offset here reaches the window's bit.
        std::vector<std::uint32_t> set_addresses;
        for (const Cmd &cmd : received())
            if (cmd.op == 0xE3 && cmd.code == 0x10)
                set_addresses.push_back(cmd.address);
        ASSERT_FALSE(set_addresses.empty()) << c.what;
        EXPECT_EQ(set_addresses.front(), SptiUpdate_p::kFlashWindow | c.address) << c.what;
        // Two pieces of the emulated firmware's largest transfer, 64 KiB.
        EXPECT_EQ(set_addresses.back(), SptiUpdate_p::kFlashWindow | (c.address + 0x10000)) << c.what;
        std::uint8_t back[256] = {};
        // Reads the last 256 bytes through the bridge as well, so the read path is checked at high
        // addresses and not just the emulator's own view of its flash.
        SptiUpdate_p p;
        const std::uint32_t last = c.address + 0x20000 - 256;
        ASSERT_EQ(p.read_mem(h, SptiUpdate_p::kFlashWindow | last, back, 256), 0) << c.what;
        EXPECT_TRUE(std::equal(back, back + 256, blob.end() - 256)) << c.what;
        h.close();
    }
}

// Bad input: a clear message, and not one flash write.
TEST_F(FlashProgramming, BadInputWritesNothing)
{
    const iw::Bytes good = iw::build_firmware(normal_spec());
    iw::Bytes corrupt = good;
    // Byte 3000 lies behind the 2048-byte header, so the header still parses and just the CRC of
    // the payload is wrong.
    corrupt[3000] ^= 0x10;
    iw::Bytes long_crc = good;
    // Makes the CRC region's length, stored at offset 24, one byte too long. The length has to be
    // checked before the CRC is computed, or the computation would read past the buffer.
    iw::put32(long_crc, 24, iw::get32(long_crc, 24) + 1);
    iw::Bytes seg_past_file = good; // segment 1 one byte longer than the file; CRC still right
    iw::put32(seg_past_file, 48, iw::get32(seg_past_file, 48) + 1);
    iw::FirmwareSpec far = normal_spec(5000, 0);
    far.segments[0].flash_address = SptiUpdate_p::kFlashWindow - 0x1000; // past the device window
    iw::Bytes led_wrong = iw::build_led(0x7C000, iw::pattern(100, 1));
    led_wrong[1] = 0;
    iw::FirmwareSpec foreign = normal_spec();
    foreign.chip_id = 12;
    iw::FirmwareSpec empty = normal_spec(5000, 0);
    empty.segments.clear();

    struct Case {
        const char *what;
        std::string path;
        // Value 3 is the address form as well, but with a target 0x1000 below kFlashWindow: its
        // 0x2000 bytes would end beyond the window.
        int form; // 0 firmware, 1 LED, 2 address
        const char *message;
    };
    // The order of the rows matters: the CRC check after the loop picks the corrupt file as
    // cases[2].
    const Case cases[] = {
        {"shorter than the header", save("short.bin", iw::Bytes(good.begin(), good.begin() + 2000)), 0,
         "Read binfile failed."},
        {"missing file", dir.path("missing.bin"), 0, "Unable to open binfile for read."},
        {"corrupt payload", save("corrupt.bin", corrupt), 0, "CRC Error: when reading"},
        {"CRC region past the end", save("longcrc.bin", long_crc), 0,
         "CRC region runs past the end of the file."},
        {"segment past the end of the file", save("segpast.bin", seg_past_file), 0,
         "Segment 1 runs past the end of the file."},
        {"segment beyond the flash", save("far.bin", iw::build_firmware(far)), 0,
         "Segment 0 runs past the end of the flash."},
        {"image for another controller", save("foreign.bin", iw::build_firmware(foreign)), 0,
         "Image is not for this controller."},
        {"no segment", save("empty.bin", iw::build_firmware(empty)), 0, "Nothing to write"},
        {"LED header with a wrong magic", save("ledwrong.bin", led_wrong), 1, "Not an LED image"},
        {"LED file shorter than its header", save("ledshort.bin", iw::Bytes(40, 0x53)), 1,
         "Get ledheader64 fail."},
        {"address form, missing file", dir.path("nothing.bin"), 2, "Unable to open binfile for read. bin ="},
        {"address form, empty file", save("zero.bin", iw::Bytes()), 2, "Nothing to write"},
        {"address form beyond the device window", save("big.bin", iw::Bytes(0x2000, 1)), 3,
         "Segment 0 runs past the end of the flash."},
    };
    plug_running();
    for (const Case &c : cases) {
        // All cases share one device, so log and history are emptied each round; otherwise an
        // earlier case's message could satisfy the check.
        be->sys.lines.clear();
        dev->clear_history();
        int rc = 0;
        if (c.form == 0)
            rc = up.write_fw_bin(h, c.path, {});
        else if (c.form == 1)
            rc = up.write_led_bin(h, c.path, {});
        else
            rc = up.write_bin(h, c.path, c.form == 2 ? 0x300000 : SptiUpdate_p::kFlashWindow - 0x1000, {});
        // Every form reports -1 whatever the cause, so the log line is the one thing that tells
        // the causes apart.
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(flash_writes(), 0) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what << "\n" << log();
        EXPECT_TRUE(logged("[CRITICAL]SptiUpdate_p::write_bin(")) << c.what << "\n" << log();
    }
    // The CRC message carries both values.
    be->sys.lines.clear();
    up.write_fw_bin(h, cases[2].path, {});
    EXPECT_TRUE(logged("CRC Error: chkCRCval = ")) << log();
    // The stored CRC sits at offset 16 of the header and is logged in decimal.
    EXPECT_TRUE(logged(". CRC Error: fwsig.CRC32 = " + std::to_string(iw::get32(corrupt, 16)))) << log();
    EXPECT_TRUE(logged("Get fwsig fail. -1")) << log();
}

TEST_F(FlashProgramming, ReadBackMismatchRetriesThreeTimes)
{
    // A piece gets three tries. Two bad reads are followed by a good one, so the write succeeds
    // after two mismatch lines; a third bad read uses up the last try and the result is -1.
    const struct {
        std::uint32_t corrupted_reads;
        int rc;
        int compare_lines;
    } cases[] = {{2, 0, 2}, {3, -1, 3}};
    for (const auto &c : cases) {
        emu::EnclosureConfig cfg = config_running(old_normal);
        // The bad byte is 100 bytes into the blob, in its first page. That page is written whole
        // and needs no merging read, so the verifying reads are the ones that meet the corruption.
        cfg.faults.readback.push_back(emu::ReadbackCorruption{0x300000 + 100, 1, c.corrupted_reads});
        plug(cfg);
        ASSERT_EQ(up.fw_write_unlock(h), 0);
        be->sys.lines.clear();
        const iw::Bytes blob = iw::pattern(5000, 6);
        EXPECT_EQ(up.write_bin(h, save("blob.bin", blob), 0x300000, {}), c.rc) << log();
        EXPECT_EQ(count_logged("Compare fail."), c.compare_lines) << log();
        // Tries are numbered from 0, and the line gives the address in the flash window,
        // 0x20300000 for flash offset 0x300000.
        for (int i = 0; i < c.compare_lines; ++i)
            EXPECT_TRUE(logged("Compare fail. Retry: " + std::to_string(i) + ", addr = 0x 20300000"))
                << log();
        EXPECT_EQ(logged("Exceed write retry times."), c.rc != 0) << log();
        h.close();
    }
}

TEST_F(FlashProgramming, UpdateWriteExReturnsTheComparisonSign)
{
    emu::EnclosureConfig cfg = config_running(old_normal);
    // Five corrupted reads are enough to cover both calls below.
    cfg.faults.readback.push_back(emu::ReadbackCorruption{0x300000, 1, 5});
    plug(cfg);
    ASSERT_EQ(up.fw_write_unlock(h), 0);
    SptiUpdate_p p;
    // The corrupted read-back byte is the inverse of what was written.
    const std::uint8_t low[4] = {0x00, 1, 2, 3};
    const std::uint8_t high[4] = {0xFF, 1, 2, 3};
    // The sign is that of the written data compared with the read-back: 0x00 written and 0xFF read
    // gives -1, while 0xFF written and 0x00 read gives 1. Here -1 is a mismatch and not a failed
    // command.
    EXPECT_EQ(p.update_write_ex(h, 0x300000, low, 4, 65536, 1), -1);
    EXPECT_EQ(p.update_write_ex(h, 0x300000, high, 4, 65536, 1), 1);
}

TEST_F(FlashProgramming, CommandFailureEndsTheWriteAtOnce)
{
    // Makes the second data command fail. 200000 bytes need several pieces, so the first one
    // succeeds and is reported, and the failure comes in the next one.
    plug_running_with_fault(0x11, 2);
    ASSERT_EQ(up.fw_write_unlock(h), 0);
    std::vector<int> progress;
    EXPECT_EQ(up.write_bin(h, save("blob.bin", iw::pattern(200000, 2)), 0x300000,
                           [&](int n) { progress.push_back(n); }),
              -1);
    // Progress is reported once a piece is done, so the failed piece adds nothing to the list.
    EXPECT_EQ(progress, (std::vector<int>{65536}));
    EXPECT_TRUE(logged("Write flash page error(1)!")) << log();
    EXPECT_EQ(count_logged("Compare fail."), 0);
}

// Every command of a verified piece can fail; each failure ends the piece at
// once with its own line and its result, and nothing is retried.
TEST_F(FlashProgramming, EachFailingCommandOfAPieceGivesItsResult)
{
    // The length decides what the second 0x92 read is. 8192 bytes are whole pages, so it is the
    // read-back and the result is 2; 100 bytes need their page read for merging first, so it
    // belongs to the write and the result is 1.
    const struct {
        const char *what;
        std::uint8_t code;
        std::uint32_t nth; // the write unlock made the first 0x92 read
        std::uint32_t length;
        int rc;
        const char *line;
    } cases[] = {
        {"read-back", 0x92, 2, 8192, 2, "Readback flash page error(2)!"},
        {"read of a partial page", 0x92, 2, 100, 1, "Read data fail."},
        {"set address", 0x10, 1, 8192, 1, "Write addr fail."},
        {"data", 0x11, 1, 8192, 1, "Write data fail."},
    };
    for (const auto &c : cases) {
        plug_running_with_fault(c.code, c.nth);
        ASSERT_EQ(up.fw_write_unlock(h), 0) << c.what;
        be->sys.lines.clear();
        const iw::Bytes piece = iw::pattern(c.length, 5);
        SptiUpdate_p p;
        // update_write_ex is called directly because write_bin turns any failure into -1 and would
        // hide the difference between 1 and 2.
        EXPECT_EQ(p.update_write_ex(h, 0x300000, piece.data(), c.length, 65536, 3), c.rc) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << log();
        // A failure on the write side logs two lines, one for the command that failed and one for
        // the page write as a whole.
        if (c.rc == 1) {
            EXPECT_TRUE(logged("Write flash page error(1)!")) << c.what << "\n" << log();
        }
        EXPECT_EQ(count_logged("Compare fail."), 0) << c.what;
        h.close();
    }
}

// Both ways of writing the signature block fail with their own text and
// result, and leave the sector as it was.
TEST_F(FlashProgramming, SignatureBlockWriteFailures)
{
    const iw::Bytes image = iw::build_firmware(normal_spec());
    // A flash target merges the signature into its sector, so it can fail at the page read or at
    // the set-address command, both with 1. The ROM target sends the update mode command instead
    // and fails with 2.
    const struct {
        const char *what;
        int target;
        std::uint8_t code;
        std::uint32_t nth;
        int rc;
        const char *line;
    } cases[] = {
        {"sector write: read of the page", BOOT_FLASH, 0x92, 2, 1, "Write fwsig(flash or golden) failed"},
        {"sector write: set address", BOOT_FLASH, 0x10, 1, 1, "Write fwsig(flash or golden) failed"},
        {"boot ROM update mode", BOOT_ROM, 0x01, 1, 2, "Set fwu_start(Rom) failed."},
    };
    for (const auto &c : cases) {
        plug_running_with_fault(c.code, c.nth);
        ASSERT_EQ(up.fw_write_unlock(h), 0) << c.what;
        be->sys.lines.clear();
        const auto before = dev->signature_sector();
        // Unlike the image writes, change_boot_to passes the result of the failed step through
        // instead of turning it into -1.
        EXPECT_EQ(up.change_boot_to(h, c.target, save("n.bin", image)), c.rc) << c.what;
        EXPECT_TRUE(logged("[CRITICAL]SptiUsb_p::write_fwsig(")) << c.what << "\n" << log();
        EXPECT_TRUE(logged(c.line)) << c.what << "\n" << log();
        EXPECT_EQ(dev->signature_sector(), before) << c.what;
        h.close();
    }
}

// The device-fit check of an image: a controller of no known model takes any
// image, a controller whose registers cannot be read takes none.
TEST_F(FlashProgramming, DeviceFitOfUnknownAndUnreadableControllers)
{
    iw::FirmwareSpec spec = normal_spec(6000, 0);
    spec.chip_id = 12; // a known controller of chip id 3 refuses it
    const std::string path = save("n.bin", iw::build_firmware(spec));

    // With a hardware id that matches no model there is no chip id to compare with, so the image
    // for chip 12 is accepted.
    emu::EnclosureConfig unknown = config_running(old_normal);
    unknown.model.hardware_id = 0xA004; // in no row of the model table
    plug(unknown);
    ASSERT_EQ(up.fw_write_unlock(h), 0);
    EXPECT_EQ(up.write_fw_bin(h, path, {}), 0) << log();
    EXPECT_EQ(dev->flash(0x40000, 6000), spec.segments[0].data);
    h.close();

    emu::EnclosureConfig unreadable = config_running(old_normal);
    emu::CommandFault fault;
    fault.match.code = 0xA2; // register read
    // The count is high enough for every register read in this part to fail, including retries.
    // The unlock still works, as it does not use 0xA2.
    fault.count = 100;
    unreadable.faults.commands.push_back(fault);
    plug(unreadable);
    ASSERT_EQ(up.fw_write_unlock(h), 0);
    be->sys.lines.clear();
    const auto sector = dev->signature_sector();
    EXPECT_EQ(up.write_fw_bin(h, path, {}), -1);
    EXPECT_TRUE(logged("Get icseries fail. -1")) << log();
    // The boot switch makes the same device check before it touches the signature sector, so it is
    // refused as well and no flash write goes out.
    EXPECT_EQ(up.change_boot_to(h, BOOT_FLASH, path), -1);
    EXPECT_EQ(flash_writes(), 0);
    EXPECT_EQ(dev->signature_sector(), sector);
}

TEST_F(FlashProgramming, GoldenTargetWithNormalImageIsRefusedWithoutWriting)
{
    plug_running();
    const std::string normal = save("n.bin", iw::build_firmware(normal_spec()));
    const std::string golden = save("g.bin", iw::build_firmware(golden_spec()));
    // The mismatch is tested in both directions: a normal image for the golden target and a golden
    // image for the flash target.
    const struct {
        int target;
        std::string path;
    } cases[] = {{BOOT_GOLDEN, normal}, {BOOT_FLASH, golden}};
    for (const auto &c : cases) {
        be->sys.lines.clear();
        EXPECT_EQ(up.change_boot_to(h, c.target, c.path), -1);
        EXPECT_TRUE(logged("Target boot and bin boot mismatches.")) << log();
    }
    be->sys.lines.clear();
    EXPECT_EQ(up.change_boot_to(h, BOOT_GOLDEN, dir.path("missing.bin")), -1);
    EXPECT_TRUE(logged("Get bin fwsig failed.")) << log();
    // Covers all three refused calls, since the history was last cleared in plug_running().
    EXPECT_EQ(vendor_writes(), 0);
}

TEST_F(FlashProgramming, FlashTargetWritesTheImageBlock)
{
    plug_running();
    const iw::Bytes image = iw::build_firmware(normal_spec());
    ASSERT_EQ(up.change_boot_to(h, BOOT_FLASH, save("n.bin", image)), 0) << log();
    // The boot switch writes just the image's first 2048 bytes, its signature block; programming
    // the segments is a separate call.
    const auto sector = dev->signature_sector();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 2048, sector.begin()));
}

TEST_F(FlashProgramming, RomTargetSendsUpdateModeAndNeverWritesTheMarker)
{
    plug_running();
    const auto sector_before = dev->signature_sector();
    // The ROM target needs no image, so the path can be empty. The switch is a command to the
    // device, and the signature sector keeps its content.
    ASSERT_EQ(up.change_boot_to(h, BOOT_ROM, ""), 0) << log();
    EXPECT_EQ(flash_writes(), 0);
    const std::vector<Cmd> all = received();
    EXPECT_NE(std::find(all.begin(), all.end(), Cmd{0xE3, 0x01, 0x2379, 1}), all.end());
    EXPECT_EQ(dev->signature_sector(), sector_before);

    // The switch takes effect with the restart, which also leaves h invalid. come_back() has to
    // run before the boot state can be queried again.
    ASSERT_EQ(up.fw_restart(h, false, 0), 0);
    EXPECT_TRUE(h.is_invalid());
    come_back();
    std::uint8_t state = 0;
    up.get_boot(h, &state);
    EXPECT_EQ(state, BOOT_ROM);
}

TEST_F(FlashProgramming, BootControlSelectors)
{
    plug_running();
    SptiUpdate_p p;
    const std::uint32_t reg = 0xB3500000 + 248;
    // EXPECT is used because a fatal assertion cannot stand in a lambda that returns a value. The
    // register's four bytes are in little-endian order.
    auto read_reg = [&] {
        std::uint8_t raw[4] = {};
        EXPECT_EQ(p.read_reg(h, reg, raw, 4), 0);
        return get_le32(raw);
    };
    auto set_reg = [&](std::uint32_t v) {
        const std::uint8_t raw[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                     std::uint8_t(v >> 24)};
        ASSERT_EQ(p.write_reg(h, reg, raw, 4), 0);
    };
    // Selector 0 sets bit 0, 1 sets bits 1 and 2, 3 sets bits 3 to 5, and 6 sets bit 6; 2 and 9
    // change nothing and still return 0. The value is cut to its field: 7 for selector 1 gives
    // 0x06. With 0xFF before, selector 3 and value 2 clear 0x38 to leave 0xC7, then add 0x10 for
    // 0xD7. Other bits survive, as 0x1FF to 0x1BF shows.
    const struct {
        std::uint32_t before;
        int selector;
        std::uint32_t value;
        std::uint32_t after;
    } cases[] = {
        {0x00, 0, 1, 0x01}, {0xFF, 0, 0, 0xFE}, {0x00, 1, 3, 0x06},   {0xFF, 1, 0, 0xF9},
        {0x00, 1, 7, 0x06}, {0x00, 2, 7, 0x00}, {0x5A, 2, 1, 0x5A},   {0x00, 3, 7, 0x38},
        {0xFF, 3, 2, 0xD7}, {0x00, 6, 1, 0x40}, {0x1FF, 6, 0, 0x1BF}, {0x00, 9, 1, 0x00},
    };
    for (const auto &c : cases) {
        set_reg(c.before);
        EXPECT_EQ(p.write_risc_dummy14(h, c.selector, c.value), 0);
        EXPECT_EQ(read_reg(), c.after) << "selector " << c.selector << " value " << c.value;
    }
    std::uint8_t bit = 9;
    // Bits 0 and 6 are set. Switching force disk off clears bit 6 and must leave bit 0, so 0x41
    // becomes 0x01.
    set_reg(0x41);
    ASSERT_EQ(up.read_risc_dummy14(h, &bit), 0);
    EXPECT_EQ(bit, 1);
    ASSERT_EQ(up.set_force_disk(h, false), 0);
    EXPECT_EQ(read_reg(), 0x01u);
}

TEST_F(FlashProgramming, RestartFailsBeforeTheCommandWhenTheRegisterCannotBeRead)
{
    // The register read (0xA2) comes before the restart command. When it fails, the restart is
    // given up while the device is still running, so the handle stays open and the device stays
    // present.
    plug_running_with_fault(0xA2);
    EXPECT_NE(up.fw_restart(h, true, 0), 0);
    EXPECT_TRUE(logged("read risc dummy14 failed")) << log();
    EXPECT_TRUE(logged("Force USB2 failed.")) << log();
    EXPECT_FALSE(h.is_invalid());
    EXPECT_TRUE(dev->present());
}

} // namespace
