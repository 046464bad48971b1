/*
 * Tests the path from an image header to a list of flash writes. Segments say which run of file
 * bytes goes to which flash address; they come from a firmware signature, an LED header or a plain
 * address and length. plan_pieces cuts segments into pieces and orders them, while check_segments
 * throws for segments that do not fit the file or the flash. The planning and checking tests are
 * tables of cases whose text is printed on failure, and the header test also passes its firmware
 * segments on to plan_pieces.
 */
#include "bridge/writeplan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// Found by argument-dependent lookup, so beside the type's namespace.
static bool operator==(const WritePiece &a, const WritePiece &b)
{
    return a.file_offset == b.file_offset && a.flash_address == b.flash_address && a.length == b.length;
}

// gtest prints a piece through this when EXPECT_EQ fails. All three numbers are in hex, so a
// length of 4464 shows as 0x1170.
static std::ostream &operator<<(std::ostream &os, const WritePiece &p)
{
    return os << "{file 0x" << std::hex << p.file_offset << ", flash 0x" << p.flash_address << ", len 0x"
              << p.length << "}";
}

namespace
{

TEST(PlanPieces, OrderAndCuts)
{
    // Backward order applies inside a segment only: in the two-segment row, the piece at 0x20000
    // still precedes 0x81000 and 0x80000, because segment 0 is finished first.
    const struct {
        const char *what;
        std::vector<WriteSegment> segments;
        // Cuts fall on multiples of the piece size in flash, not counted from the segment's start.
        // 49152 is first lowered to 32768, so 0x8000 to 0x11000 is cut at 0x10000; a 48 KiB grid
        // would cut at 0xC000.
        std::uint32_t piece;
        // For the unaligned row, 0x30000 - 0x2F000 gives 4096 bytes, then comes a full 65536, and
        // 70000 - 4096 - 65536 leaves 368.
        std::vector<WritePiece> expected;
    } cases[] = {
        {"backward: the lowest piece last, each in its own 64 KiB block",
         {{2048, 0x20000, 70000, true}},
         65536,
         {{2048 + 65536, 0x30000, 4464}, {2048, 0x20000, 65536}}},
        {"an unaligned start: cut at the block boundary",
         {{0, 0x2F000, 70000, false}},
         65536,
         {{0, 0x2F000, 4096}, {4096, 0x30000, 65536}, {69632, 0x40000, 368}}},
        {"a piece size of no power of two: cut at 32 KiB",
         {{0, 0x8000, 0x9000, true}},
         49152,
         {{0x8000, 0x10000, 0x1000}, {0, 0x8000, 0x8000}}},
        {"forward: the lowest piece first",
         {{0, 0x1000, 10000, false}},
         4096,
         {{0, 0x1000, 4096}, {4096, 0x2000, 4096}, {8192, 0x3000, 1808}}},
        {"segment 0 then segment 1, an empty segment gives nothing",
         {{2048, 0x20000, 100, true}, {2148, 0x70000, 0, true}, {2148, 0x80000, 8192, true}},
         4096,
         {{2048, 0x20000, 100}, {2148 + 4096, 0x80000 + 4096, 4096}, {2148, 0x80000, 4096}}},
        {"exact multiple", {{0, 0, 8192, true}}, 4096, {{4096, 4096, 4096}, {0, 0, 4096}}},
    };
    for (const auto &c : cases) {
        const std::vector<WritePiece> got = plan_pieces(c.segments, c.piece);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
        // got.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], c.expected[i]) << c.what << " piece " << i;
    }
}

TEST(Segments, FromEachHeader)
{
    fwsig sig;
    // File offset, flash address and length for segment 0, then for segment 1, stored as words at
    // bytes 28 to 48.
    const std::uint32_t fields[] = {2048, 0x20000, 5000, 7048, 0x70000, 0};
    for (int i = 0; i < 6; ++i)
        sig.set_word(28 + 4 * i, fields[i]);
    const std::vector<WriteSegment> fw = firmware_segments(sig);
    ASSERT_EQ(fw.size(), 2u);
    EXPECT_EQ(fw[0].file_offset, 2048u);
    EXPECT_EQ(fw[0].flash_address, 0x20000u);
    EXPECT_EQ(fw[0].length, 5000u);
    EXPECT_EQ(fw[1].file_offset, 7048u);
    EXPECT_EQ(fw[1].flash_address, 0x70000u);
    EXPECT_TRUE(fw[0].backward && fw[1].backward);
    // The empty segment 1 stays in the list but yields no piece, and 5000 bytes from 0x20000 fit
    // one 64 KiB block.
    EXPECT_EQ(plan_pieces(fw, 65536).size(), 1u);

    ledheader64 led;
    const std::uint8_t h[] = {0x53, 0x44, 0x45, 0x4C, 0, 0, 0, 0, 0x00, 0xC0, 0x07, 0,
                              64,   0,    0,    0,    0, 0, 0, 0, 0x10, 0x27, 0,    0};
    std::copy(std::begin(h), std::end(h), led.bytes.begin());
    const std::vector<WriteSegment> l = led_segments(led);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].file_offset, 0u);
    EXPECT_EQ(l[0].flash_address, 0x7C000u);
    // Counted from file offset 0, so the segment takes in the leading 64 bytes as well: 10064 in
    // all.
    EXPECT_EQ(l[0].length, 64u + 10000u);
    EXPECT_TRUE(l[0].backward);

    const std::vector<WriteSegment> a = address_segments(0x1000, 300);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].backward);
    EXPECT_EQ(a[0].length, 300u);
}

