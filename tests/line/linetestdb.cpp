/*
 * Builds a PostgreSQL database for a test and gives the test ways to look into it. create() must
 * come first: it sets the database name that the service file, the connection names and the
 * process queries use, and points libpq at its files through the environment. The superuser drops
 * and creates the database, then the owner's connection from admin() installs the schema and
 * grants. Later queries share that one named connection, which admin() reopens whenever it finds
 * it closed. Query failures in the helpers are also reported as GoogleTest failures, while
 * create() only returns its reason.
 */
#include "tests/line/linetestdb.h"

#include "store/lineschema.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>

#include <gtest/gtest.h>

namespace
{

bool write_service_file(const QString &path, const QString &cluster, const QString &db)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The stream is declared after the file, so it is destroyed first and flushes its buffer while
    // the file is still open.
    QTextStream s(&f);
    s << "[line]\nhost=" << cluster << "\ndbname=" << db << "\nuser=mptool_station\n\n"
      << "[line_admin]\nhost=" << cluster << "\ndbname=" << db << "\nuser=line_admin\n\n"
      << "[superuser]\nhost=" << cluster << "\ndbname=postgres\nuser=postgres\n";
    return true;
}

bool run_on(QSqlDatabase db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        *error = sql.left(80) + QStringLiteral(": ") + q.lastError().text();
        return false;
    }
    return true;
}

} // namespace

QString LineTestDb::clusterDir()
{
    return qEnvironmentVariable("MPTOOL_TEST_PG");
}

bool LineTestDb::create(const QString &name, QString *error)
{
    const QString cluster = clusterDir();
    if (cluster.isEmpty() || !QFile::exists(cluster + QStringLiteral("/pgpass"))) {
        *error = QStringLiteral("no PostgreSQL cluster for the line tests (MPTOOL_TEST_PG): run them through "
                                "ctest (fixture line_db) or tools/run-tests.sh");
        return false;
    }
    // PostgreSQL folds unquoted names to lower case, as in the CREATE DATABASE below, but dbname
    // in a service file and datname in a query match exactly. A name such as T_Workers must
    // therefore be t_workers everywhere.
    m_name = name.toLower();
    const QString serviceFile = QStringLiteral("%1/%2.service.conf").arg(cluster, m_name);
    if (!write_service_file(serviceFile, cluster, m_name)) {
        *error = QStringLiteral("cannot write ") + serviceFile;
        return false;
    }
    // libpq reads both variables when it connects, so they must be set before the first open()
    // below.
    qputenv("PGSERVICEFILE", serviceFile.toLocal8Bit());
    qputenv("PGPASSFILE", (cluster + QStringLiteral("/pgpass")).toLocal8Bit());
    {
        QSqlDatabase super = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("test-super"));
        super.setConnectOptions(QStringLiteral("service=superuser"));
        // The chain stops at the first failure, so *error keeps the reason of the step that
        // failed. DROP and CREATE go out as separate statements because neither may run inside a
        // transaction block.
        bool ok = super.open();
        if (!ok)
            *error = super.lastError().text();
        // The name is the test's own, made of letters, digits and '_'.
        ok = ok && run_on(super, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_name), error) &&
             run_on(super, QStringLiteral("CREATE DATABASE %1 OWNER line_admin").arg(m_name), error);
        super.close();
        // The handle has to let go of the connection before removeDatabase(), or Qt warns that it
        // is still in use.
        super = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("test-super"));
        if (!ok)
            return false;
    }
    QSqlDatabase db = admin();
    if (!db.isOpen()) {
        *error = db.lastError().text();
        return false;
    }
    int from = 0, to = 0;
    if (!migrate_line_schema(db, &from, &to, error))
        return false;
    QFile grants(QString::fromUtf8(testpaths::source()) + QStringLiteral("/store/sql/grants.sql"));
    if (!grants.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read grants.sql");
        return false;
    }
    // Whole comment lines go before the split, so a ';' inside one cannot cut a statement in two.
    // The split knows nothing of quoting: grants.sql has to keep ';' out of strings, function
    // bodies and comments that follow code.
    QString text;
    for (const QString &line : QString::fromUtf8(grants.readAll()).split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QLatin1String("--")))
            text += line + QLatin1Char('\n');
    for (const QString &statement : text.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!statement.trimmed().isEmpty() && !run_on(db, statement, error))
            return false;
    return true;
}

// Only the connection is cleaned up; the database and its service file stay until a create() with
// the same name replaces them.
LineTestDb::~LineTestDb()
{
    if (!m_adminConnection.isEmpty()) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_adminConnection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_adminConnection);
    }
}

QSqlDatabase LineTestDb::admin()
{
    if (m_adminConnection.isEmpty()) {
        m_adminConnection = QStringLiteral("test-admin-") + m_name;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_adminConnection);
        db.setConnectOptions(QStringLiteral("service=line_admin"));
    }
    // A failed open still returns the handle, closed, so that the caller can read lastError() from
    // it, as create() does.
    QSqlDatabase db = QSqlDatabase::database(m_adminConnection, false);
    if (!db.isOpen())
        db.open();
    return db;
}

void LineTestDb::reconnect()
{
    if (!m_adminConnection.isEmpty())
        QSqlDatabase::database(m_adminConnection, false).close();
}

bool LineTestDb::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(admin());
    // Without values the text is sent directly, which lets DDL through: PostgreSQL cannot PREPARE
    // such statements.
    bool ok = values.isEmpty() ? q.exec(sql) : q.prepare(sql);
    if (ok && !values.isEmpty()) {
        for (const QVariant &v : values)
            q.addBindValue(v);
        ok = q.exec();
    }
    EXPECT_TRUE(ok) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    return ok;
}

QVariant LineTestDb::value(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(admin());
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    // A query that yields no row counts as a failure too, whereas an SQL NULL in the first column
    // is a success and comes back as a null QVariant.
    const bool ok = q.exec() && q.next();
    EXPECT_TRUE(ok) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    return ok ? q.value(0) : QVariant();
}

std::vector<int> LineTestDb::stationBackends()
{
    std::vector<int> pids;
    QSqlQuery q(admin());
    q.prepare(
        QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = ? AND usename = 'mptool_station'"
                       " ORDER BY pid"));
    q.addBindValue(m_name);
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    while (q.next())
        pids.push_back(q.value(0).toInt());
    return pids;
}

// The superuser's session is not matched by the usename filter, so it does not end itself. Each
// call waits up to 5000 ms for its process to go; the per-process answers are not read, and the
// final stationBackends() decides instead. Having nothing to end gives true.
bool LineTestDb::terminateStationBackends()
{
    const QString name = QStringLiteral("test-terminate-") + m_name;
    bool ok = false;
    {
        QSqlDatabase super = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        super.setConnectOptions(QStringLiteral("service=superuser"));
        ok = super.open();
        EXPECT_TRUE(ok) << super.lastError().text().toStdString();
        if (ok) {
            QSqlQuery q(super);
            q.prepare(QStringLiteral("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity"
                                     " WHERE datname = ? AND usename = 'mptool_station'"));
            q.addBindValue(m_name);
            ok = q.exec();
            EXPECT_TRUE(ok) << q.lastError().text().toStdString();
        }
        super.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok && stationBackends().empty();
}
