/*
 * Checks how ICSeries turns a map of device ids into a model, and what the series code and model
 * id then determine. find_model() picks a row of the model table; the row's code selects the class
 * and the numeric properties, and its model id selects the pattern and default file for
 * configuration. The tests repeat the table and the expected values by hand, so a change to either
 * has to be made here too. Misses, absent keys, copies and concurrent reads are covered as well.
 */
#include "bridge/icseries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

using Ids = ICSeries::IdMap;

// In ids, key 1 is the hardware id, 3 the internal id and 4 the package type. A case with found
// false expects model id 0 and an empty name.
struct ModelCase {
    const char *what;
    Ids ids;
    bool found;
    std::uint16_t model_id;
    const char *name;
};

class FindModel : public ::testing::TestWithParam<ModelCase>
{
};

TEST_P(FindModel, FirstMatchingRowOrEmptySeries)
{
    const ModelCase &c = GetParam();
    // Starts from a filled series, so a lookup that fails without clearing the old model is
    // caught: a miss has to leave the object empty, not holding model 7.
    ICSeries s(3, 7, "stale", "stale", {{1, 1}});
    EXPECT_EQ(s.find_model(c.ids), c.found) << c.what;
    EXPECT_EQ(s.model_id(), c.model_id) << c.what;
    EXPECT_EQ(s.model_name(), c.name) << c.what;
    if (c.found) {
        EXPECT_NE(s.series_code(), 0) << c.what;
    } else {
        EXPECT_TRUE(s.is_empty()) << c.what;
        EXPECT_TRUE(s.id_map().empty()) << c.what;
        EXPECT_EQ(s.interface_name(), "") << c.what;
    }
}

// A row matches when each key it lists is present with the same value; extra device keys are
// ignored. For example {1: 0xA002, 2: 1, 3: 9} finds model 18, whose row lists only keys 1 and 2.
// A missing key counts as a mismatch, so {1: 0xA001, 2: 2, 3: 0} without a package finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FindModel,
    ::testing::Values(
        ModelCase{
            "three-key row ignores the package", {{1, 0xA001}, {2, 1}, {3, 1}, {4, 2}}, true, 6, "JP3360"},
        ModelCase{"unknown package", {{1, 0xA001}, {2, 0}, {3, 0}, {4, 3}}, false, 0, ""},
        ModelCase{"two-key row ignores the internal id", {{1, 0xA002}, {2, 1}, {3, 9}}, true, 18, "NXB4570"},
        ModelCase{"first row", {{1, 0xA001}, {2, 0}, {3, 0}, {4, 2}}, true, 1, "PJC0412"},
        ModelCase{"same name, other package", {{1, 0xA001}, {2, 0}, {3, 0}, {4, 4}}, true, 2, "PJC0412"},
        ModelCase{"CG with PD package", {{1, 0xA001}, {2, 2}, {3, 2}, {4, 1}}, true, 11, "NXB4550B-CG-PD"},
        ModelCase{"internal id 3 any package",
                  {{1, 0xA001}, {2, 2}, {3, 3}, {4, 7}},
                  true,
                  12,
                  "NXB4550AMB-VBS-CG"},
        ModelCase{"last row", {{1, 0xA003}, {2, 1}, {3, 7}}, true, 30, "NXB4536GSR-VB-CG"},
        ModelCase{"four-key rows need four keys", {{1, 0xA001}, {2, 2}, {3, 0}}, false, 0, ""},
        ModelCase{"no hardware id", {{2, 1}, {3, 1}, {4, 2}}, false, 0, ""},
        ModelCase{"unknown hardware id", {{1, 0xA004}, {2, 0}, {3, 0}}, false, 0, ""}));

// The id is not a position: the list goes from 4 to 6, so from the fifth row on, id and index
// differ by one more than before.
struct Row {
    std::uint8_t code;
    std::uint16_t id;
    const char *name;
    const char *interface;
    Ids ids;
};

