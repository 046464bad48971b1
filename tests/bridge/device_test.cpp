// The command path against an emulated enclosure: what the bridge received,
// in order, and what its memory holds afterwards.
#include "bridge/dhandle.h"
#include "bridge/dhandle_p.h"
#include "bridge/spti.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "bridge/sptiusb_p.h"
#include "tools/imagewriter/imagewriter.h"
#include "tests/support/emudeviceio.h"
#include "tests/support/receivedcommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

namespace
{

// plug() registers the emulated device under this path, so opening it reaches the device, while a
// path with nothing behind it, such as PHYSICALDRIVE9 further down, fails to open.
const char kPath[] = "\\\\.\\PHYSICALDRIVE1";
constexpr std::uint32_t kWindow = 0x20000000; // flash as device memory
constexpr std::uint32_t kFree = 0x200000;     // flash offset no image uses

using emutest::Cmd;
using emutest::rd;
using emutest::wr;

// The bytes i * 13 + seed repeat every 256 bytes; adding i >> 9 shifts the cycle by one every 512
// bytes, so data that lands one page off does not compare equal. With seed 0x40, v[0] is 0x40,
// v[1] is 0x4D and v[512] is 0x41.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 9));
    return v;
}

// No image and no boot mode are set here, which leaves the device in its boot ROM. running()
// starts from this configuration too, so both kinds share the fast timing.
emu::EnclosureConfig rom_config()
{
    emu::EnclosureConfig c;
    c.timing = emu::TimingProfile::fast();
    return c;
}

// Firmware running from flash; `date` is the build date of its version record.
emu::EnclosureConfig running(emu::BootMode mode, std::uint32_t date = 20260102)
{
    emu::EnclosureConfig c = rom_config();
    const bool golden = mode == emu::BootMode::Golden;
    imagewriter::FirmwareSpec s = golden ? imagewriter::golden_spec(3) : imagewriter::normal_spec(3);
    s.major = 1;
    s.minor = 28;
    s.patch = 11;
    s.build_date = date;
    // The segment's flash address follows the kind of image. Its 12000 bytes end well below kFree
    // in both cases, so the write tests do not touch the firmware.
    s.segments = {imagewriter::Segment{golden ? 0x10000u : 0x80000u, imagewriter::pattern(12000, 1)}};
    if (golden)
        c.golden_image = imagewriter::build_firmware(s);
    else
        c.normal_image = imagewriter::build_firmware(s);
    c.boot_from = mode;
    return c;
}

