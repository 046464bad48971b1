// The serial pool of the line database, through the store's own API, on a
// database of the throwaway cluster: concurrency, texts that look like SQL,
// the states an operator decides on, the rights of the stations' role and
// the schema version.
#include "app/engine/lineserialsource.h"
#include "store/lineconnection.h"
#include "store/lineschema.h"
#include "store/lineserials.h"
#include "tests/line/linetestdb.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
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
const QString kBase = QStringLiteral("PK27+000001");

class LineSerialsTest : public ::testing::Test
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

    static bool reserve(LineSerials &s, const QString &station, SerialReservation *r, QString *error,
                        const QString &product = kProduct, const QString &base = kBase)
    {
        return s.reserve(product, base, station, QStringLiteral("dev"), &LineSerialSource::format_serial, r, error);
    }

    LineTestDb m_db;
};

QString serial_at(qint64 index)
{
    QString text, error;
    EXPECT_TRUE(LineSerialSource::format_serial(kBase, index, &text, &error));
    return text;
}

// Eight stations reserving at once, the pool made by whichever comes first:
// every serial once, and together the first 200 of the pool without a gap.
TEST_F(LineSerialsTest, ConcurrentReservationsAreDistinctAndConsecutive)
{
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::vector<SerialReservation>> got(kThreads);
    std::vector<QString> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &got, &errors] {
            LineConnection connection(QStringLiteral("line"));
            LineSerials serials(connection);
            for (int i = 0; i < kEach; ++i) {
                SerialReservation r;
                if (!reserve(serials, QStringLiteral("st%1").arg(t), &r, &errors[t]))
                    return;
                got[t].push_back(r);
                if (!serials.markWritten(r.id, &errors[t]) || !serials.finish(r.id, true, QString(), &errors[t]))
                    return;
            }
        });
    for (std::thread &t : threads)
        t.join();
    std::set<qint64> indexes;
    std::set<QString> texts;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(errors[t].isEmpty()) << errors[t].toStdString();
        ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kEach));
        for (const SerialReservation &r : got[t]) {
            indexes.insert(r.index);
            texts.insert(r.serial);
            EXPECT_EQ(r.serial, serial_at(r.index));
            EXPECT_FALSE(r.reissued);
        }
    }
    EXPECT_EQ(indexes.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*indexes.begin(), 1);
    EXPECT_EQ(*indexes.rbegin(), kThreads * kEach);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM serial_number WHERE state = 'passed'")).toInt(),
              kThreads * kEach);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT next_index FROM serial_pool")).toLongLong(), kThreads * kEach + 1);
}

// Products, serials, stations and devices are values, never SQL: texts with
// quotes, semicolons, comment marks, backslashes, other scripts and a great
// length come back as they went in, and the tables are all still there.
TEST_F(LineSerialsTest, HostileTextsAreStoredAndReadBackUnchanged)
{
    const QString longText = QString(5000, QLatin1Char('\'')) + QStringLiteral("; --") + QString(5000, QLatin1Char('x'));
    const QStringList texts = {
        QStringLiteral("O'Brien \"quoted\" ; semi"),
        QStringLiteral("'); DROP TABLE serial_number; --"),
        QStringLiteral("back\\slash \\' $1 ? :name %s"),
        QStringLiteral("\u00e9t\u00e9 \u4e32\u53f7 \U0001F50C"),
        longText,
    };
    LineConnection connection(QStringLiteral("line"));
    LineSerials serials(connection);
    for (const QString &text : texts) {
        SCOPED_TRACE(text.left(40).toStdString());
        // The base has no numeric field: the rule hands it out as it is.
        SerialReservation r;
        QString error;
        ASSERT_TRUE(serials.reserve(text, text, text, text, &LineSerialSource::format_serial, &r, &error))
            << error.toStdString();
        EXPECT_EQ(r.serial, text);
        ASSERT_TRUE(serials.finish(r.id, false, text, &error)) << error.toStdString();
        QVector<LineSerialRow> rows;
        ASSERT_TRUE(serials.rows(text, &rows, &error)) << error.toStdString();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].product, text);
        EXPECT_EQ(rows[0].serial, text);
        EXPECT_EQ(rows[0].station, text);
        EXPECT_EQ(rows[0].device, text);
        EXPECT_EQ(rows[0].reason, text);
        EXPECT_EQ(rows[0].state, QStringLiteral("failed"));
    }
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM serial_number")).toInt(), texts.size());
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM serial_pool")).toInt(), texts.size());
}