// The whole table, in search order.
const Row kRows[] = {
    {1, 1, "PJC0412", "PCIE", {{1, 0xA001}, {2, 0}, {3, 0}, {4, 2}}},
    {1, 2, "PJC0412", "SATA", {{1, 0xA001}, {2, 0}, {3, 0}, {4, 4}}},
    {2, 3, "NXB4550A", "PCIE", {{1, 0xA001}, {2, 1}, {3, 0}, {4, 2}}},
    {2, 4, "NXB4550A_PD(*)", "PCIE", {{1, 0xA001}, {2, 1}, {3, 0}, {4, 1}}},
    {2, 6, "JP3360", "PCIE", {{1, 0xA001}, {2, 1}, {3, 1}}},
    {3, 7, "NXB4550B", "PCIE", {{1, 0xA001}, {2, 2}, {3, 0}, {4, 2}}},
    {3, 8, "NXB4530B(*)", "SATA", {{1, 0xA001}, {2, 2}, {3, 0}, {4, 4}}},
    {3, 9, "NXB4550B-PD", "PCIE PD", {{1, 0xA001}, {2, 2}, {3, 0}, {4, 1}}},
    {3, 10, "NXB4550B-CG", "PCIE/SATA", {{1, 0xA001}, {2, 2}, {3, 2}, {4, 2}}},
    {3, 11, "NXB4550B-CG-PD", "PCIE/SATA PD", {{1, 0xA001}, {2, 2}, {3, 2}, {4, 1}}},
    {3, 12, "NXB4550AMB-VBS-CG", "PCIE/SATA", {{1, 0xA001}, {2, 2}, {3, 3}}},
    {3, 13, "NXB4557DS-CG", "SD", {{1, 0xA001}, {2, 2}, {3, 4}}},
    {3, 14, "NXB4530B-VBA-CG", "SATA", {{1, 0xA001}, {2, 2}, {3, 5}}},
    {4, 15, "PJC0735", "PCIE/SATA", {{1, 0xA001}, {2, 3}, {3, 0}, {4, 2}}},
    {4, 16, "PJC0735(*)", "SATA", {{1, 0xA001}, {2, 3}, {3, 0}, {4, 4}}},
    {5, 17, "PJC0761", "PCIE/SATA", {{1, 0xA002}, {2, 0}}},
    {6, 18, "NXB4570", "PCIE/SATA", {{1, 0xA002}, {2, 1}}},
    {7, 19, "NXB4536-VAA-CG", "SATA", {{1, 0xA003}, {2, 0}, {3, 0}}},
    {7, 20, "NXB4536R-VAA-CG", "SATA", {{1, 0xA003}, {2, 0}, {3, 1}}},
    {7, 21, "NXB4536G-VAA-CG", "SATA", {{1, 0xA003}, {2, 0}, {3, 2}}},
    {7, 22, "NXB4536RG-VAA-CG", "SATA", {{1, 0xA003}, {2, 0}, {3, 3}}},
    {8, 23, "NXB4536-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 0}}},
    {8, 24, "NXB4536R-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 1}}},
    {8, 25, "NXB4536G-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 2}}},
    {8, 26, "NXB4536RG-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 3}}},
    {8, 27, "NXB4536S-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 4}}},
    {8, 28, "NXB4536SR-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 5}}},
    {8, 29, "NXB4536GS-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 6}}},
    {8, 30, "NXB4536GSR-VB-CG", "SATA", {{1, 0xA003}, {2, 1}, {3, 7}}},
};

TEST(ModelTable, EveryRowAndTheDeviceItIdentifies)
{
    const std::vector<ICSeries> &table = ICSeries::model_table();
    // Fatal on purpose, since the loop indexes kRows with positions from the table and would run
    // past its end if the sizes differed.
    ASSERT_EQ(table.size(), std::size(kRows));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row &r = kRows[i];
        const ICSeries &t = table[i];
        EXPECT_EQ(t.series_code(), r.code) << r.id;
        EXPECT_EQ(t.model_id(), r.id);
        EXPECT_EQ(t.model_name(), r.name) << r.id;
        EXPECT_EQ(t.interface_name(), r.interface) << r.id;
        EXPECT_EQ(t.id_map(), r.ids) << r.id;

        // A device reads every key (the package only with 0xA001); keys its
        // row does not test carry values no row has.
        Ids device = r.ids;
        // emplace() adds a key only when it is absent, so values the row does test stay intact.
        // The row for model 17 grows from {1: 0xA002, 2: 0} to {1: 0xA002, 2: 0, 3: 9}, and must
        // still find model 17.
        device.emplace(ICSeries::kIntId, 9);
        if (r.ids.at(ICSeries::kHwId) == 0xA001)
            device.emplace(ICSeries::kPkgType, 7);
        ICSeries found;
        // Also shows that no earlier row hides this one, since the search stops at the first
        // match.
        ASSERT_TRUE(found.find_model(device)) << r.id;
        EXPECT_EQ(found.model_id(), r.id);
        EXPECT_EQ(found.model_name(), r.name) << r.id;
        EXPECT_EQ(found.series_code(), r.code) << r.id;
    }
}

TEST(SeriesProperties, ByCode)
{
    const struct {
        std::uint8_t code;
        int cls;
        std::uint32_t chip;
        const char *rev;
        std::uint32_t base;
        std::uint32_t fwver_addr;
        std::uint32_t key17;
    } cases[] = {
        {1, 1, 2, "1.00", 0xB3500000, 0x8C013000, 51200},  {4, 1, 3, "1.00", 0xB3500000, 0x8C013000, 51200},
        {5, 2, 11, "1.01", 0xB3700000, 0x8C002800, 10240}, {6, 2, 12, "1.01", 0xB3700000, 0x8C002800, 10240},
        {7, 3, 21, "1.02", 0xB3700000, 0x8C002800, 10240}, {8, 3, 22, "1.02", 0xB3700000, 0x8C002800, 10240},
    };
    for (const auto &c : cases) {
        // The model id stays 1 in all cases, so the differences in class and properties come from
        // the series code alone.
        const ICSeries s(c.code, 1, "m", "i", {});
        EXPECT_EQ(s.series_class(), c.cls) << int(c.code);
        EXPECT_EQ(s.property(ICSeries::kChipId), c.chip) << int(c.code);
        const std::uint32_t rev = s.property(ICSeries::kProductRev);
        // The revision is four characters packed into one integer. They are read back in memory
        // order, with an explicit length of 4 because there is no terminating null.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rev), 4), c.rev) << int(c.code);
        EXPECT_EQ(s.property(ICSeries::kMiscRegBase), c.base) << int(c.code);
        EXPECT_EQ(s.property(ICSeries::kFwVerAddr), c.fwver_addr) << int(c.code);
        EXPECT_EQ(s.property(17), c.key17) << int(c.code);
    }
}

TEST(SeriesProperties, MissingKeysAreOutOfRange)
{
    // Without a series code there are no properties to look up, so even keys that exist for real
    // series throw. series_class() does not throw in that state; it returns 0, as it also does for
    // the unknown code 9.
    const ICSeries empty;
    EXPECT_EQ(empty.series_class(), 0);
    EXPECT_THROW(empty.property(ICSeries::kChipId), std::out_of_range);
    EXPECT_THROW(empty.property(ICSeries::kFwVerAddr), std::out_of_range);
    const ICSeries s(2, 3, "m", "i", {});
    EXPECT_THROW(s.property(3), std::out_of_range);
    EXPECT_THROW(s.property(20), std::out_of_range);
    try {
        s.property(9);
        // Reached only if nothing was thrown; without it a lookup that quietly succeeds would pass
        // the test.
        FAIL();
    } catch (const std::out_of_range &e) {
        // The exact text is part of what is checked. The wording of std::map::at differs between
        // standard libraries, so replacing the lookup can break this line.
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    EXPECT_EQ(ICSeries(9, 1, "", "", {}).series_class(), 0);
}

// Workers read the series of records they share: every lookup, the address
// keys too, is a read of a value complete since construction.
TEST(SeriesProperties, ReadFromSeveralThreadsAtOnce)
{
    ICSeries shared;
    ASSERT_TRUE(shared.find_model({{1, 0xA002}, {2, 1}, {3, 0}}));
    const ICSeries &view = shared;
    // Start gate: each worker counts down and spins until all four have arrived, so the reads
    // overlap as closely as possible. The count must equal the number of threads, or the workers
    // spin forever.
    std::atomic<int> waiting{4};
    // Sized in advance so that each thread writes its own element and the vector never reallocates
    // while they run.
    std::vector<std::uint32_t> seen(4);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            // Even workers read key 17 and odd ones the address, which gives the alternating 10240
            // and 0x8C002800 expected below for series 6.
            seen[std::size_t(t)] = view.property(t % 2 ? ICSeries::kFwVerAddr : 17);
        });
    // Joining has to come before seen is read, and before the locals captured by reference go out
    // of scope.
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{10240, 0x8C002800, 10240, 0x8C002800}));
}

TEST(ICSeriesValue, CopiesAreDeep)
{
    ICSeries a;
    ASSERT_TRUE(a.find_model({{1, 0xA003}, {2, 0}, {3, 2}}));
    ICSeries b(a);
    ICSeries c;
    c = a;
    // Searching again overwrites a with model 17. Both the copy-constructed b and the assigned c
    // must still show model 21, including its id map.
    a.find_model({{1, 0xA002}, {2, 0}});
    EXPECT_EQ(a.model_name(), "PJC0761");
    for (const ICSeries *copy : {&b, &c}) {
        EXPECT_EQ(copy->model_name(), "NXB4536G-VAA-CG");
        EXPECT_EQ(copy->interface_name(), "SATA");
        EXPECT_EQ(copy->series_code(), 7);
        EXPECT_EQ(copy->id_map().at(ICSeries::kIntId), 2u);
    }
}

TEST(CfgRule, ByModelId)
{
    // The rule follows the model id; the names passed in are empty. In the first pattern 4530 must
    // be followed by an underscore or a dot, so NXB4530.cfg matches and NXB4530B_CG.cfg does not.
    // Ids 0 and 31, outside the table, get the generic rule.
    const struct {
        std::uint16_t id;
        const char *pattern;
        const char *file;
    } cases[] = {
        {2, ".*4530[_\\.].*", "NXB4530.cfg"},
        {5, ".*4530[_\\.].*", "NXB4530.cfg"},
        {15, ".*4550[_\\.].*", "NXB4550.cfg"},
        {12, ".*3360.*", "JP3360.cfg"},
        {9, ".*4550_PD.*", "NXB4550_PD.cfg"},
        {10, ".*4550.*CG.*", "NXB4550B_CG.cfg"},
        {11, ".*4550.*CG.*PD.*", "NXB4550B_CG_PD.cfg"},
        {13, ".*4557DS.*", "NXB4557DS_CG.cfg"},
        {14, ".*4530.*CG.*", "NXB4530B_CG.cfg"},
        {17, ".*4570.*", "NXB4570.cfg"},
        {19, ".*4536.*", "NXB4536.cfg"},
        {30, ".*4536.*", "NXB4536.cfg"},
        {0, ".*(NXB|3360).*", "NXB4550.cfg"},
        {31, ".*(NXB|3360).*", "NXB4550.cfg"},
    };
    for (const auto &c : cases) {
        std::string pattern, file;
        ICSeries(1, c.id, "", "", {}).cfg_rule(pattern, file);
        EXPECT_EQ(pattern, c.pattern) << c.id;
        EXPECT_EQ(file, c.file) << c.id;
    }
    // The static call needs no series and must agree with what ids 0 and 31 receive above.
    std::string pattern, file;
    ICSeries::generic_cfg_rule(pattern, file);
    EXPECT_EQ(pattern, ".*(NXB|3360).*");
    EXPECT_EQ(file, "NXB4550.cfg");
}

TEST(CfgRule, EveryDefaultFileMatchesItsOwnPattern)
{
    // The range 0 to 40 takes in the table's ids, the unused 5 and values beyond 30. regex_match()
    // must consume the whole file name, so a pattern that lost its leading or trailing .* would
    // fail here.
    for (int id = 0; id <= 40; ++id) {
        std::string pattern, file;
        ICSeries(1, static_cast<std::uint16_t>(id), "", "", {}).cfg_rule(pattern, file);
        EXPECT_TRUE(std::regex_match(file, std::regex(pattern))) << id << " " << pattern << " " << file;
    }
}

} // namespace
