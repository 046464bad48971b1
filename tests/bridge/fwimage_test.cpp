/*
 * Runs the fwimage readers on images that imagewriter builds in memory and save() writes to a
 * temporary directory. spec_with() fixes the fields and segments, so what comes back can be
 * compared with known numbers, or with a CRC that zlib_crc() works out apart from the code under
 * test. Failure cases cut, stretch or alter the bytes before saving, then check the error return
 * and often the logged text as well. A CapturedLog has to be created before the call whose
 * messages a test wants to inspect.
 */
#include "bridge/fwimage.h"

#include "tests/bridge/capturedlog.h"
#include "tests/bridge/tempdir.h"
#include "tools/imagewriter/imagewriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace iw = imagewriter;

namespace
{

// Two segments go into the image: payload bytes at 0x20000 and 333 bytes at 0x70000, so the
// default image carries 10333 segment bytes. The 333 is also used in the size list of
// AcceptsIntactImagesOfAnyPieceCount; change both together or its boundary cases move.
iw::FirmwareSpec spec_with(std::uint32_t magic, std::uint32_t kind, std::uint8_t chip,
                           std::size_t payload = 10000)
{
    iw::FirmwareSpec s;
    s.magic = magic;
    s.kind = kind;
    s.chip_id = chip;
    // The five version values all differ, so a reader that swaps two of the fields fails
    // ReadsTheRecordAtOffset76, which expects these exact numbers.
    s.major = 3;
    s.minor = 14;
    s.patch = 159;
    s.reserved = 7;
    s.build_date = 20261216;
    s.segments = {iw::Segment{0x20000, iw::pattern(payload, 1)}, iw::Segment{0x70000, iw::pattern(333, 2)}};
    return s;
}

std::string save(const TempDir &dir, const std::string &name, const iw::Bytes &bytes)
{
    const std::string p = dir.path(name);
    // A fatal ASSERT would need a function returning void. After a failed write the path is still
    // returned, and the caller's own checks run on it.
    EXPECT_TRUE(iw::write_file(p, bytes));
    return p;
}

// Takes the reference CRC straight from zlib, starting at 0, so expected values do not come from
// the reader being tested. The caller must keep from + n within the buffer.
std::uint32_t zlib_crc(const iw::Bytes &b, std::size_t from, std::size_t n)
{
    return static_cast<std::uint32_t>(::crc32(0L, b.data() + from, static_cast<uInt>(n)));
}

TEST(HeaderFromBin, ReadsOrReportsWhy)
{
    TempDir dir;
    const iw::Bytes image = iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3));
    const std::string good = save(dir, "good.bin", image);
    // Cut at 2047 bytes, this copy is too short for a read of fwsig::kSize but still long enough
    // for fwsig::kFieldsSize; both outcomes are checked below.
    const std::string shorter = save(dir, "short.bin", iw::Bytes(image.begin(), image.begin() + 2047));

    fwsig sig;
    {
        CapturedLog log;
        std::string seen;
        // The callback receives the path, and its result decides the outcome: 0 lets the call
        // succeed, while the 5 in the failure table turns a readable file into -1.
        EXPECT_EQ(fwimage::get_header_from_bin(good, sig.bytes.data(), fwsig::kSize,
                                               [&](const std::string &p) {
                                                   seen = p;
                                                   return 0;
                                               }),
                  0);
        EXPECT_EQ(seen, good);
        EXPECT_TRUE(std::equal(sig.bytes.begin(), sig.bytes.end(), image.begin()));
        EXPECT_TRUE(log.lines().empty()) << log.all();
    }
    const struct {
        std::string path;
        std::size_t length;
        int check_result;
        const char *message;
    } failures[] = {
        {shorter, fwsig::kSize, 0, "Read binfile failed."},
        {dir.path("missing.bin"), 16, 0, "Unable to open binfile for read."},
        {good, fwsig::kSize, 5, "Opt func return failed."},
    };
    for (const auto &f : failures) {
        // A new log per case, so that a message from the previous failure cannot satisfy
        // contains().
        CapturedLog log;
        const int check_result = f.check_result;
        EXPECT_EQ(fwimage::get_header_from_bin(f.path, sig.bytes.data(), f.length,
                                               [=](const std::string &) { return check_result; }),
                  -1);
        EXPECT_TRUE(log.contains("[CRITICAL]SptiUpdate_p::get_header_from_bin(")) << log.all();
        EXPECT_TRUE(log.contains(f.message)) << log.all();
    }
    // The short file still serves the smaller headers.
    EXPECT_EQ(fwimage::get_header_from_bin(shorter, sig.bytes.data(), fwsig::kFieldsSize), 0);
}

