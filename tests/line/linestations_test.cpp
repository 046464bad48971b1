// Stations on one line: mptool-cli processes, each in a working directory of
// its own with a simulated line of four enclosures, in line mode against one
// database of the throwaway cluster. The page step is the run's only step.
//
// Where a test needs a station stopped in the middle of its page step, the
// database holds it there: a trigger (the test's, not the tool's) makes the
// "written" update wait for an advisory lock that the test holds, so the
// station has its reservation and has not yet written the page.
#include "app/engine/lineserialsource.h"
#include "tests/line/linetestdb.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace
{

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "line_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

const QString kProduct = QStringLiteral("NXB4550 M.2 Enclosure");
const QString kCfgSerial = QStringLiteral("PK27+000001");

QString serial_at(qint64 index)
{
    QString text, error;
    EXPECT_TRUE(LineSerialSource::format_serial(kCfgSerial, index, &text, &error));
    return text;
}

// The page shows the serial without the '+' that join its fields.
QString on_page(const QString &serial)
{
    return QString(serial).remove(QLatin1Char('+'));
}

struct Result {
    bool pass = false;
    QString serial;
    QString reason;
};

struct StationRun {
    int status = -1;
    std::vector<Result> results;
    int passed = -1;
    QByteArray out, err;
};

// One station: its working directory, its simulated line and its settings.
class Station
{
public:
    Station(int number, int devices, bool parallel) : m_name(QStringLiteral("st%1").arg(number))
    {
        EXPECT_TRUE(m_dir.isValid());
        QProcess mk;
        mk.start(QString::fromUtf8(testpaths::mkimage()), {QStringLiteral("sample"), m_dir.path()});
        EXPECT_TRUE(mk.waitForFinished(-1));
        EXPECT_EQ(mk.exitCode(), 0);
        const QDir fixtures(QString::fromUtf8(testpaths::fixtures()));
        QDir(m_dir.path()).mkpath(QStringLiteral("configure"));
        QDir(m_dir.path()).mkpath(QStringLiteral("sim-line"));
        copy(fixtures.filePath(QStringLiteral("configure/k27_default.cfg")), QStringLiteral("configure/k27_default.cfg"));
        copy(fixtures.filePath(QStringLiteral("workdir/mptool-sim.ini")), QStringLiteral("mptool-sim.ini"));
        QString line = QStringLiteral("profile fast\ncontroller root0 ports 1\nhub station at root0:1 ports 4\n");
        for (int i = 1; i <= devices; ++i)
            line += QStringLiteral("enclosure e%1 at station:%1 model=12 firmware=current uuid=%2%3\n")
                        .arg(i)
                        .arg(number, 4, 10, QLatin1Char('0'))
                        .arg(i, 4, 10, QLatin1Char('0'));
        QFile f(path(QStringLiteral("sim-line/line.txt")));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(line.toUtf8());
        f.close();
        QSettings s(path(QStringLiteral("mptool-sim.ini")), QSettings::IniFormat);
        // The page step only, with serials advanced.
        s.setValue(QStringLiteral("UpdateSettings"), (1u << 10) | (parallel ? 1u : 0u));
        s.setValue(QStringLiteral("PGSettings"), 1u << 8);
        s.setValue(QStringLiteral("Line/Station"), m_name);
        s.setValue(QStringLiteral("Line/Service"), QStringLiteral("line"));
        s.sync();
    }

    QString name() const { return m_name; }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    void start(QProcess &p) const
    {
        p.setWorkingDirectory(m_dir.path());
        p.start(QString::fromUtf8(testpaths::cli()), {QStringLiteral("--sim"), QStringLiteral("update"),
                                                      QStringLiteral("--json"), QStringLiteral("--all")});
        EXPECT_TRUE(p.waitForStarted(-1));
    }

    static StationRun finish(QProcess &p)
    {
        EXPECT_TRUE(p.waitForFinished(-1));
        StationRun r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        for (const QByteArray &text : r.out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(text).object();
            if (o.value(QStringLiteral("event")).toString() == QLatin1String("result"))
                r.results.push_back({o.value(QStringLiteral("pass")).toBool(), o.value(QStringLiteral("serial")).toString(),
                                     o.value(QStringLiteral("reason")).toString()});
            if (o.value(QStringLiteral("event")).toString() == QLatin1String("summary"))
                r.passed = o.value(QStringLiteral("passed")).toInt();
        }
        return r;
    }

    StationRun run() const
    {
        QProcess p;
        start(p);
        return finish(p);
    }

    QString cfgSerial() const
    {
        QFile f(path(QStringLiteral("configure/k27_default.cfg")));
        f.open(QIODevice::ReadOnly);
        for (const QByteArray &l : f.readAll().split('\n'))
            if (l.startsWith("SERIAL"))
                return QString::fromUtf8(l).section(QLatin1Char('"'), 1, 1);
        return QString();
    }

private:
    void copy(const QString &from, const QString &to)
    {
        EXPECT_TRUE(QFile::copy(from, path(to))) << from.toStdString();
        QFile::setPermissions(path(to), QFile::ReadOwner | QFile::WriteOwner);
    }

    QString m_name;
    QTemporaryDir m_dir;
};

class LineStationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        QString error;
        ASSERT_TRUE(m_db.create(QStringLiteral("t_%1").arg(QString::fromLatin1(info->name())), &error))
            << error.toStdString();
    }

    // Waits (without a time limit of its own: the test's timeout is the
    // limit) until `condition` holds.
    static void wait_until(const std::function<bool()> &condition)
    {
        while (!condition())
            QThread::msleep(20);
    }

    // The "written" update waits while the test holds the lock.
    void hold_page_steps()
    {
        ASSERT_TRUE(m_db.exec(QStringLiteral(
            "CREATE FUNCTION test_hold() RETURNS trigger LANGUAGE plpgsql AS"
            " $$ BEGIN PERFORM pg_advisory_xact_lock(777, 1); RETURN NEW; END $$")));
        ASSERT_TRUE(m_db.exec(QStringLiteral("CREATE TRIGGER test_hold BEFORE UPDATE ON serial_number FOR EACH ROW"
                                             " WHEN (NEW.state = 'written') EXECUTE FUNCTION test_hold()")));
        ASSERT_TRUE(m_db.exec(QStringLiteral("SELECT pg_advisory_lock(777, 1)")));
    }
    int waiting_page_steps()
    {
        return m_db
            .value(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = 777"
                                  " AND objid = 1 AND NOT granted"))
            .toInt();
    }

    QString state_of(qint64 index)
    {
        return m_db.value(QStringLiteral("SELECT state FROM serial_number WHERE idx = ?"), {index}).toString();
    }

    static QJsonObject status_json(const Station &st, int *exitCode)
    {
        QProcess p;
        p.setWorkingDirectory(st.path(QString()));
        p.start(QString::fromUtf8(testpaths::cli()), {QStringLiteral("line"), QStringLiteral("status"),
                                                      QStringLiteral("--sim"), QStringLiteral("--json")});
        EXPECT_TRUE(p.waitForFinished(-1));
        *exitCode = p.exitCode();
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

    // mptool-cli line COMMAND --sim --json in the station's folder.
    static QJsonObject line_json(const Station &st, const QString &command, int *exitCode)
    {
        QProcess p;
        p.setWorkingDirectory(st.path(QString()));
        p.start(QString::fromUtf8(testpaths::cli()),
                {QStringLiteral("line"), command, QStringLiteral("--sim"), QStringLiteral("--json")});
        EXPECT_TRUE(p.waitForFinished(-1));
        *exitCode = p.exitCode();
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

    // One statement on the station's results store; the first column of
    // its rows.
    static QStringList station_store(const Station &st, const QString &sql)
    {
        QStringList values;
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-station"));
            db.setDatabaseName(st.path(QStringLiteral("mptool-results.sqlite")));
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
            while (q.next())
                values << q.value(0).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("test-station"));
        return values;
    }

    // The record ids of the line's results of a station, in its row order.
    QStringList line_records(const Station &st)
    {
        QStringList ids;
        QSqlQuery q(m_db.admin());
        q.prepare(QStringLiteral("SELECT record_uuid FROM results WHERE station = ? ORDER BY station_row"));
        q.addBindValue(st.name());
        EXPECT_TRUE(q.exec());
        while (q.next())
            ids << q.value(0).toString();
        return ids;
    }

    LineTestDb m_db;
};