// Installs an emulated platform backend for the length of one test. plug() puts a device behind it
// and opens h, cmd sends commands through h, and the tests read the outcome back from dev
// (commands, flash) and from be (log lines, open handles).
class OnDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The raw pointer is taken before ownership moves into the ScopedBackend. It stays usable
        // until TearDown() resets scope.
        auto owned = std::make_unique<emutest::EmuBackend>();
        be = owned.get();
        scope = std::make_unique<platform::ScopedBackend>(std::move(owned));
    }
    void TearDown() override { scope.reset(); }

    // Plugs an enclosure in, opens it and forgets what it received so far.
    void plug(const emu::EnclosureConfig &config)
    {
        // A second call in the same test puts a new device under the same path, and h.open() lets
        // go of the old one first. The history is cleared after the open, so commands sent while
        // opening stay out of received().
        dev = std::make_shared<emu::Enclosure>(config);
        be->io.devices[kPath] = dev;
        // A fatal gtest assertion returns from its own function, so a failed open leaves plug()
        // but does not stop the test that called it.
        ASSERT_EQ(h.open(kPath), 0);
        dev->clear_history();
    }

    std::vector<Cmd> received() const { return emutest::received_commands(*dev); }

    // Compares the opcode alone: vendor commands that share an opcode and differ in their code
    // byte are counted together.
    int count(std::uint8_t op) const
    {
        const auto all = received();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const Cmd &c) { return c.op == op; }));
    }

    // Looks for a substring in the lines gathered since the backend was installed. No test in this
    // suite clears them, so in a loop a line from an earlier round satisfies the check as well.
    bool logged(const std::string &text) const
    {
        return std::any_of(be->sys.lines.begin(), be->sys.lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    emutest::EmuBackend *be = nullptr;
    std::unique_ptr<platform::ScopedBackend> scope;
    std::shared_ptr<emu::Enclosure> dev;
    dHandle h;
    SptiUsb_p cmd;
};

// ---- write_mem: pieces, read-modify-write and what lands in memory ----

struct PieceCase {
    const char *name;
    std::uint32_t offset; // from the start of a free flash page
    std::uint32_t length;
    // Transfer limit handed to write_mem. A limit that is not a page multiple is rounded down to
    // one: 6000 gives pieces of 4096.
    std::uint32_t window;
    std::vector<Cmd> expected; // addresses relative to the page
};

class WriteMemPieces : public OnDevice, public ::testing::WithParamInterface<PieceCase>
{
};

TEST_P(WriteMemPieces, CutsPiecesAndKeepsTheRestOfEachPage)
{
    const PieceCase c = GetParam();
    plug(running(emu::BootMode::Normal));
    ASSERT_EQ(cmd.fw_write_unlock(h), 0);
    // Known content around the write, so that a lost neighbour byte shows.
    const std::vector<std::uint8_t> before = pattern(4 * 4096, 0x40);
    // These are four whole, aligned pages, so no old content has to be merged in. The unlock must
    // come first, because a locked flash refuses the write; the history is cleared afterwards so
    // that the fill stays out of the comparison.
    ASSERT_EQ(cmd.write_mem(h, kWindow + kFree, before.data(), 4 * 4096, 65536), 0);
    dev->clear_history();

    const std::vector<std::uint8_t> data = pattern(c.length, 0x91);
    ASSERT_EQ(cmd.write_mem(h, kWindow + kFree + c.offset, data.data(), c.length, c.window), 0);

    // The table holds addresses relative to the page. Set-address (0x10) and read (0x92) commands
    // carry a device address and are shifted; a data command (0x11) relies on the address set
    // before it and carries 0, so it stays unchanged.
    std::vector<Cmd> expected = c.expected;
    for (Cmd &e : expected)
        if (e.code != 0x11)
            e.address += kWindow + kFree;
    EXPECT_EQ(received(), expected);

    // The expected flash is the old content with the new bytes laid over it. Comparing all four
    // pages shows a damaged neighbour byte in a rewritten page as well as a write that ran too
    // far.
    std::vector<std::uint8_t> want = before;
    std::copy(data.begin(), data.end(), want.begin() + c.offset);
    EXPECT_EQ(dev->flash(kFree, 4 * 4096), want);
}

// Whole pages go out without a read; a partly covered page is read, merged and written back whole.
// 10000 bytes are 8192 in one piece plus 1808, which need the page at 8192 read first. 300 bytes
// from 4000 split into 96 and 204, so two pages are merged. From offset 100, the first 3996 bytes
// complete page 0 and the other 8192 go as one piece.
INSTANTIATE_TEST_SUITE_P(
    Rule, WriteMemPieces,
    ::testing::Values(PieceCase{"TenThousandAligned",
                                0,
                                10000,
                                65536,
                                {wr(0x10, 0, 4), wr(0x11, 0, 8192), rd(0x92, 8192, 4096), wr(0x10, 8192, 4),
                                 wr(0x11, 0, 4096)}},
                      PieceCase{"ThreeHundredAcrossAPageEnd",
                                4000,
                                300,
                                4096,
                                {rd(0x92, 0, 4096), wr(0x10, 0, 4), wr(0x11, 0, 4096), rd(0x92, 4096, 4096),
                                 wr(0x10, 4096, 4), wr(0x11, 0, 4096)}},
                      PieceCase{"WholePagesLimitedByTheWindow",
                                0,
                                16384,
                                8192,
                                {wr(0x10, 0, 4), wr(0x11, 0, 8192), wr(0x10, 8192, 4), wr(0x11, 0, 8192)}},
                      PieceCase{"WindowNotAPageMultiple",
                                0,
                                12288,
                                6000,
                                {wr(0x10, 0, 4), wr(0x11, 0, 4096), wr(0x10, 4096, 4), wr(0x11, 0, 4096),
                                 wr(0x10, 8192, 4), wr(0x11, 0, 4096)}},
                      PieceCase{"UnalignedStartThenWholePages",
                                100,
                                8192 + 3996,
                                65536,
                                {rd(0x92, 0, 4096), wr(0x10, 0, 4), wr(0x11, 0, 4096), wr(0x10, 4096, 4),
                                 wr(0x11, 0, 8192)}},
                      PieceCase{
                          "OneByte", 4095, 1, 65536, {rd(0x92, 0, 4096), wr(0x10, 0, 4), wr(0x11, 0, 4096)}}),
    [](const ::testing::TestParamInfo<PieceCase> &i) { return std::string(i.param.name); });

TEST_F(OnDevice, SignatureWriteReadsTheSectorAndWritesItBackWhole)
{
    // The parameter page shares the 4096-byte signature sector with the signature: bytes 0 to 2047
    // hold the signature, bytes 2048 to 4095 this page. Known content there shows whether a
    // signature write preserves it.
    emu::EnclosureConfig c = running(emu::BootMode::Normal);
    const std::vector<std::uint8_t> page = pattern(2048, 0x22);
    c.parameter_page = page;
    plug(c);
    ASSERT_EQ(cmd.fw_write_unlock(h), 0);
    dev->clear_history();

    // Version 1.28.11 is running, so minor 99 gives a signature block that differs from the one in
    // the sector. An unchanged sector would therefore fail the comparison.
    imagewriter::FirmwareSpec s = imagewriter::normal_spec(3);
    s.minor = 99;
    s.segments = {imagewriter::Segment{0x10000, imagewriter::pattern(12000, 1)}};
    const std::vector<std::uint8_t> image = imagewriter::build_firmware(s);
    const std::vector<std::uint8_t> sig(image.begin(), image.begin() + 2048);
    ASSERT_EQ(cmd.write_fwsig(h, sig.data(), 2048), 0);

    // The 2048 bytes cover half a sector, so the whole sector is read, merged and written back.
    // Writing the half alone would lose the parameter page.
    const std::vector<Cmd> expected = {rd(0x92, kSigSectorAddr, 4096), wr(0x10, kSigSectorAddr, 4),
                                       wr(0x11, 0, 4096)};
    EXPECT_EQ(received(), expected);
    const auto sector = dev->signature_sector();
    EXPECT_TRUE(std::equal(sig.begin(), sig.end(), sector.begin()));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), sector.begin() + 2048));
}