TEST(CheckCrc32, AcceptsIntactImagesOfAnyPieceCount)
{
    TempDir dir;
    // Taking off 333 makes both segments together exactly 4096 or 8192 bytes: 3763 + 333 and 7859
    // + 333. The other sizes add up to 334, 4428 and 70333, so totals on and off a multiple of
    // 4096 are both tried.
    for (std::size_t payload : {1u, 4095u, 4096u - 333u, 8192u - 333u, 70000u}) {
        const std::string p =
            save(dir, "img.bin", iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3, payload)));
        CapturedLog log;
        EXPECT_EQ(fwimage::fw_checkCRC32(p), 0) << payload << log.all();
    }
}

TEST(CheckCrc32, OneChangedByteNamesBothValues)
{
    TempDir dir;
    iw::Bytes image = iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3));
    const std::uint32_t stored = iw::get32(image, 16);
    // This byte lies past offset 2048, because the segments alone hold 10333 bytes. Flipping one
    // bit there is certain to change the CRC-32 of the region, while the stored value at offset 16
    // stays as it was.
    image[image.size() - 5000] ^= 0x01;
    const std::string p = save(dir, "bad.bin", image);
    const std::uint32_t computed = zlib_crc(image, 2048, image.size() - 2048);

    CapturedLog log;
    EXPECT_EQ(fwimage::fw_checkCRC32(p), -1);
    // All three numbers are logged in decimal, in this order: bytes read, computed CRC, stored
    // CRC.
    const std::string expected = "CRC Error: when reading " + std::to_string(image.size() - 2048) +
                                 ". CRC Error: chkCRCval = " + std::to_string(computed) +
                                 ". CRC Error: fwsig.CRC32 = " + std::to_string(stored);
    EXPECT_TRUE(log.contains("SptiUpdate_p::fw_checkCRC32")) << log.all();
    EXPECT_TRUE(log.contains(expected)) << log.all();
}

TEST(CheckCrc32, RegionPastTheEndCountsTheBytesConsumed)
{
    TempDir dir;
    iw::Bytes image = iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3));
    const std::uint32_t present = static_cast<std::uint32_t>(image.size() - 2048);
    // Offset 24 comes before the region that starts at 2048, so this edit leaves the checksummed
    // bytes, and therefore their CRC, unchanged.
    iw::put32(image, 24, present + 100); // CRC length runs 100 bytes past the end
    const std::string p = save(dir, "long.bin", image);

    // The bytes that exist carry the stored value: the short region alone fails the check.
    CapturedLog log;
    EXPECT_EQ(fwimage::fw_checkCRC32(p), -1);
    EXPECT_TRUE(log.contains("CRC region runs past the end of the file.")) << log.all();
    EXPECT_TRUE(log.contains("CRC Error: when reading " + std::to_string(present) +
                             ". CRC Error: chkCRCval = " + std::to_string(zlib_crc(image, 2048, present))))
        << log.all();

    // A truncated image: fewer bytes consumed, and a different value.
    iw::Bytes cut = iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3));
    // Here the length field keeps its built value and the file shrinks instead, so the region asks
    // for 1000 bytes more than remain.
    cut.resize(cut.size() - 1000);
    const std::uint32_t left = static_cast<std::uint32_t>(cut.size() - 2048);
    CapturedLog log2;
    EXPECT_EQ(fwimage::fw_checkCRC32(save(dir, "cut.bin", cut)), -1);
    EXPECT_TRUE(log2.contains("CRC Error: when reading " + std::to_string(left) +
                              ". CRC Error: chkCRCval = " + std::to_string(zlib_crc(cut, 2048, left)) +
                              ". CRC Error: fwsig.CRC32 = " + std::to_string(iw::get32(cut, 16))))
        << log2.all();
}