// A station that goes away (its connection closes) leaves its reservation in
// doubt; nothing hands that serial out again until an operator decides: a
// reserved one may go back to the pool (and is the next one handed out), a
// written one only be voided. A reservation whose station still works on it
// cannot be decided on at all.
TEST_F(LineSerialsTest, ReservationsOfAStationThatWentAwayWaitForTheOperator)
{
    LineConnection operatorConnection(QStringLiteral("line"));
    LineSerials op(operatorConnection);
    QString error;
    SerialReservation reserved, written;
    {
        LineConnection stationConnection(QStringLiteral("line"));
        LineSerials station(stationConnection);
        ASSERT_TRUE(reserve(station, QStringLiteral("gone"), &reserved, &error)) << error.toStdString();
        ASSERT_TRUE(reserve(station, QStringLiteral("gone"), &written, &error)) << error.toStdString();
        ASSERT_TRUE(station.markWritten(written.id, &error)) << error.toStdString();

        QVector<LineSerialRow> open;
        ASSERT_TRUE(op.openRows(&open, &error)) << error.toStdString();
        ASSERT_EQ(open.size(), 2);
        EXPECT_TRUE(open[0].held);
        EXPECT_FALSE(open[0].inDoubt());
        EXPECT_FALSE(op.release(kProduct, reserved.serial, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("still held"))) << error.toStdString();
    }
    // The server lets go of a closed session's locks when its backend has
    // noticed the close, a moment after the client's side: wait for that.
    QVector<LineSerialRow> open;
    for (int tries = 0;; ++tries) {
        ASSERT_TRUE(op.openRows(&open, &error)) << error.toStdString();
        ASSERT_EQ(open.size(), 2);
        if ((!open[0].held && !open[1].held) || tries == 200)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(open[0].inDoubt());
    EXPECT_TRUE(open[1].inDoubt());
    EXPECT_EQ(open[1].state, QStringLiteral("written"));

    // Meanwhile the pool goes on past them.
    SerialReservation next;
    ASSERT_TRUE(reserve(op, QStringLiteral("other"), &next, &error)) << error.toStdString();
    EXPECT_EQ(next.index, 3);
    ASSERT_TRUE(op.finish(next.id, true, QString(), &error));

    EXPECT_FALSE(op.release(kProduct, written.serial, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("void it instead"))) << error.toStdString();
    EXPECT_FALSE(op.release(kProduct, next.serial, &error));
    EXPECT_FALSE(op.release(kProduct, QStringLiteral("no such"), &error));

    ASSERT_TRUE(op.voidSerial(kProduct, written.serial, QStringLiteral("enclosure scrapped"), &error))
        << error.toStdString();
    ASSERT_TRUE(op.release(kProduct, reserved.serial, &error)) << error.toStdString();
    SerialReservation again;
    ASSERT_TRUE(reserve(op, QStringLiteral("other"), &again, &error)) << error.toStdString();
    EXPECT_TRUE(again.reissued);
    EXPECT_EQ(again.serial, reserved.serial);
    SerialReservation after;
    ASSERT_TRUE(reserve(op, QStringLiteral("other"), &after, &error)) << error.toStdString();
    EXPECT_FALSE(after.reissued);
    EXPECT_EQ(after.index, 4);
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT state FROM serial_number WHERE id = ?"), {written.id}).toString(),
              QStringLiteral("void"));
}