TEST_F(OnDevice, RomMarkerStartsTheUpdateModeInsteadOfWriting)
{
    plug(rom_config());
    // The marker in the first four bytes is what write_fwsig acts on; the rest of the block is
    // left at zero. No unlock is made beforehand, since this path writes no flash.
    std::vector<std::uint8_t> sig(2048, 0);
    imagewriter::put32(sig, 0, kRomMarker);
    const auto sectorBefore = dev->signature_sector();
    ASSERT_EQ(cmd.write_fwsig(h, sig.data(), 2048), 0);
    // One single-byte command replaces the read, set-address and data sequence of a normal
    // signature write, which is why the sector must come out unchanged.
    EXPECT_EQ(received(), std::vector<Cmd>{wr(0x01, 0x2379, 1)});
    EXPECT_EQ(dev->signature_sector(), sectorBefore);
}

TEST_F(OnDevice, ParameterPageRoundTripKeepsTheSignatureHalf)
{
    plug(running(emu::BootMode::Normal));
    ASSERT_EQ(cmd.fw_write_unlock(h), 0);
    const auto before = dev->signature_sector();
    SptiUpdate up;
    // A page shorter than its 2048-byte half: bytes 2048 to 2147 of the sector change, and those
    // from 2148 on must keep their old values, as must the signature half in front.
    const std::vector<std::uint8_t> page = pattern(100, 0x77);
    ASSERT_EQ(up.write_pg(h, page.data(), 100), 0);

    const auto after = dev->signature_sector();
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2048, after.begin()));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), after.begin() + 2048));
    EXPECT_TRUE(std::equal(before.begin() + 2148, before.end(), after.begin() + 2148));

    // Reads the full half back, not just the 100 bytes written, so the untouched remainder is
    // compared through read_pg as well.
    std::vector<std::uint8_t> back(2048);
    ASSERT_EQ(up.read_pg(h, back.data(), 2048), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), after.begin() + 2048));
}

// ---- boot state and the write unlock ----

