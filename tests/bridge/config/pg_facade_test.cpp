#include "bridge/dhandle.h"
#include "bridge/page/pg.h"
#include "bridge/page/pg_p.h"
#include "tests/bridge/tempdir.h"
#include "tests/support/testpaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

const std::string kFixtures = testpaths::fixtures();

// The facade as the update step uses it: build the page from a configuration
// file, read its serial number back, and advance the serial in the file.
TEST(PgFacade, BuildsThePageAndAdvancesTheSerialInTheFile)
{
    TempDir dir;
    const std::string cfg = dir.file("k27_default.cfg");
    std::filesystem::copy_file(kFixtures + "/configure/k27_default.cfg", cfg);

    dHandle h;
    PG pg;
    EXPECT_EQ(pg.get_serial_str(h), "n/a");

    std::vector<std::uint8_t> page(PG_p::kPageLength, 0);
    ASSERT_EQ(pg.PGParam_Encode_Buf(h, cfg, page.data(), static_cast<int>(page.size()), 1, 29, 3), 0);
    // The page carries the serial without its "+" separators.
    EXPECT_EQ(pg.get_serial_str(h), "PK27000001");

    // The same page the private half builds for that firmware version.
    PG_p direct;
    std::vector<std::uint8_t> expected(PG_p::kPageLength, 0xaa);
    ASSERT_EQ(direct.PGParam_Encode_Buf(cfg, expected.data(), static_cast<int>(expected.size()), 1, 29, 3),
              0);
    EXPECT_EQ(page, expected);

    ASSERT_EQ(pg.write_inc_serial_str(h, cfg, 1), 0);
    EXPECT_NE(read_file(cfg).find("SERIAL = \"PK27+000002\""), std::string::npos);
    ASSERT_EQ(pg.PGParam_Encode_Buf(h, cfg, page.data(), static_cast<int>(page.size()), 1, 29, 3), 0);
    EXPECT_EQ(pg.get_serial_str(h), "PK27000002");

    EXPECT_NE(pg.PGParam_Encode_Buf(h, dir.file("missing.cfg"), page.data(), static_cast<int>(page.size()), 1,
                                    29, 3),
              0);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The operator's own files, advanced once by the update step: every line but
// the serial number's comes back as it was, and the page reads the same values.
TEST(PgFacade, SerialIncrementKeepsTheOperatorsFile)
{
    struct Case {
        const char *file;
        std::size_t serial_line; // 0-based
        const char *serial_after;
    };
    const Case cases[] = {
        {"operator_notes.cfg", 10, "SERIAL = \"SB3+000118\""},
        {"operator_windows.cfg", 7, "SERIAL = \"DSK+0x0100\"\r"},
        {"k27_default.cfg", 10, "SERIAL = \"PK27+000002\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string cfg = dir.file(c.file);
        std::filesystem::copy_file(kFixtures + "/configure/" + c.file, cfg);
        const std::string before = read_file(cfg);

        dHandle h;
        PG pg;
        std::vector<std::uint8_t> page_before(PG_p::kPageLength, 0);
        ASSERT_EQ(pg.PGParam_Encode_Buf(h, cfg, page_before.data(), PG_p::kPageLength, 1, 30, 12), 0);
        ASSERT_EQ(pg.write_inc_serial_str(h, cfg, 1), 0);

        const std::vector<std::string> old_lines = lines_of(before);
        const std::vector<std::string> new_lines = lines_of(read_file(cfg));
        ASSERT_EQ(new_lines.size(), old_lines.size());
        ASSERT_LT(c.serial_line, old_lines.size());
        for (std::size_t i = 0; i < old_lines.size(); ++i) {
            if (i == c.serial_line) {
                EXPECT_EQ(new_lines[i], c.serial_after);
            } else {
                EXPECT_EQ(new_lines[i], old_lines[i]) << "line " << i + 1;
            }
        }

        // Apart from the serial record the page is the same.
        std::vector<std::uint8_t> page_after(PG_p::kPageLength, 0);
        ASSERT_EQ(pg.PGParam_Encode_Buf(h, cfg, page_after.data(), PG_p::kPageLength, 1, 30, 12), 0);
        PG_p a, b;
        ASSERT_EQ(a.PGParam_Decode_Buf(page_before.data(), PG_p::kPageLength, 1, 30, 12), 0);
        ASSERT_EQ(b.PGParam_Decode_Buf(page_after.data(), PG_p::kPageLength, 1, 30, 12), 0);
        ASSERT_EQ(a.decoded_book().size(), b.decoded_book().size());
        for (std::size_t i = 0; i < a.decoded_book().size(); ++i) {
            if (a.decoded_book()[i].id != kPgIdSerial) {
                EXPECT_EQ(a.decoded_book()[i].bytes, b.decoded_book()[i].bytes);
            }
        }
    }
}

} // namespace