// Four stations update their four enclosures each at the same time: sixteen
// serials, every one once, the pool's first sixteen; each station's summary
// and its rows in the line say four passed on its own enclosures; no
// configuration file counted on its own.
TEST_F(LineStationsTest, FourStationsAtOnceGetSixteenDistinctConsecutiveSerials)
{
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 1; i <= 4; ++i)
        stations.push_back(std::make_unique<Station>(i, 4, true));
    std::vector<std::unique_ptr<QProcess>> procs;
    for (const auto &st : stations) {
        procs.push_back(std::make_unique<QProcess>());
        st->start(*procs.back());
    }
    std::set<QString> pageSerials;
    for (std::size_t i = 0; i < stations.size(); ++i) {
        SCOPED_TRACE(stations[i]->name().toStdString());
        const StationRun r = Station::finish(*procs[i]);
        EXPECT_EQ(r.status, 0) << r.err.constData();
        EXPECT_EQ(r.passed, 4);
        ASSERT_EQ(r.results.size(), 4u) << r.out.constData();
        for (const Result &res : r.results) {
            EXPECT_TRUE(res.pass) << res.reason.toStdString();
            pageSerials.insert(res.serial);
        }
        EXPECT_EQ(stations[i]->cfgSerial(), kCfgSerial);
        EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM serial_number WHERE station = ? AND state = 'passed'"
                                            " AND device LIKE ?"),
                             {stations[i]->name(), QStringLiteral("%1%").arg(i + 1, 4, 10, QLatin1Char('0'))})
                      .toInt(),
                  4);
    }
    std::set<QString> expected;
    for (int i = 1; i <= 16; ++i)
        expected.insert(on_page(serial_at(i)));
    EXPECT_EQ(pageSerials, expected);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(DISTINCT serial) FROM serial_number WHERE state = 'passed'")).toInt(),
              16);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT max(idx) FROM serial_number")).toInt(), 16);
    // Each station's four results are on the line, once each.
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM results WHERE outcome = 'PASS'")).toInt(), 16);
    for (const auto &st : stations)
        EXPECT_EQ(line_records(*st).size(), 4) << st->name().toStdString();
}