struct BootCase {
    const char *name;
    bool rom;
    // Has no effect when rom is true, because running() is not called then.
    emu::BootMode mode;
    std::uint8_t state;
    const char *text;
    // The memory read that the unlock sends for this boot state; boot ROM and golden firmware use
    // the same one.
    Cmd unlockRead;
};

class BootState : public OnDevice, public ::testing::WithParamInterface<BootCase>
{
};

TEST_P(BootState, StateAndTheUnlockReadFollowTheRunningCode)
{
    const BootCase c = GetParam();
    // Just one firmware image is present in the non-ROM cases, the one that matches the boot mode.
    plug(c.rom ? rom_config() : running(c.mode));

    std::uint8_t state = 0;
    EXPECT_EQ(cmd.get_boot(h, &state), 0);
    EXPECT_EQ(state, c.state);
    std::string text;
    SptiUsb usb;
    EXPECT_EQ(usb.get_boot_str(h, &text), 0);
    EXPECT_EQ(text, c.text);

    // Flash writes are refused until the unlock read matching the boot state.
    const std::vector<std::uint8_t> data = pattern(4096, 3);
    // The same write is tried before and after the unlock. The refusal here proves that the later
    // success comes from the unlock and not from a flash that was open all along.
    EXPECT_NE(cmd.write_mem(h, kWindow + kFree, data.data(), 4096, 4096), 0);
    dev->clear_history();
    EXPECT_EQ(usb.fw_write_unlock(h), 0);
    // The unlock first makes a one-byte 0xA6 read, then the 0x92 read that fits the boot state.
    // Normal firmware needs 96 bytes at 0xAC004000, the other two states 24 bytes at 0x8C013000.
    EXPECT_EQ(received(), (std::vector<Cmd>{rd(0xA6, 0, 1), c.unlockRead}));
    EXPECT_EQ(cmd.write_mem(h, kWindow + kFree, data.data(), 4096, 4096), 0);
    EXPECT_EQ(dev->flash(kFree, 4096), data);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BootState,
    ::testing::Values(
        BootCase{"BootRom", true, emu::BootMode::Rom, BOOT_ROM, "Rom", rd(0x92, 0x8C013000, 24)},
        BootCase{"Golden", false, emu::BootMode::Golden, BOOT_GOLDEN, "Golden", rd(0x92, 0x8C013000, 24)},
        BootCase{"Normal", false, emu::BootMode::Normal, BOOT_FLASH, "Flash", rd(0x92, 0xAC004000, 96)}),
    [](const ::testing::TestParamInfo<BootCase> &i) { return std::string(i.param.name); });

// ---- identity and information ----

TEST_F(OnDevice, MaxBufSizeIsClampedAndABootRomReadsAsTheMinimum)
{
    // Each pair is the size the device reports and the size returned. Values are held between 4096
    // and 65536: 1 MiB comes back as 65536, 1024 as 4096, and 32768 passes through.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {1u << 20, 65536}, {65536, 65536}, {32768, 32768}, {1024, 4096}};
    for (const auto &c : cases) {
        emu::EnclosureConfig config = running(emu::BootMode::Normal);
        config.max_transfer = c.first;
        plug(config);
        std::uint32_t size = 0;
        EXPECT_EQ(cmd.get_fw_max_bufSize(h, &size), 0);
        EXPECT_EQ(size, c.second) << c.first;
    }
    plug(rom_config());
    std::uint32_t size = 0;
    // The query fails with 2, yet the output is set to the 4096 minimum, so a caller that goes on
    // after the failure still has a usable size.
    EXPECT_EQ(cmd.get_fw_max_bufSize(h, &size), 2);
    EXPECT_EQ(size, 4096u);
    EXPECT_TRUE(logged("Fail or command not support."));
}

