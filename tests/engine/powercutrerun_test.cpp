// An update cut by a power loss, then run again on the same enclosure: the
// rerun brings it to PASS with everything the run asked for. Each case is a
// cut the power-cut campaign (tools/powercut) found to leave an enclosure
// that no rerun could bring back.
#include "tests/engine/runfixture.h"

#include <ostream>

namespace
{

using runtest::RunTest;

struct CutCase {
    const char *name;
    const char
        *cut; // the power cut; "%s" takes the index of the command after the last eFuse burn of a dry run
};

void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

const CutCase kCuts[] = {
    // The first byte of the user UUID burnt in part (or not at all: the
    // bits burnt depend on the random UUID).
    {"FirstUuidByte", "powercut:efuse:1:seed=5"},
    // Half of the UUID burnt, a byte of it in part.
    {"MiddleOfTheUuid", "powercut:efuse:9:seed=3"},
    // The whole UUID burnt, the power lost at the command after it.
    {"AfterTheUuid", "powercut:command:%s:seed=1"},
};

class PowerCutRerun : public RunTest, public ::testing::WithParamInterface<CutCase>
{
protected:
    static std::string line(const std::string &fault)
    {
        return "profile fast\ncontroller r ports 1\nenclosure a at r:1 model=12 firmware=current" +
               (fault.empty() ? std::string() : " fault=" + fault) + "\n";
    }

    QFwUpdateData data()
    {
        QFwUpdateData d = full_update(false);
        d.options.PGSettings |= tsbits::Write_UUID;
        return d;
    }

    std::string cut_of(const CutCase &c)
    {
        const std::string text = c.cut;
        const auto at = text.find("%s");
        if (at == std::string::npos)
            return text;
        run(begin(line(""), 5, "dry"), data());
        const std::vector<emu::CommandRecord> history = enclosure("a").history();
        finish();
        LineTest::TearDown();
        std::size_t after = 0;
        for (std::size_t i = 0; i < history.size(); ++i)
            if (history[i].cdb.size() >= 5 && history[i].cdb[0] == 0xE3 && history[i].cdb[4] == 0x17)
                after = i + 2;
        EXPECT_GT(after, 0u);
        return text.substr(0, at) + std::to_string(after) + text.substr(at + 2);
    }
};

TEST_P(PowerCutRerun, TheRerunPassesWithAWholeUuidAndTheSerial)
{
    const std::string cut = cut_of(GetParam());
    const Dlist::DLIST_SEL devs = begin(line(cut), 5);
    ASSERT_EQ(devs.size(), 1u);
    const QFwUpdateData d = data();
    run(devs, d);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_FALSE(statuses[0]) << "the cut run passed";
    emu::Enclosure &e = enclosure("a");
    // The operator reruns once the enclosure is back and its record reaches it.
    EXPECT_TRUE(simtest::spin_until([&] {
        if (!e.present())
            return false;
        const bool open = !devs[0]->open_fd().is_invalid();
        devs[0]->close_fd();
        return open;
    }));

    run(devs, d);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(statuses[1]) << reports[devs[0]].reason.toStdString();
    for (std::uint16_t i = 0; i < 16; ++i)
        EXPECT_NE(e.efuse(std::uint16_t(0x80 + i)), 0xFF) << "user UUID byte " << i << " blank";
    EXPECT_EQ(serial_on(*devs[0]), "PK27000003"); // the cut run's serial is spent, never repeated
}

INSTANTIATE_TEST_SUITE_P(Campaign, PowerCutRerun, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase> &c) {
                             return std::string(c.param.name);
                         });

} // namespace
