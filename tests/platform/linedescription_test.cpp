/*
 * Checks the parser that turns a line-by-line text into lists of hubs and devices, and the size
 * parser beside it. One test reads a complete description and inspects the filled structure. The
 * other two run tables of inputs, with fresh outputs for each case, and match refusals as
 * substrings, so a row pins only the part of the message it spells out.
 */
#include "platform/sim/linedescription.h"

#include <gtest/gtest.h>

namespace
{

using sim::LineDescription;

TEST(LineDescription, ReadsHubsDevicesAndOptionsInOrder)
{
    LineDescription d;
    std::string error;
    ASSERT_TRUE(sim::parse_line_description("profile realistic   # all devices\n"
                                            "controller r0 ports 2\n"
                                            "\n"
                                            "hub h at r0:1 ports 4\n"
                                            "enclosure k27-a at h:4 mode=normal fault=x:1 fault=y:2\n"
                                            "stick s_1 at r0:2\n",
                                            &d, &error))
        << error;
    EXPECT_EQ(d.profile, "realistic");
    ASSERT_EQ(d.hubs.size(), 2u);
    // The controller goes into the same list as the hubs and is told apart by root, so one
    // controller and one hub line give two entries.
    EXPECT_TRUE(d.hubs[0].root);
    EXPECT_EQ(d.hubs[1].parent, "r0");
    EXPECT_EQ(d.hubs[1].parentPort, 1u);
    EXPECT_EQ(d.hubs[1].ports, 4u);
    ASSERT_EQ(d.devices.size(), 2u);
    EXPECT_EQ(d.devices[0].kind, sim::LineDevice::kEnclosure);
    EXPECT_EQ(d.devices[0].lineNumber, 5);
    ASSERT_EQ(d.devices[0].options.size(), 3u);
    // Options stay an ordered list of pairs, so the repeated key keeps both values: mode at 0,
    // fault x:1 at 1, fault y:2 at 2.
    EXPECT_EQ(d.devices[0].options[2].second, "y:2");
    EXPECT_EQ(d.devices[0].option("mode"), "normal");
    EXPECT_EQ(d.devices[0].option("disk", "64M"), "64M");
    EXPECT_EQ(d.devices[1].kind, sim::LineDevice::kStick);
}

TEST(LineDescription, RefusesWhatDoesNotFitWithTheLineNumber)
{
    // Ports run from 1 to the hub's count, so two ports refuse both 0 and 3. Hubs and devices
    // share one set of names.
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"", "no controller"},
        {"enclosure a at r:1\n", "line 1: unknown hub 'r'"},
        {"controller r ports 2\nenclosure a at r:3\n", "line 2: hub 'r' has no port 3"},
        {"controller r ports 2\nenclosure a at r:0\n", "has no port 0"},
        {"controller r ports 2\nenclosure a at r:1\nstick b at r:1\n", "line 3: port r:1 is already taken"},
        {"controller r ports 2\nhub h at r:1 ports 2\nenclosure h at h:1\n", "used twice"},
        {"controller r ports 2\nenclosure ../x at r:1\n", "bad name '../x'"},
        {"controller r ports 2\nenclosure a at r:1 noequals\n", "expected key=value"},
        {"controller r ports 2\nenclosure a at r1\n", "expected <hub>:<port>"},
        {"controller r ports 0\n", "1 to 15 ports"},
        {"controller r ports 2\nprofile slow\n", "line 2: expected 'profile fast'"},
        {"controller r ports 2\nbridge a at r:1\n", "unknown entry 'bridge'"},
    };
    for (const auto &c : cases) {
        LineDescription d;
        std::string error;
        EXPECT_FALSE(sim::parse_line_description(c.text, &d, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    }
}

TEST(LineDescription, Sizes)
{
    // Suffixes are powers of 1024 in either case. The last row, about 10^14 times 2^40, exceeds 64
    // bits and must be refused, not wrapped.
    const struct {
        const char *text;
        bool ok;
        std::uint64_t bytes;
    } cases[] = {
        {"64M", true, 64ull << 20}, {"1g", true, 1ull << 30}, {"4096", true, 4096},
        {"2T", true, 2ull << 40},   {"0", false, 0},          {"M", false, 0},
        {"-1M", false, 0},          {"12X", false, 0},        {"99999999999999T", false, 0},
    };
    for (const auto &c : cases) {
        std::uint64_t bytes = 0;
        EXPECT_EQ(sim::parse_size(c.text, &bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

} // namespace