TEST_F(OnDevice, DeviceStringTrimsVendorAndProduct)
{
    struct Case {
        std::string vendor, product, name;
    };
    // The second case fills the INQUIRY fields, 8 and 16 characters, so there is no padding to
    // strip. The third needs the explicit length 8, since a plain string literal would end at its
    // NUL and "junk" would never reach the device.
    const Case cases[] = {
        {"ABC", "Bridge Box", "ABC Bridge Box"},
        {"FULLNAME", "SIXTEEN-CHAR-PRD", "FULLNAME SIXTEEN-CHAR-PRD"},
        {"V", std::string("Box\0junk", 8), "V Box"},
    };
    for (const Case &c : cases) {
        emu::EnclosureConfig config = rom_config();
        config.inquiry_vendor = c.vendor;
        config.inquiry_product = c.product;
        plug(config);
        std::string name;
        SptiUsb usb;
        EXPECT_EQ(usb.get_device_str(h, &name), 0);
        EXPECT_EQ(name, c.name);
    }
    // With the device gone, the call returns the platform's error code and leaves the caller's
    // string alone, which is why it starts as "kept".
    dev->unplug();
    std::string name = "kept";
    SptiUsb usb;
    EXPECT_EQ(usb.get_device_str(h, &name), static_cast<int>(platform::kErrorDeviceNotConnected));
    EXPECT_EQ(name, "kept");
    EXPECT_TRUE(logged("Inquiry device failed."));
}

TEST_F(OnDevice, FirmwareVersionText)
{
    struct Case {
        bool rom;
        std::uint32_t date;
        const char *version;
        const char *built;
    };
    // The date number is padded to eight digits before it is split, so 260102 becomes 00260102 and
    // reads "0026.01.02".
    const Case cases[] = {
        {false, 20260102, "1.28.11", "2026.01.02"},
        {false, 260102, "1.28.11", "0026.01.02"},
        // The boot ROM rejects the version query; the ignored failure reads as zeros.
        {true, 0, "0.0.0", "0000.00.00"},
    };
    for (const Case &c : cases) {
        plug(c.rom ? rom_config() : running(emu::BootMode::Normal, c.date));
        std::string version, built;
        SptiUsb usb;
        EXPECT_EQ(usb.get_fwver_str(h, &version, &built), 0);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(built, c.built);
        // Both output pointers are optional; passing null for them is not an error.
        EXPECT_EQ(usb.get_fwver_str(h, nullptr, nullptr), 0);
    }
    // The facade's fields, each on its own: the boot ROM's ignored failure
    // reads as zeros, running firmware gives its record.
    const struct {
        bool rom;
        int major, minor, patch;
    } fields[] = {{true, 0, 0, 0}, {false, 1, 28, 11}};
    for (const auto &c : fields) {
        plug(c.rom ? rom_config() : running(emu::BootMode::Normal));
        SptiUpdate up;
        // Starting at -1 separates a field that was set to 0 from one that was never written,
        // which matters for the boot ROM's zeros.
        int major = -1, minor = -1, patch = -1;
        EXPECT_EQ(up.get_fw_ver(h, &major, &minor, &patch), 0);
        EXPECT_EQ(major, c.major) << c.rom;
        EXPECT_EQ(minor, c.minor) << c.rom;
        EXPECT_EQ(patch, c.patch) << c.rom;
    }
}

TEST_F(OnDevice, SupportedRevisions)
{
    // Revisions .00 to .02 are accepted for major 1 and 2. The neighbours 0.99, 1.03 and 2.03 mark
    // the edges of both ranges.
    const std::pair<const char *, bool> cases[] = {{"1.00", true},  {"1.01", true}, {"1.02", true},
                                                   {"1.03", false}, {"2.00", true}, {"2.02", true},
                                                   {"2.03", false}, {"0.99", false}};
    for (const auto &c : cases) {
        emu::EnclosureConfig config = rom_config();
        config.model.product_revision = c.first;
        plug(config);
        SptiUsb usb;
        EXPECT_EQ(usb.is_supported(h), c.second) << c.first;
    }
}

TEST_F(OnDevice, LinkSpeedText)
{
    const std::pair<emu::LinkSpeed, const char *> cases[] = {{emu::LinkSpeed::Super, "SUPER"},
                                                             {emu::LinkSpeed::High, "HIGH"}};
    for (const auto &c : cases) {
        emu::EnclosureConfig config = running(emu::BootMode::Normal);
        config.link = c.first;
        plug(config);
        std::string speed;
        SptiUsb usb;
        EXPECT_EQ(usb.get_usb3_lnkspeed_str(h, &speed), 0);
        EXPECT_EQ(speed, c.second);
    }
    // After a failed query the output keeps its old text, so a caller must check the result before
    // showing the speed.
    dev->unplug();
    std::string speed = "kept";
    SptiUsb usb;
    EXPECT_NE(usb.get_usb3_lnkspeed_str(h, &speed), 0);
    EXPECT_EQ(speed, "kept");
}