TEST(CheckCrc32, FileShorterThanTheFieldsFails)
{
    TempDir dir;
    const std::string p = save(dir, "tiny.bin", iw::Bytes(95, 0));
    CapturedLog log;
    EXPECT_EQ(fwimage::fw_checkCRC32(p), -1);
    EXPECT_TRUE(log.contains("Read binfile failed.")) << log.all();
}

TEST(BootKind, ByMagicAndKind)
{
    // Under the firmware magic, kinds 0 and 1 give flash and the two larger values tried, 2 and
    // 0xFFFFFFFF, give golden. Under the golden magic the kind makes no difference between 0 and
    // 1. An unknown magic gives kBootKindNone even with kind 0.
    const struct {
        std::uint32_t magic, kind;
        int boot;
    } cases[] = {
        {fwsig::kMagicFirmware, 0, kBootKindFlash},
        {fwsig::kMagicFirmware, 1, kBootKindFlash},
        {fwsig::kMagicFirmware, 2, kBootKindGolden},
        {fwsig::kMagicFirmware, 0xFFFFFFFF, kBootKindGolden},
        {fwsig::kMagicGolden, 0, kBootKindGolden},
        {fwsig::kMagicGolden, 1, kBootKindGolden},
        {fwsig::kMagicRom, 0, kBootKindRom},
        {0x36314697, 0, kBootKindNone},
        {0, 0, kBootKindNone},
    };
    for (const auto &c : cases) {
        fwsig sig;
        sig.set_magic(c.magic);
        sig.set_word(4, c.kind);
        EXPECT_EQ(sig.boot_kind(), c.boot) << std::hex << c.magic << " " << c.kind;
    }
    fwsig rom;
    rom.set_magic(fwsig::kMagicRom);
    // Checks the byte order in which set_magic() stores the value, since these bytes are what
    // would be compared with a file.
    EXPECT_EQ(rom.bytes[0], 0x43);
    EXPECT_EQ(rom.bytes[3], 0x52);
}

TEST(FwVerFromBin, ReadsTheRecordAtOffset76)
{
    TempDir dir;
    const std::string p = save(dir, "v.bin", iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3)));
    fwsig::Version v;
    ASSERT_EQ(fwimage::get_fw_ver_from_bin(p, &v), 0);
    EXPECT_EQ(v.major, 3u);
    EXPECT_EQ(v.minor, 14u);
    EXPECT_EQ(v.patch, 159u);
    EXPECT_EQ(v.reserved, 7u);
    EXPECT_EQ(v.build_date, 20261216u);

    // A file of 95 bytes ends before the version record is complete, so the call must return -1
    // rather than a partly filled success.
    const std::string cut = save(dir, "cut.bin", iw::Bytes(95, 0));
    CapturedLog log;
    EXPECT_EQ(fwimage::get_fw_ver_from_bin(cut, &v), -1);
    EXPECT_TRUE(log.contains("SptiUpdate_p::get_fw_ver_from_bin")) << log.all();
}

TEST(CheckBinSeries, ChipIdAndMagicPerRequest)
{
    TempDir dir;
    const std::string normal3 = save(dir, "n3.bin", iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3)));
    const std::string golden3 = save(dir, "g3.bin", iw::build_firmware(spec_with(iw::kMagicGolden, 0, 3)));
    const std::string normal12 =
        save(dir, "n12.bin", iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 12)));
    const std::string kind12 = save(dir, "k12.bin", iw::build_firmware(spec_with(iw::kMagicFirmware, 2, 12)));
    const std::string golden12 = save(dir, "g12.bin", iw::build_firmware(spec_with(iw::kMagicGolden, 0, 12)));
    const std::string normal22 =
        save(dir, "n22.bin", iw::build_firmware(spec_with(iw::kMagicFirmware, 2, 22)));
    const std::string led = save(dir, "led.bin", iw::build_led(0x7C000, iw::pattern(100, 3)));
    const std::string missing = dir.path("missing.bin");

    // Series 3, 6 and 8 are paired here with chip ids 3, 12 and 22. The default-constructed series
    // stands for no model at all.
    const ICSeries s3(3, 7, "", "", {}), s6(6, 18, "", "", {}), s8(8, 23, "", "", {}), empty;
    // The golden rule depends on the series. Series 3 and 8 want the golden magic, so normal22 is
    // refused even with kind 2, while series 6 accepts normal12 as golden under the firmware magic
    // with kind 0. The empty series accepts even a missing file, so its answer cannot depend on
    // reading one.
    const struct {
        const char *what;
        std::string path;
        const ICSeries *series;
        bool golden;
        bool ok;
    } cases[] = {
        {"normal for normal", normal3, &s3, false, true},
        {"normal for golden", normal3, &s3, true, false},
        {"golden for golden", golden3, &s3, true, true},
        {"golden for normal", golden3, &s3, false, false},
        {"other chip", normal12, &s3, false, false},
        {"series 6 golden under firmware magic", kind12, &s6, true, true},
        {"series 6 golden whatever the magic", normal12, &s6, true, true},
        {"series 6 golden image as normal", golden12, &s6, false, false},
        {"series 8 needs the golden magic", normal22, &s8, true, false},
        {"LED image", led, &s3, false, false},
        {"missing file", missing, &s3, false, false},
        {"empty series takes anything", missing, &empty, true, true},
    };
    CapturedLog log;
    for (const auto &c : cases)
        EXPECT_EQ(fwimage::check_bin_series(c.path, *c.series, c.golden), c.ok) << c.what;
    // No golden flag is passed here: a golden image fits series 3 by itself, and an image for chip
    // 12 does not.
    EXPECT_TRUE(fwimage::bin_fits_series(golden3, s3));
    EXPECT_FALSE(fwimage::bin_fits_series(normal12, s3));
}