// A station killed (SIGKILL) after its reservation and before its page
// write: the serial stays reserved, shows as in doubt, and the next
// station's enclosures get the serials after it.
TEST_F(LineStationsTest, KilledStationLeavesItsSerialReservedAndInDoubt)
{
    Station killed(1, 2, false), next(2, 4, true);
    hold_page_steps();
    QProcess p;
    killed.start(p);
    wait_until([&] { return waiting_page_steps() == 1; });
    EXPECT_EQ(state_of(1), QStringLiteral("reserved"));
    p.kill();
    p.waitForFinished(-1);
    // The server notices the closed connection and gives up the wait.
    wait_until([&] { return waiting_page_steps() == 0; });
    ASSERT_TRUE(m_db.exec(QStringLiteral("SELECT pg_advisory_unlock(777, 1)")));
    ASSERT_TRUE(m_db.exec(QStringLiteral("DROP TRIGGER test_hold ON serial_number")));
    EXPECT_EQ(state_of(1), QStringLiteral("reserved"));

    int exitCode = -1;
    QJsonObject status = status_json(next, &exitCode);
    EXPECT_EQ(exitCode, 5);
    EXPECT_EQ(status.value(QStringLiteral("in_doubt")).toInt(), 1);
    const QJsonArray open = status.value(QStringLiteral("open")).toArray();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open[0].toObject().value(QStringLiteral("serial")).toString(), serial_at(1));
    EXPECT_EQ(open[0].toObject().value(QStringLiteral("station")).toString(), killed.name());
    EXPECT_TRUE(open[0].toObject().value(QStringLiteral("in_doubt")).toBool());

    const StationRun r = next.run();
    EXPECT_EQ(r.status, 0) << r.err.constData();
    std::set<QString> got;
    for (const Result &res : r.results)
        got.insert(res.serial);
    EXPECT_EQ(got, (std::set<QString>{on_page(serial_at(2)), on_page(serial_at(3)), on_page(serial_at(4)),
                                      on_page(serial_at(5))}));
    EXPECT_EQ(state_of(1), QStringLiteral("reserved"));
}

// The database stops while a station is in its page step and the station
// has two more enclosures to go: all three fail with the reason, the
// configuration file's serial is untouched (no counting on its own), and
// once the database is back the same enclosures pass with fresh serials.
TEST_F(LineStationsTest, DatabaseStoppedInTheMiddleOfARunRefusesThePageStep)
{
    Station st(1, 3, false);
    hold_page_steps();
    QProcess p;
    st.start(p);
    wait_until([&] { return waiting_page_steps() == 1; });
    const QString cluster = LineTestDb::clusterDir();
    ASSERT_EQ(
        QProcess::execute(QString::fromUtf8(testpaths::pgcluster()), {QStringLiteral("pause"), cluster}), 0);
    const StationRun down = Station::finish(p);
    QProcess::execute(QString::fromUtf8(testpaths::pgcluster()), {QStringLiteral("resume"), cluster});
    EXPECT_EQ(down.status, 1) << down.err.constData();
    ASSERT_EQ(down.results.size(), 3u) << down.out.constData();
    for (const Result &res : down.results) {
        EXPECT_FALSE(res.pass);
        EXPECT_TRUE(res.reason.contains(QStringLiteral("line database"))) << res.reason.toStdString();
    }
    EXPECT_TRUE(down.results[1].reason.contains(QStringLiteral("cannot be reached")))
        << down.results[1].reason.toStdString();
    EXPECT_EQ(st.cfgSerial(), kCfgSerial);

    // Back up: the owner's connection starts afresh.
    m_db.reconnect();
    ASSERT_TRUE(m_db.exec(QStringLiteral("DROP TRIGGER test_hold ON serial_number")));
    const StationRun up = st.run();
    EXPECT_EQ(up.status, 0) << up.err.constData();
    ASSERT_EQ(up.results.size(), 3u);
    std::set<QString> got;
    for (const Result &res : up.results)
        got.insert(res.serial);
    EXPECT_EQ(got, (std::set<QString>{on_page(serial_at(2)), on_page(serial_at(3)), on_page(serial_at(4))}));
    // The serial the stopped step had reserved waits for the operator.
    EXPECT_EQ(state_of(1), QStringLiteral("reserved"));

    // The three failures waited in the station store while the line was
    // down and went up with the next run, before its own three: six rows,
    // each once, in the station's order.
    const QStringList station =
        station_store(st, QStringLiteral("SELECT record_uuid FROM results ORDER BY id"));
    ASSERT_EQ(station.size(), 6);
    EXPECT_EQ(line_records(st), station);
    EXPECT_EQ(station_store(st, QStringLiteral("SELECT count(*) FROM results WHERE sent_at IS NULL")),
              QStringList{QStringLiteral("0")});
    EXPECT_EQ(
        m_db.value(QStringLiteral("SELECT count(*) FROM results WHERE outcome = 'FAIL' AND station_row <= 3"
                                  " AND failure LIKE '%line database%'"))
            .toInt(),
        3);
}