TEST_F(OnDevice, HardwareDmaIsWrittenOnlyWhenItChanges)
{
    plug(running(emu::BootMode::Normal));
    SptiUpdate up;
    std::uint8_t state = 9;
    ASSERT_EQ(cmd.hwdma_is_enabled(h, &state), 0);
    // The target is the opposite of what the device reports, so the first call has a real change
    // to make whatever the initial state is.
    const std::uint8_t other = state ? 0 : 1;
    dev->clear_history();
    // The first call reads the state, sees a difference and writes. The second reads, finds the
    // value already set and sends no write, hence three commands for two calls.
    EXPECT_EQ(up.hwdma_set_enable(h, other), 0);
    EXPECT_EQ(up.hwdma_set_enable(h, other), 0);
    EXPECT_EQ(received(), (std::vector<Cmd>{rd(0xCB, 0, 1), wr(0x4B, 0, 1), rd(0xCB, 0, 1)}));
    ASSERT_EQ(cmd.hwdma_is_enabled(h, &state), 0);
    EXPECT_EQ(state, other);
}

TEST_F(OnDevice, FlashIdValueGoesThroughTheConversion)
{
    plug(rom_config());
    SptiUpdate up;
    std::uint32_t seen = 0;
    // The converter records the id it receives and returns its low byte, so both the argument and
    // the passing on of its result are checked: 0x00EF4017 gives 0x17.
    auto convert = [&](std::uint32_t id) {
        seen = id;
        return static_cast<int>(id & 0xFF);
    };
    EXPECT_EQ(up.get_flash_id_value(h, convert), 0x17);
    EXPECT_EQ(seen, 0x00EF4017u);
    // A missing converter and a device that cannot be read both give -1, so the caller cannot tell
    // the two apart by the result.
    EXPECT_EQ(up.get_flash_id_value(h, nullptr), -1);
    dev->unplug();
    EXPECT_EQ(up.get_flash_id_value(h, convert), -1);
}

// ---- the handle ----

TEST_F(OnDevice, CopyReusesTheAlignmentButReadsTheMiscBaseAgain)
{
    emu::EnclosureConfig config = rom_config();
    config.model.product_revision = "1.01";
    plug(config);
    // Set after plug() has opened the device: the mask is asked for with the first command, not at
    // open. The alignment is the mask plus one, so 3 gives 4.
    be->io.adapter.alignmentMask = 3;
    ASSERT_EQ(cmd.get_misc_reg_base(h), 0);
    // The second call is answered from the handle, so the count of INQUIRY commands (0x12) stays
    // at one.
    ASSERT_EQ(cmd.get_misc_reg_base(h), 0);
    EXPECT_EQ(h.d_ptr()->miscRegBase, kMiscBaseNew);
    EXPECT_EQ(count(0x12), 1);
    EXPECT_EQ(be->io.adapterQueries, 1);

    // Assignment takes the alignment along but leaves the misc base at 0, so the copy sends an
    // INQUIRY of its own while the adapter is not queried again.
    dHandle copy;
    copy = h;
    EXPECT_EQ(copy.d_ptr()->alignment, 4u);
    EXPECT_EQ(copy.d_ptr()->miscRegBase, 0u);
    ASSERT_EQ(cmd.get_misc_reg_base(copy), 0);
    EXPECT_EQ(copy.d_ptr()->miscRegBase, kMiscBaseNew);
    EXPECT_EQ(count(0x12), 2);
    EXPECT_EQ(be->io.adapterQueries, 1);

    // Both name the same open device; one close ends it for both.
    EXPECT_EQ(copy.close(), 0);
    EXPECT_EQ(be->io.openHandles(), 0);
    EXPECT_EQ(h.close(), -1);
}

