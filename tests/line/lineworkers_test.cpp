// The update workers of a station on a line, through the controller on the
// simulated line: their connections to the line's database outlive the
// enclosures and the runs, and one that an administrator ends is opened
// again without losing a device's serial or result.
#include "tests/engine/runfixture.h"
#include "tests/line/linetestdb.h"

#include <QSet>

#include <algorithm>

namespace
{

using runtest::RunTest;

const std::string kThree = "profile fast\ncontroller r ports 3\n"
                           "enclosure a at r:1 model=12 firmware=current\n"
                           "enclosure b at r:2 model=12 firmware=current\n"
                           "enclosure c at r:3 model=12 firmware=current\n";

class LineWorkersTest : public RunTest
{
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        QString error;
        ASSERT_TRUE(m_db.create(QStringLiteral("t_workers"), &error)) << error.toStdString();
    }

    // Three enclosures in parallel: the page step with a serial from the line.
    QFwUpdateData page_run()
    {
        QFwUpdateData d;
        d.options.UpdateSettings = tsbits::Step_PG | tsbits::Update_Parallel;
        d.options.PGSettings = tsbits::Serial_inc;
        d.options.binFlashFile = normal_image();
        d.options.cfgFile = copy_cfg("k27_default.cfg");
        d.line.service = QStringLiteral("line");
        d.line.station = QStringLiteral("bench-1");
        return d;
    }

    // Every device of the run passed, with a serial of the line on its page.
    void expect_passed(const Dlist::DLIST_SEL &devs, int runs)
    {
        for (Dlist::DEVICE_INF *d : devs) {
            const runtest::DeviceReport &r = reports[d];
            ASSERT_EQ(r.results.size(), static_cast<std::size_t>(runs));
            EXPECT_TRUE(r.results.back()) << r.reason.toStdString();
        }
    }

    LineTestDb m_db;
};

TEST_F(LineWorkersTest, ConnectionsOutliveTheEnclosuresAndComeBackAfterBeingEnded)
{
    Dlist::DLIST_SEL devs = begin(kThree);
    ASSERT_EQ(devs.size(), 3u);
    const QFwUpdateData data = page_run();

    // One connection per worker, kept after the run and used by the next.
    run(devs, data);
    expect_passed(devs, 1);
    const std::vector<int> first = m_db.stationBackends();
    EXPECT_EQ(first.size(), 3u);
    run(devs, data);
    expect_passed(devs, 2);
    EXPECT_EQ(m_db.stationBackends(), first);

    // Ended by an administrator between runs: the next run opens new ones.
    ASSERT_TRUE(m_db.terminateStationBackends());
    run(devs, data);
    expect_passed(devs, 3);
    const std::vector<int> after = m_db.stationBackends();
    EXPECT_EQ(after.size(), 3u);
    for (int pid : after)
        EXPECT_EQ(std::count(first.begin(), first.end(), pid), 0) << pid;

    // Each device's serial once, its result with it: nine rows, all passed,
    // and each page holding one of them (without the serial's '+').
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM serial_number")).toInt(), 9);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM serial_number WHERE state = 'passed'")).toInt(),
              9);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(DISTINCT serial) FROM serial_number")).toInt(), 9);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT max(idx) FROM serial_number")).toInt(), 9);
    QSet<QString> last;
    for (Dlist::DEVICE_INF *d : devs) {
        const QString serial = QString::fromStdString(serial_on(*d));
        last.insert(serial);
        EXPECT_EQ(
            m_db.value(QStringLiteral("SELECT state FROM serial_number WHERE replace(serial, '+', '') = ?"),
                       {serial})
                .toString(),
            QStringLiteral("passed"))
            << serial.toStdString();
    }
    EXPECT_EQ(last.size(), 3);
}

} // namespace
