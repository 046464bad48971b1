// A database of its own for each test, on the throwaway cluster the test
// command starts (tools/pgcluster.sh, ctest fixture "line_db"): made with
// this build's schema and the stations' grants (store/sql/grants.sql), and a
// service file whose "line" service is the station role on it and
// "line_admin" its owner. PGSERVICEFILE and PGPASSFILE of this process (and
// so of the programs it starts) point at them.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <ostream>
#include <vector>

// Texts in failure messages as text.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

class LineTestDb
{
public:
    // The cluster's folder (MPTOOL_TEST_PG); empty when the test runs
    // without the cluster, which fails the test.
    static QString clusterDir();

    // Makes the database `name` afresh. False with the reason in *error.
    bool create(const QString &name, QString *error);
    ~LineTestDb();

    QString name() const { return m_name; }
    // A connection as the line's owner, for what a test looks at or
    // arranges (made on first use, in this thread).
    QSqlDatabase admin();
    // Drops the owner's connection (after the server was stopped); the next
    // use opens a new one.
    void reconnect();
    // Runs one statement as the owner; false (with a test failure) when it fails.
    bool exec(const QString &sql, const QVariantList &values = {});
    // The first column of the first row of a query as the owner.
    QVariant value(const QString &sql, const QVariantList &values = {});

    // The server processes of the stations' role on this database, in
    // order: one per open connection of a station.
    std::vector<int> stationBackends();
    // Ends them as an administrator would (pg_terminate_backend, as the
    // cluster's superuser); true once none is left.
    bool terminateStationBackends();

private:
    QString m_name;
    QString m_adminConnection;
};