TEST(CheckSegments, RefusesWhatCannotBeWritten)
{
    constexpr std::uint64_t k16M = 16u << 20, k32M = 32u << 20, k64M = 64u << 20;
    const struct {
        const char *what;
        std::vector<WriteSegment> segments;
        std::uint64_t file_size;
        // 64 bits wide because the wrap row needs a limit of 0x100000000. There 0xFFFFFF00 + 0x200
        // is 0x100000100, past the limit, but a 32-bit sum would give 0x100 and pass.
        std::uint64_t flash_limit;
        const char *error; // null: accepted
    } cases[] = {
        {"fits", {{2048, 0x20000, 1000, true}, {3048, 0x70000, 0, true}}, 3048, k16M, nullptr},
        {"up to the last byte of a 16 MiB part", {{0, 0xFFF000, 0x1000, true}}, 0x1000, k16M, nullptr},
        {"across 16 MiB on a 32 MiB part", {{0, 0xFFF000, 0x2000, false}}, 0x2000, k32M, nullptr},
        {"an image larger than 16 MiB on a 32 MiB part",
         {{0, 0x100000, 20u << 20, false}},
         20u << 20,
         k32M,
         nullptr},
        {"up to the last byte of a 64 MiB part", {{0, k64M - 0x1000, 0x1000, false}}, 0x1000, k64M, nullptr},
        {"segment 1 past the file",
         {{2048, 0x20000, 1000, true}, {3048, 0x70000, 1, true}},
         3048,
         k16M,
         "Segment 1 runs past the end of the file."},
        {"offset past the file",
         {{5000, 0, 10, true}},
         3048,
         k16M,
         "Segment 0 runs past the end of the file."},
        {"offset plus length wraps 32 bits",
         {{0xFFFFFFF0, 0, 0x20, true}},
         3048,
         k16M,
         "Segment 0 runs past the end of the file."},
        {"one byte beyond a 16 MiB part",
         {{0, 0xFFF000, 0x1001, true}},
         0x2000,
         k16M,
         "Segment 0 runs past the end of the flash."},
        {"one byte beyond a 32 MiB part",
         {{0, k32M - 0x1000, 0x1001, false}},
         0x2000,
         k32M,
         "Segment 0 runs past the end of the flash."},
        {"address wraps 32 bits",
         {{0, 0xFFFFFF00, 0x200, true}},
         0x2000,
         0x100000000ull,
         "Segment 0 runs past the end of the flash."},
        {"nothing at all",
         {{2048, 0x20000, 0, true}, {2048, 0x70000, 0, true}},
         3048,
         k16M,
         "Nothing to write"},
    };
    for (const auto &c : cases) {
        if (c.error == nullptr) {
            EXPECT_NO_THROW(check_segments(c.segments, c.file_size, c.flash_limit)) << c.what;
            continue;
        }
        try {
            check_segments(c.segments, c.file_size, c.flash_limit);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error &e) {
            // Matches a part of the message, so the thrown text may say more than the table does.
            // An exception of another type is not caught here and fails the test through gtest.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace
