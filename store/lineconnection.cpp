/*
 * Owns one named PostgreSQL connection in Qt's global connection table. The object keeps only the
 * name and fetches a handle by it for each operation, so the registration lasts exactly as long as
 * the object.
 */
#include "store/lineconnection.h"

#include <QSqlError>

#include <atomic>

namespace
{

std::atomic<unsigned> g_connections{0};

} // namespace

// The counter makes each name unique; adding a second connection under the same name would replace
// the first.
LineConnection::LineConnection(const QString &service)
    : m_service(service), m_name(QStringLiteral("mptool-line-%1").arg(++g_connections))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
    // The service file says where and as whom; nothing else is set here, so
    // that an administrator's TLS and timeout settings apply unchanged.
    db.setConnectOptions(QStringLiteral("service=") + m_service);
}

LineConnection::~LineConnection()
{
    {
        // The false argument stops the look-up from opening the connection. The inner scope ends
        // this handle before removeDatabase, which requires that no handle is still in use.
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

// Does nothing when already open. The error text is written only on failure, and its pointer must
// not be null.
bool LineConnection::open(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (db.isOpen())
        return true;
    if (!db.isValid()) {
        *error = QStringLiteral("The line database cannot be reached: Qt's PostgreSQL driver (QPSQL) "
                                "is not installed.");
        return false;
    }
    if (!db.open()) {
        *error = QStringLiteral("The line database (service \"%1\") cannot be reached: %2")
                     .arg(m_service, db.lastError().text().trimmed());
        return false;
    }
    return true;
}

bool LineConnection::reopen(QString *error)
{
    close();
    return open(error);
}

void LineConnection::close()
{
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (db.isOpen())
        db.close();
}

// Returns the handle without opening it. Callers must let go of their copies, and of queries made
// on them, before this object is destroyed.
QSqlDatabase LineConnection::db() const
{
    return QSqlDatabase::database(m_name, false);
}
