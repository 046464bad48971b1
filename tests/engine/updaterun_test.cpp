// Whole update runs through the controller on the simulated line: enclosures
// in every state end on the new firmware with consecutive serials, and each
// device is reported exactly once.
#include "platform/sim/demoline.h"
#include "tests/engine/runfixture.h"

#include <QDir>
#include <QSet>

#include <algorithm>

namespace
{

using runtest::RunTest;

// The demo line (four enclosures of one controller model: current firmware
// with an Opal drive, old firmware, golden image only, blank flash; and a
// foreign stick), on the fast timing profile.
std::string demo_line()
{
    std::string text = sim::demo_line_text();
    const std::string realistic = "profile realistic";
    const std::size_t at = text.find(realistic);
    if (at != std::string::npos)
        text.replace(at, realistic.size(), "profile fast");
    return text;
}

const std::string kStates = demo_line();

class WholeRunTest : public RunTest, public ::testing::WithParamInterface<bool>
{
};

// Golden, normal, LED and page with serial increment on the demo line's
// current, old, golden-only and blank enclosures, serially and in parallel.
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

// A serial run "pass, fail before the page step, pass" with serial increment
// and CSV, then a second run of the same three: each device's record stays
// where its run put it. The failed device got no serial, so its record is
// named by its IC UUID and carries the run's serial, not the one the device
// before it got; the second run adds records and replaces none of the
// first's, except the failed device's own.
TEST_F(RunTest, CsvRecordsOfEveryDeviceSurvive)
{
    Dlist::DLIST_SEL devs =
        begin("profile fast\ncontroller r ports 3\n"
              "enclosure a at r:1 model=12 firmware=current\n"
              "enclosure b at r:2 model=12 firmware=current fault=command:e3/11:1:status\n"
              "enclosure c at r:3 model=12 firmware=current\n");
    ASSERT_EQ(devs.size(), 3u);
    QFwUpdateData data;
    data.options.UpdateSettings = tsbits::Step_LED | tsbits::Step_PG;
    data.options.PGSettings = tsbits::Serial_inc;
    data.options.CSV = tsbits::Gen_csv;
    data.options.ledFile = led_image();
    data.options.cfgFile = copy_cfg("k27_default.cfg");
    data.conf.product = QStringLiteral("K27");
    data.conf.serial = QStringLiteral("PK27000001");
    std::uint32_t uuid = 0;
    ASSERT_TRUE(devs[1]->userData(Dlist::RoleIcUuid, uuid));
    const QString failedFile =
        QStringLiteral("uuid_%1.csv").arg(QString::number(uuid, 16).toUpper().rightJustified(8, '0'));
    const auto read = [&](const QString &name) {
        QFile f(work("csv_log/" + name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
    };

    run(devs, data);
    EXPECT_EQ(statuses, (std::vector<bool>{true, false, true}));
    const QStringList first = QDir(work("csv_log")).entryList({"*.csv"}, QDir::Files, QDir::Name);
    EXPECT_EQ(first, (QStringList{"PK27000002.csv", "PK27000003.csv", failedFile}));
    const QString a1 = read("PK27000002.csv"), b1 = read(failedFile), c1 = read("PK27000003.csv");
    EXPECT_TRUE(a1.contains(",K27,PK27000002,") && a1.endsWith(",0,Pass,Pass\n")) << a1.toStdString();
    EXPECT_TRUE(b1.contains(",K27,PK27000001,") && b1.endsWith(",0,Fail,Fail\n")) << b1.toStdString();
    EXPECT_TRUE(c1.contains(",K27,PK27000003,") && c1.endsWith(",0,Pass,Pass\n")) << c1.toStdString();

    forget();
    run(devs, data);
    EXPECT_EQ(statuses, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(QDir(work("csv_log")).entryList({"*.csv"}, QDir::Files, QDir::Name),
              (QStringList{"PK27000002.csv", "PK27000003.csv", "PK27000004.csv", "PK27000005.csv",
                           "PK27000006.csv", failedFile}));
    EXPECT_EQ(read("PK27000002.csv"), a1);
    EXPECT_EQ(read("PK27000003.csv"), c1);
    EXPECT_EQ(read(failedFile), b1);
    EXPECT_TRUE(read("PK27000005.csv").endsWith(",0,Pass,Pass\n"));
}

} // namespace

namespace
{

// The device report: one section per device, in selection order, with what
// the query read (a blank enclosure sits in its boot ROM).
TEST_F(RunTest, DeviceReportHasASectionPerDevice)
{
    Dlist::DLIST_SEL devs = begin(kStates);
    ASSERT_EQ(devs.size(), 4u);
    const QString report = controller().Dump_Device_Inf(devs);
    EXPECT_EQ(report.count(QStringLiteral(
                  "**************************************************************\nDevice : ")),
              4);
    const QStringList sections = report.split(QStringLiteral("\n\n\n\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(sections.size(), 4);
    EXPECT_TRUE(sections[0].contains("Boot Mode : Flash")) << sections[0].toStdString();
    EXPECT_TRUE(sections[3].contains("Boot Mode : Rom")) << sections[3].toStdString();
    EXPECT_TRUE(sections[0].contains("\nDisconn_ForceUSB2 : "));
    EXPECT_TRUE(controller().Dump_Device_Inf({}).isEmpty());
}

} // namespace
