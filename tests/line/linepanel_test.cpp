// The statistics panel of a station on a line, on a database of the
// throwaway cluster: the second row shows the line's counts and the label
// the station's share of them, read again after a result went up; a line
// that cannot be reached says so; a station on its own keeps its one row.
#include "app/panels/analyse.h"
#include "store/resultwriter.h"
#include "tests/line/linetestdb.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace
{

class LinePanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        QString error;
        ASSERT_TRUE(m_db.create(QStringLiteral("p_%1").arg(QString::fromLatin1(info->name())), &error))
            << error.toStdString();
        m_grid = new QGridLayout(&m_host);
    }

    // Puts results on the line as stations sent them: `pass` PASS and
    // `fail` FAIL of `station`.
    void put(const QString &station, int pass, int fail)
    {
        for (int i = 0; i < pass + fail; ++i)
            m_db.exec(
                QStringLiteral("INSERT INTO results (record_uuid, station_row, run_id, station, backend, "
                               "ended_at, images, steps_selected, steps_done, outcome, failure) "
                               "VALUES (?, ?, 'run', ?, 'sim', now(), '[]', 'page', 'page', ?, '')"),
                {QStringLiteral("%1-%2").arg(station).arg(++m_rows), m_rows, station,
                 i < pass ? QStringLiteral("PASS") : QStringLiteral("FAIL")});
    }

    QStringList line_row(analyse &panel) const
    {
        auto *table = panel.findChild<QTableWidget *>(QStringLiteral("statistic_tableWidget"));
        QStringList out;
        if (table->rowCount() < 2)
            return out;
        for (int c = 0; c < 4; ++c)
            out << table->item(1, c)->text();
        return out;
    }
    static QString share(analyse &panel)
    {
        auto *label = panel.findChild<QLabel *>(QStringLiteral("line_share_label"));
        return label ? label->text() : QString();
    }
    // Turns the event loop until `done` holds (up to 30 s).
    static bool wait_until(const std::function<bool()> &done)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 30000)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        return done();
    }

    QTemporaryDir m_dir;
    LineTestDb m_db;
    QWidget m_host;
    QGridLayout *m_grid = nullptr;
    int m_rows = 0;
};

TEST_F(LinePanelTest, ShowsTheLinesCountsAndTheStationsShare)
{
    put(QStringLiteral("bench-1"), 3, 1);
    put(QStringLiteral("bench-2"), 2, 2);
    analyse panel(nullptr, m_dir.filePath(QStringLiteral("APP_NAME.ini")));
    panel.set_line(QStringLiteral("line"), QStringLiteral("bench-1"));
    panel.switch_on(m_grid, 0, 0);
    // The station's own counts stay its own.
    panel.update_MPtable_result(true);
    ASSERT_TRUE(wait_until([&] { return line_row(panel).value(0) == QLatin1String("8"); }))
        << line_row(panel).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(line_row(panel), (QStringList{"8", "5", "3", "62.5%"}));
    EXPECT_EQ(share(panel), QStringLiteral("This station:\n4 of 8 (50%)"));
    EXPECT_EQ(panel.total(), 1u);
    auto *table = panel.findChild<QTableWidget *>(QStringLiteral("statistic_tableWidget"));
    EXPECT_EQ(table->item(0, 0)->text(), QLatin1String("1"));

    // A result of this station goes up through its sender; the panel reads
    // the line again when told so.
    ResultWriter writer(m_dir.filePath(QStringLiteral("mptool-results.sqlite")), QStringLiteral("line"));
    bool wentUp = false;
    QObject::connect(&writer, &ResultWriter::lineAttempted, &panel, [&](int sent, int, QString) {
        if (sent > 0) {
            wentUp = true;
            panel.refresh_line();
        }
    });
    ResultRecord r;
    r.runId = QStringLiteral("run-2");
    r.station = QStringLiteral("bench-1");
    r.backend = QStringLiteral("sim");
    r.pass = false;
    r.failure = QStringLiteral("flash write");
    writer.submit(r);
    ASSERT_TRUE(wait_until([&] { return wentUp && line_row(panel).value(0) == QLatin1String("9"); }))
        << line_row(panel).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(line_row(panel), (QStringList{"9", "5", "4", "55.56%"}));
    EXPECT_EQ(share(panel), QStringLiteral("This station:\n5 of 9 (55.56%)"));
}

TEST_F(LinePanelTest, LineThatCannotBeReachedSaysSo)
{
    // A service whose server is not there.
    const QString services = m_dir.filePath(QStringLiteral("down.service.conf"));
    {
        QFile f(services);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            QStringLiteral("[down]\nhost=%1\ndbname=line\nuser=mptool_station\n").arg(m_dir.path()).toUtf8());
    }
    const QByteArray before = qgetenv("PGSERVICEFILE");
    qputenv("PGSERVICEFILE", services.toLocal8Bit());
    analyse panel(nullptr, m_dir.filePath(QStringLiteral("APP_NAME.ini")));
    panel.set_line(QStringLiteral("down"), QStringLiteral("bench-1"));
    panel.switch_on(m_grid, 0, 0);
    const bool said =
        wait_until([&] { return line_row(panel).value(0) == QLatin1String("line unreachable"); });
    qputenv("PGSERVICEFILE", before);
    ASSERT_TRUE(said) << line_row(panel).join(QLatin1Char(' ')).toStdString();
    auto *table = panel.findChild<QTableWidget *>(QStringLiteral("statistic_tableWidget"));
    EXPECT_EQ(table->columnSpan(1, 0), 4);
    EXPECT_TRUE(table->item(1, 0)->toolTip().contains(QStringLiteral("cannot be reached")))
        << table->item(1, 0)->toolTip().toStdString();
    EXPECT_EQ(share(panel), QStringLiteral("This station:\nline unreachable"));
}

TEST_F(LinePanelTest, StationOnItsOwnKeepsOneRow)
{
    analyse panel(nullptr, m_dir.filePath(QStringLiteral("APP_NAME.ini")));
    panel.set_line(QString(), QStringLiteral("bench-1"));
    panel.switch_on(m_grid, 0, 0);
    auto *table = panel.findChild<QTableWidget *>(QStringLiteral("statistic_tableWidget"));
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(panel.height(), 53);
    EXPECT_EQ(panel.findChild<QLabel *>(QStringLiteral("line_share_label")), nullptr);
}

} // namespace