TEST(BinFlashEnd, Segment0EndModulo24Bits)
{
    TempDir dir;
    // The end is address plus length, kept to 24 bits: 0xFFF000 + 0x2000 = 0x1001000, which wraps
    // to 0x1000. The first row, 0x20000 + 0x18000 = 0x38000, needs no wrap.
    const struct {
        std::uint32_t address;
        std::size_t length;
        int end;
    } cases[] = {{0x20000, 0x18000, 0x38000}, {0xFFF000, 0x2000, 0x1000}, {0x0, 0x10, 0x10}};
    for (const auto &c : cases) {
        iw::FirmwareSpec s = spec_with(iw::kMagicFirmware, 0, 3);
        s.segments = {iw::Segment{c.address, iw::Bytes(c.length, 0xAA)}};
        EXPECT_EQ(fwimage::get_bin_flash_end(save(dir, "e.bin", iw::build_firmware(s))), c.end);
    }
    CapturedLog log;
    EXPECT_EQ(fwimage::get_bin_flash_end(dir.path("missing.bin")), -1);
}

TEST(LedBin, MagicDecides)
{
    TempDir dir;
    const iw::Bytes led = iw::build_led(0x7C000, iw::pattern(1000, 3));
    iw::Bytes wrong = led;
    wrong[0] ^= 0xFF;
    const struct {
        const char *what;
        iw::Bytes bytes;
        bool ok;
    } cases[] = {
        {"LED image", led, true},
        {"wrong magic", wrong, false},
        {"firmware image", iw::build_firmware(spec_with(iw::kMagicFirmware, 0, 3)), false},
        {"shorter than the header", iw::Bytes(led.begin(), led.begin() + 63), false},
    };
    CapturedLog log;
    for (const auto &c : cases)
        EXPECT_EQ(fwimage::is_led_bin(save(dir, "l.bin", c.bytes)), c.ok) << c.what;

    ledheader64 h;
    // The image is saved again because the loop reuses l.bin and its last case left only 63 bytes
    // there.
    ASSERT_EQ(fwimage::get_header_from_bin(save(dir, "l.bin", led), h.bytes.data(), ledheader64::kSize), 0);
    EXPECT_EQ(h.flash_address(), 0x7C000u);
    // The length field counts the whole file, header included, not just the 1000 pattern bytes.
    EXPECT_EQ(h.image_length(), led.size());
}

TEST(FileSize, BySeekingToTheEnd)
{
    TempDir dir;
    EXPECT_EQ(fwimage::get_file_size(save(dir, "a.bin", iw::Bytes(12345, 1))), 12345u);
    EXPECT_EQ(fwimage::get_file_size(save(dir, "b.bin", iw::Bytes())), 0u);
    // A file that cannot be opened gives 0xFFFFFFFF, which keeps it apart from an empty file,
    // whose size is 0.
    EXPECT_EQ(fwimage::get_file_size(dir.path("missing.bin")), 0xFFFFFFFFu);
}

} // namespace
