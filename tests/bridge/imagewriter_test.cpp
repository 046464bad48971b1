/*
 * Checks the image builder against independent references. The two CRC-32 routines are compared
 * with zlib, whole and in pieces, and the firmware and LED builders are checked field by field at
 * fixed offsets in the bytes they return. The last test runs the mkimage program as a child
 * process and feeds the files it writes to the bridge library's own checks, so the writing and the
 * reading side must agree on the format.
 */
#include "tools/imagewriter/imagewriter.h"

#include "bridge/crc32.h"
#include "bridge/fwimage.h"
#include "tests/bridge/capturedlog.h"
#include "tests/bridge/tempdir.h"
#include "tests/support/testpaths.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace iw = imagewriter;

namespace
{

// The reference value. The leading :: selects zlib's global function and not the one under test in
// the imagewriter namespace.
std::uint32_t zlib_crc(const std::uint8_t *p, std::size_t n)
{
    return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

TEST(Crc32, BothImplementationsAgreeWithZlibAcrossPieces)
{
    const iw::Bytes data = iw::pattern(70001, 42);
    // Covers empty input, inputs shorter than a machine word, a 4096-byte block, one byte more,
    // and the whole buffer.
    for (std::size_t length : {0u, 1u, 3u, 4096u, 4097u, 70001u}) {
        const std::uint32_t want = zlib_crc(data.data(), length);
        EXPECT_EQ(iw::crc32(0, data.data(), length), want) << length;
        EXPECT_EQ(crc32_continue(0, data.data(), length), want) << length;
        // Feeding the first result into the second call must equal one pass over everything. Cuts
        // at 0 and at the full length make one piece empty; length / 3 splits 4097 bytes into 1365
        // and 2732.
        for (std::size_t cut : {std::size_t(0), length / 3, length}) {
            EXPECT_EQ(iw::crc32(iw::crc32(0, data.data(), cut), data.data() + cut, length - cut), want);
            EXPECT_EQ(crc32_continue(crc32_continue(0, data.data(), cut), data.data() + cut, length - cut),
                      want);
        }
    }
    // The digits 1 to 9 are the customary check input for CRC-32, so this holds independently of
    // zlib.
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(iw::crc32(0, check, sizeof check), 0xCBF43926u);
}

TEST(BuildFirmware, FieldsSegmentsAndCrc)
{
    iw::FirmwareSpec s = iw::golden_spec(21);
    s.major = 1;
    s.minor = 2;
    s.patch = 3;
    s.build_date = 20260704;
    const iw::Bytes seg0 = iw::pattern(5000, 1), seg1 = iw::pattern(77, 2);
    s.segments = {iw::Segment{0x10000, seg0}, iw::Segment{0x90000, seg1}};
    const iw::Bytes image = iw::build_firmware(s);

    // The header takes 2048 bytes and the segments follow without padding, 7125 bytes in all. The
    // assertion is fatal because the reads below index into the image.
    ASSERT_EQ(image.size(), 2048u + 5000u + 77u);
    EXPECT_EQ(iw::get32(image, 0), 0x79817981u);
    EXPECT_EQ(image[8], 21);
    EXPECT_EQ(iw::get32(image, 20), 2048u);
    EXPECT_EQ(iw::get32(image, 24), 5077u);
    // The checksum covers the 5077 body bytes only, so header fields can change without affecting
    // it.
    EXPECT_EQ(iw::get32(image, 16), zlib_crc(image.data() + 2048, 5077));
    // Three words per segment, starting at offset 28: position in the file, target address,
    // length. The second segment starts at 2048 + 5000 = 7048.
    const std::uint32_t seg_fields[] = {2048, 0x10000, 5000, 7048, 0x90000, 77};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(iw::get32(image, 28 + 4 * i), seg_fields[i]) << i;
    EXPECT_TRUE(std::equal(seg0.begin(), seg0.end(), image.begin() + 2048));
    EXPECT_TRUE(std::equal(seg1.begin(), seg1.end(), image.begin() + 7048));
    // Major, minor, patch, a zero word and the build date sit in consecutive words from offset 76
    // to 92.
    const std::uint32_t version[] = {1, 2, 3, 0, 20260704};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(iw::get32(image, 76 + 4 * i), version[i]) << i;

    // A third segment, empty and at address 0, must be refused with an exception and not produce
    // an image.
    s.segments.push_back(iw::Segment{0, {}});
    EXPECT_THROW(iw::build_firmware(s), std::invalid_argument);
}

TEST(BuildLed, HeaderCountsHeaderAndBody)
{
    const iw::Bytes led = iw::build_led(0x7C000, iw::pattern(300, 5));
    ASSERT_EQ(led.size(), 364u);
    EXPECT_EQ(iw::get32(led, 0), 0x4C454453u);
    EXPECT_EQ(iw::get32(led, 8), 0x7C000u);
    // The header and body lengths are separate fields. Their sum is the whole file, 64 + 300 = 364
    // bytes.
    EXPECT_EQ(iw::get32(led, 12) + iw::get32(led, 20), 364u);
}

// The program's sample folder holds images the bridge library accepts.
TEST(MkImage, SampleFolderIsUsable)
{
    TempDir dir;
    const std::string root = dir.path("work");
    const std::string cmd = std::string(testpaths::mkimage()) + " sample " + root + " --chip 21 > /dev/null";
    // Fatal, because everything below reads the files this command creates.
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    const std::string normal = root + "/NXB_normal_v2.5.0.bin";
    const std::string golden = root + "/gdfw/NXB_golden_v1.0.0.bin";
    const std::string led = root + "/led/NXB_led.bin";
    // Captures the log from here on, so the check after the bridge calls can require that none of
    // them complained.
    CapturedLog log;
    EXPECT_EQ(fwimage::fw_checkCRC32(normal), 0);
    EXPECT_EQ(fwimage::fw_checkCRC32(golden), 0);
    EXPECT_TRUE(fwimage::is_led_bin(led));
    fwsig n, g;
    ASSERT_EQ(fwimage::get_header_from_bin(normal, n.bytes.data(), fwsig::kSize), 0);
    ASSERT_EQ(fwimage::get_header_from_bin(golden, g.bytes.data(), fwsig::kSize), 0);
    EXPECT_EQ(n.boot_kind(), kBootKindFlash);
    EXPECT_EQ(g.boot_kind(), kBootKindGolden);
    const ICSeries series7(7, 19, "", "", {});
    EXPECT_TRUE(fwimage::check_bin_series(normal, series7, false));
    EXPECT_TRUE(fwimage::check_bin_series(golden, series7, true));
    EXPECT_TRUE(log.lines().empty()) << log.all();

    // Bad arguments are refused without writing a file.
    const std::string bad = std::string(testpaths::mkimage()) + " firmware " + dir.path("x.bin") +
                            " --chip 300 --segment 0:10 2> /dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path("x.bin")));
}

} // namespace
