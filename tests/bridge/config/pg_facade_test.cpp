#include "bridge/dhandle.h"
#include "bridge/page/pg.h"
#include "bridge/page/pg_p.h"
#include "tests/bridge/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

const std::string kFixtures = MPTOOL_FIXTURES;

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

} // namespace