// The session that reserved a serial is ended (an administrator, a server
// restart) while its device is still being updated: the device's result is
// sent on a new session and lands once, whether the page had the serial yet
// or not.
TEST_F(LineSerialsTest, ResultAfterTheSessionWasEndedLandsOnce)
{
    for (bool written : {false, true}) {
        SCOPED_TRACE(written ? "written" : "reserved");
        LineConnection connection(QStringLiteral("line"));
        LineSerials serials(connection);
        QString error;
        SerialReservation r;
        ASSERT_TRUE(reserve(serials, QStringLiteral("st"), &r, &error)) << error.toStdString();
        if (written) {
            ASSERT_TRUE(serials.markWritten(r.id, &error)) << error.toStdString();
        }
        ASSERT_TRUE(m_db.terminateStationBackends());
        EXPECT_TRUE(serials.finish(r.id, true, QString(), &error)) << error.toStdString();
        EXPECT_EQ(
            m_db.value(QStringLiteral("SELECT state FROM serial_number WHERE id = ?"), {r.id}).toString(),
            QStringLiteral("passed"));
    }
    EXPECT_EQ(m_db.value(QStringLiteral("SELECT count(*) FROM serial_number")).toInt(), 2);
}

// The stations' role reads and moves serials, adds results, and nothing else.
TEST_F(LineSerialsTest, StationRoleHasOnlyTheRightsItUses)
{
    LineConnection connection(QStringLiteral("line"));
    LineSerials serials(connection);
    SerialReservation r;
    QString error;
    ASSERT_TRUE(reserve(serials, QStringLiteral("st"), &r, &error)) << error.toStdString();
    const char *const refused[] = {
        "DELETE FROM serial_number",
        "UPDATE serial_number SET serial = 'X'",
        "UPDATE serial_pool SET base = 'X'",
        "TRUNCATE serial_pool",
        "DROP TABLE mptool_schema",
        "CREATE TABLE t (x int)",
        "INSERT INTO mptool_schema (version) VALUES (99)",
        "UPDATE results SET outcome = 'PASS'",
        "DELETE FROM results",
        "TRUNCATE results",
    };
    for (const char *sql : refused) {
        QSqlQuery q(connection.db());
        EXPECT_FALSE(q.exec(QString::fromLatin1(sql))) << sql;
        EXPECT_TRUE(q.lastError().text().contains(QStringLiteral("permission denied")) ||
                    q.lastError().text().contains(QStringLiteral("must be owner")))
            << sql << ": " << q.lastError().text().toStdString();
    }
}

// A station works only on the schema it was built for; the owner's init
// is repeatable.
TEST_F(LineSerialsTest, SchemaVersionIsChecked)
{
    int from = -1, to = -1;
    QString error;
    ASSERT_TRUE(migrate_line_schema(m_db.admin(), &from, &to, &error)) << error.toStdString();
    EXPECT_EQ(from, line_schema_version());
    EXPECT_EQ(to, line_schema_version());

    ASSERT_TRUE(m_db.exec(QStringLiteral("INSERT INTO mptool_schema (version) VALUES (?)"),
                          {line_schema_version() + 1}));
    LineConnection connection(QStringLiteral("line"));
    LineSerials serials(connection);
    SerialReservation r;
    EXPECT_FALSE(reserve(serials, QStringLiteral("st"), &r, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("newer than this program"))) << error.toStdString();
    EXPECT_FALSE(migrate_line_schema(m_db.admin(), &from, &to, &error));

    ASSERT_TRUE(m_db.exec(QStringLiteral("DROP TABLE mptool_schema")));
    LineConnection fresh(QStringLiteral("line"));
    LineSerials none(fresh);
    EXPECT_FALSE(reserve(none, QStringLiteral("st"), &r, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("no schema yet"))) << error.toStdString();
}

} // namespace
