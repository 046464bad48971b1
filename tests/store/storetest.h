// What the results store's tests share: a Qt application for the driver and
// the writer's queued signals, a record with every field set, and raw access
// to a store file with a connection of the test's own.
#pragma once

#include "store/resultrecord.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>

namespace storetest
{

inline QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "store_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

inline ResultRecord sample_record(const QString &serial = QStringLiteral("PK27000001"))
{
    ResultRecord r;
    r.runId = QStringLiteral("6f1c0f61-6a55-4a8e-9d1e-0f1d2c3b4a59");
    r.station = QStringLiteral("station-1");
    r.backend = QStringLiteral("sim");
    r.startedAt = QDateTime(QDate(2026, 12, 16), QTime(21, 0, 1, 250), Qt::UTC);
    r.endedAt = QDateTime(QDate(2026, 12, 16), QTime(21, 0, 9, 500), Qt::UTC);
    r.icUuid = QStringLiteral("11110001");
    r.trackId = QStringLiteral("065648E8");
    r.usbPort = QStringLiteral("1-1.2");
    r.label = QStringLiteral("EMU USB Bridge #0");
    r.product = QStringLiteral("K27");
    r.serial = serial;
    r.firmwareBefore = QStringLiteral("2.4.0");
    r.firmwareAfter = QStringLiteral("2.5.0");
    r.images = {ImageUse{QStringLiteral("normal"), QStringLiteral("/w/fw.bin"), QString(64, QLatin1Char('a'))},
                ImageUse{QStringLiteral("led"), QStringLiteral("/w/led/led.bin"), QString()}};
    r.stepsSelected = QStringList{QStringLiteral("firmware"), QStringLiteral("led"), QStringLiteral("page")};
    r.stepsDone = r.stepsSelected;
    r.pass = true;
    r.csvFile = QStringLiteral("/w/csv_log/PK27000001.csv");
    return r;
}

// Runs statements on a store file through a connection of the test's own
// (as an older build, or another program, would have written it).
inline void raw(const QString &path, const QStringList &statements)
{
    const QString name = QStringLiteral("storetest-raw");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        for (const QString &s : statements)
            ASSERT_TRUE(q.exec(s)) << s.toStdString() << ": " << q.lastError().text().toStdString();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// One value of a query on a store file, through the test's own connection.
inline QVariant raw_value(const QString &path, const QString &statement)
{
    const QString name = QStringLiteral("storetest-raw");
    QVariant v;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(statement) && q.next()) << statement.toStdString();
        v = q.value(0);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return v;
}

} // namespace storetest

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
