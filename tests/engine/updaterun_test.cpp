// Whole update runs through the controller on the simulated line: enclosures
// in every state end on the new firmware with consecutive serials, and each
// device is reported exactly once.
#include "tests/engine/runfixture.h"

#include <QDir>
#include <QSet>

#include <algorithm>

namespace
{

using runtest::RunTest;

// Four enclosures of one controller model in the demo line's four states.
const std::string kStates = "profile fast\n"
                            "controller r ports 1\n"
                            "hub station at r:1 ports 4\n"
                            "enclosure current at station:1 model=12 firmware=current opal=yes\n"
                            "enclosure old at station:2 model=12 firmware=old\n"
                            "enclosure golden at station:3 model=12 firmware=golden\n"
                            "enclosure blank at station:4 model=12 firmware=none\n";

class WholeRunTest : public RunTest, public ::testing::WithParamInterface<bool>
{
};

// Golden, normal, LED and page with serial increment on current, old,
// golden-only and blank enclosures, serially and in parallel.
TEST_P(WholeRunTest, EveryEnclosureEndsOnTheNewFirmware)
{
    const bool parallel = GetParam();
    Dlist::DLIST_SEL devs = begin(kStates);
    ASSERT_EQ(devs.size(), 4u);
    const QFwUpdateData data = full_update(parallel);
    run(devs, data);

    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(statuses, std::vector<bool>(4, true));
    EXPECT_EQ(info.size(), 4u);

    std::vector<std::string> serials;
    for (Dlist::DEVICE_INF *dev : devs) {
        const std::string name = dev->userData(Dlist::RoleDeviceName);
        SCOPED_TRACE(name);
        const runtest::DeviceReport &rep = reports[dev];
        EXPECT_EQ(rep.results, std::vector<bool>{true});
        EXPECT_EQ(rep.done, donebits::Firmware | donebits::Led | donebits::Page);
        EXPECT_TRUE(rep.reason.isEmpty());
        EXPECT_EQ(rep.statuses, (std::vector<QString>{"WAITING", "UPDATING", "PASS"}));
        // Every unit of the announced work arrived.
        EXPECT_GT(rep.maximum, 0);
        EXPECT_EQ(rep.progress, rep.maximum);

        const auto &got = info[row_of(*dev)];
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].fw_ver, "2.5.1");
        EXPECT_EQ(got[0].boot_mode, "Flash");
        serials.push_back(serial_on(*dev));
    }
    for (const char *name : {"current", "old", "golden", "blank"})
        EXPECT_EQ(enclosure(name).mode(), emu::BootMode::Normal) << name;

    // Consecutive serials, one per device, in device order when serial.
    std::vector<std::string> sorted = serials;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"PK27000002", "PK27000003", "PK27000004", "PK27000005"}));
    if (!parallel) {
        EXPECT_EQ(serials, sorted);
    }
    QFile cfg(data.options.cfgFile);
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    EXPECT_TRUE(cfg.readAll().contains("SERIAL = \"PK27+000005\""));

    // One CSV file per device, named by the serial it got.
    const QStringList csv = QDir(work("csv_log")).entryList({"*.csv"}, QDir::Files, QDir::Name);
    EXPECT_EQ(csv, (QStringList{"PK27000002.csv", "PK27000003.csv", "PK27000004.csv", "PK27000005.csv"}));
    QFile row(work("csv_log/PK27000003.csv"));
    ASSERT_TRUE(row.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(row.readAll());
    EXPECT_TRUE(text.contains(",K27,PK27000003,")) << text.toStdString();
    EXPECT_TRUE(text.contains(",2.5.1,Pass,Pass,Pass")) << text.toStdString();
    // No page backup is left behind.
    EXPECT_TRUE(QDir(work("")).entryList({"pg_backup_*"}, QDir::Files).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeRunTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Parallel" : "Serial");
                         });

// A run in which no step has anything to do touches no device: no status,
// no result, and the run still ends.
TEST_F(RunTest, RunWithNothingToDoEndsAtOnce)
{
    Dlist::DLIST_SEL devs = begin(kStates);
    ASSERT_EQ(devs.size(), 4u);
    QFwUpdateData data;
    data.options.UpdateSettings = tsbits::Step_Fwupdate | tsbits::Step_LED;
    data.options.binFlashFile = work("missing.bin");
    for (const char *name : {"current", "old", "golden", "blank"})
        enclosure(name).clear_history();
    run(devs, data);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(info.empty());
    EXPECT_TRUE(reports.empty());
    for (const char *name : {"current", "old", "golden", "blank"})
        EXPECT_TRUE(enclosure(name).history().empty()) << name;
}

// A parallel run of no device still ends, once.
TEST_F(RunTest, ParallelRunOfNoDeviceEnds)
{
    begin(kStates);
    QFwUpdateData data = full_update(true);
    run({}, data);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(statuses.empty());
}

} // namespace