TEST_F(OnDevice, ReopeningClosesTheDeviceHeldFirst)
{
    plug(rom_config());
    EXPECT_EQ(be->io.openHandles(), 1);
    // The count of open handles stays at one, which shows that open() closes the old device and
    // does not leak it.
    ASSERT_EQ(h.open(kPath), 0);
    EXPECT_EQ(be->io.openHandles(), 1);
    // A failed re-open loses nothing: the device held was closed before.
    EXPECT_NE(h.open("\\\\.\\PHYSICALDRIVE9"), 0);
    EXPECT_TRUE(h.is_invalid());
    EXPECT_EQ(be->io.openHandles(), 0);
    EXPECT_EQ(h.close(), -1);

    // A copy closed the shared device: the handle still opens again.
    ASSERT_EQ(h.open(kPath), 0);
    dHandle copy;
    copy = h;
    ASSERT_EQ(copy.close(), 0);
    ASSERT_EQ(h.open(kPath), 0);
    EXPECT_EQ(be->io.openHandles(), 1);
}

TEST_F(OnDevice, MiscBaseByRevision)
{
    // Revisions ending in .00 use the old base, the later ones tested here the new base, for both
    // major versions.
    const std::pair<const char *, std::uint32_t> cases[] = {
        {"1.00", kMiscBaseOld}, {"2.00", kMiscBaseOld}, {"1.01", kMiscBaseNew}, {"2.02", kMiscBaseNew}};
    for (const auto &c : cases) {
        emu::EnclosureConfig config = rom_config();
        config.model.product_revision = c.first;
        plug(config);
        // A new handle holds no base from an earlier round, so the lookup has to use the revision
        // of the device just plugged in.
        dHandle fresh;
        ASSERT_EQ(fresh.open(kPath), 0);
        ASSERT_EQ(cmd.get_misc_reg_base(fresh), 0);
        EXPECT_EQ(fresh.d_ptr()->miscRegBase, c.second) << c.first;
    }
}

// ---- transient failures of the device reach the retry rule ----

struct FaultCase {
    const char *name;
    emu::CommandFault::Kind kind;
    std::uint8_t code;
    // How many matching commands fail before the device answers normally again.
    std::uint32_t times;
    bool read; // 0x92 read of 36 bytes, else 0x10 (4 bytes out)
    // The value the call returns: 0, or the Win32 error code of the failure.
    int result;
    int attempts;
};

class DeviceFaults : public OnDevice, public ::testing::WithParamInterface<FaultCase>
{
};

// Scripts one kind of failure, sends one read or one short write and compares the result with the
// number of commands that reached the device. The two together show whether the transport tried
// again.
TEST_P(DeviceFaults, MapOntoTheTransportsRetryRule)
{
    const FaultCase c = GetParam();
    emu::EnclosureConfig config = rom_config();
    emu::CommandFault f;
    f.match.code = c.code;
    f.kind = c.kind;
    f.count = c.times;
    config.faults.commands.push_back(f);
    plug(config);
    int rc;
    if (c.read) {
        std::uint8_t buf[36];
        rc = cmd.read_mem(h, 0x8C013000, buf, 36);
    } else {
        // The four data bytes are the descriptor's address in little-endian order: 00 10 20 20
        // stands for 0x20201000.
        std::uint8_t page[4] = {0, 0x10, 0x20, 0x20};
        rc = cmd.write_flash(h, CmdDescriptor(0x10, 0, 0x20201000), 4, page, 10);
    }
    EXPECT_EQ(rc, c.result);
    // Failed attempts are in the history too, and plug() cleared it, so its size is the number of
    // tries.
    EXPECT_EQ(static_cast<int>(dev->history().size()), c.attempts);
}

// A general failure is retried once: one failure ends in success after two commands, two failures
// return 31. An I/O error is retried for the short write but returned at once, as 1117, for the
// read. A missing device returns 1167 without another try.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeviceFaults,
    ::testing::Values(
        FaultCase{"GeneralFailureOnce", emu::CommandFault::Kind::GeneralFailure, 0x92, 1, true, 0, 2},
        FaultCase{"GeneralFailureTwice", emu::CommandFault::Kind::GeneralFailure, 0x92, 2, true, 31, 2},
        FaultCase{"IoErrorOnShortWrite", emu::CommandFault::Kind::IoDeviceError, 0x10, 1, false, 0, 2},
        FaultCase{"IoErrorOnRead", emu::CommandFault::Kind::IoDeviceError, 0x92, 1, true, 1117, 1},
        FaultCase{"DeviceGone", emu::CommandFault::Kind::DeviceGone, 0x92, 1, true, 1167, 1}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

} // namespace