// The results of a run reach the line as the station store keeps them,
// once each; while the line is down they wait, line status counts them and
// line sync sends them when it is back; and a row the line took whose
// station-side mark was lost (the station went away between the line's
// commit and its own) goes up again without being counted twice.
TEST_F(LineStationsTest, ResultsReachTheLineOnceAndWaitWhileItIsDown)
{
    Station st(1, 2, true);
    const StationRun first = st.run();
    EXPECT_EQ(first.status, 0) << first.err.constData();
    const QStringList ids = station_store(st, QStringLiteral("SELECT record_uuid FROM results ORDER BY id"));
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(line_records(st), ids);
    EXPECT_EQ(
        m_db.value(QStringLiteral("SELECT string_agg(serial || ' ' || outcome || ' ' || run_id || ' ' ||"
                                  " coalesce(ic_uuid, '-'), ',' ORDER BY serial) FROM results"))
            .toString(),
        station_store(st,
                      QStringLiteral("SELECT group_concat(x, ',') FROM (SELECT serial || ' ' || outcome ||"
                                     " ' ' || run_id || ' ' || coalesce(ic_uuid, '-') AS x FROM results"
                                     " ORDER BY serial)"))
            .value(0));

    // The marks are lost; the rows are on the line already.
    station_store(st, QStringLiteral("UPDATE results SET sent_at = NULL"));
    int exitCode = -1;
    const QJsonObject status = status_json(st, &exitCode);
    EXPECT_EQ(status.value(QStringLiteral("unsent")).toInt(), 2);
    // The line counts the station's two passes once.
    const QJsonArray byStation = status.value(QStringLiteral("results_by_station")).toArray();
    ASSERT_EQ(byStation.size(), 1);
    EXPECT_EQ(byStation[0].toObject().value(QStringLiteral("station")).toString(), st.name());
    EXPECT_EQ(byStation[0].toObject().value(QStringLiteral("total")).toInt(), 2);
    EXPECT_EQ(byStation[0].toObject().value(QStringLiteral("passed")).toInt(), 2);
    QJsonObject sync = line_json(st, QStringLiteral("sync"), &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(sync.value(QStringLiteral("sent")).toInt(), 2);
    EXPECT_EQ(sync.value(QStringLiteral("remaining")).toInt(), 0);
    EXPECT_EQ(line_records(st), ids);

    // Down: sync says what waits and fails.
    station_store(st, QStringLiteral("UPDATE results SET sent_at = NULL WHERE id = 2"));
    const QString cluster = LineTestDb::clusterDir();
    ASSERT_EQ(
        QProcess::execute(QString::fromUtf8(testpaths::pgcluster()), {QStringLiteral("pause"), cluster}), 0);
    sync = line_json(st, QStringLiteral("sync"), &exitCode);
    QProcess::execute(QString::fromUtf8(testpaths::pgcluster()), {QStringLiteral("resume"), cluster});
    m_db.reconnect();
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(sync.value(QStringLiteral("sent")).toInt(), 0);
    EXPECT_EQ(sync.value(QStringLiteral("remaining")).toInt(), 1);
    EXPECT_TRUE(sync.value(QStringLiteral("error")).toString().contains(QStringLiteral("cannot be reached")))
        << sync.value(QStringLiteral("error")).toString().toStdString();

    sync = line_json(st, QStringLiteral("sync"), &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(sync.value(QStringLiteral("sent")).toInt(), 1);
    EXPECT_EQ(sync.value(QStringLiteral("remaining")).toInt(), 0);
    EXPECT_EQ(line_records(st), ids);
    EXPECT_EQ(status_json(st, &exitCode).value(QStringLiteral("unsent")).toInt(), 0);
}

// With the database down before the run, the run does not start.
TEST_F(LineStationsTest, UnreachableLineRefusesTheRunBeforeAnyDevice)
{
    Station st(1, 1, false);
    QSettings s(st.path(QStringLiteral("mptool-sim.ini")), QSettings::IniFormat);
    s.setValue(QStringLiteral("Line/Service"), QStringLiteral("no_such_service"));
    s.sync();
    const StationRun r = st.run();
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.err.contains("cannot be reached")) << r.err.constData();
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(st.cfgSerial(), kCfgSerial);
}

} // namespace
