// Serial numbers from the line's database: one pool per product, each serial
// handed out once.
//
// A pool starts from a serial text (the configuration file's) and hands out
// the texts its rule gives for the index 1, 2, 3 ... (the caller's Formatter;
// the rule lives with the configuration parser). Each serial moves
//
//   reserved  taken for one device; not on any page yet
//   written   handed to the device's page write (the page holds it, or may)
//   passed / failed   the device's run ended
//
// and an operator moves a reservation whose station went away (in doubt) to
//   released  back to the pool: the next reservation of the product takes it
//   void      never handed out again
//
// A reservation's connection holds a session advisory lock on the row's id
// until the device's run ends; a reserved or written row without that lock
// belongs to a station that is gone: it is in doubt, and stays as it is
// until an operator decides.
//
// Every statement is prepared with bound values, once per connection. Not
// thread-safe: one object per connection, in the connection's thread, and
// destroyed before the connection.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantList>
#include <QVector>

#include <functional>
#include <map>
#include <memory>

class LineConnection;
class QSqlQuery;

struct SerialReservation {
    qint64 id = 0;
    qint64 index = 0;
    QString serial;
    bool reissued = false; // a released serial handed out again
};

struct LineSerialRow {
    qint64 id = 0;
    QString product;
    qint64 index = 0;
    QString serial;
    QString state;
    QString station;
    QString device;
    QString reason;
    QDateTime reservedAt;
    QDateTime changedAt;
    bool held = false; // a live connection still works on it
    bool inDoubt() const { return !held && (state == QLatin1String("reserved") || state == QLatin1String("written")); }
};

struct LinePool {
    QString product;
    QString base;
    qint64 nextIndex = 1;
    QString createdBy;
    // Rows per state.
    int reserved = 0, written = 0, passed = 0, failed = 0, released = 0, voided = 0;
};

class LineSerials
{
public:
    // The text of the serial `index` of a pool starting at `base`; false with
    // the reason in *error when the rule cannot give one.
    using Formatter = std::function<bool(const QString &base, qint64 index, QString *serial, QString *error)>;

    explicit LineSerials(LineConnection &connection);
    ~LineSerials();
    LineSerials(const LineSerials &) = delete;
    LineSerials &operator=(const LineSerials &) = delete;

    // Opens the connection if needed and checks the schema version once per
    // opening. After a failure the next call opens the connection again.
    bool ready(QString *error);

    // Creates the product's pool from `base` unless it exists. *created says
    // which; *existingBase the pool's start either way.
    bool createPool(const QString &product, const QString &base, const QString &station, bool *created,
                    QString *existingBase, QString *error);

    // Reserves the next serial of the product for `device` on `station`: a
    // released one first (lowest index), else the pool's next index. The pool
    // is created from `base` when the product has none. One transaction;
    // nothing is reserved on failure.
    bool reserve(const QString &product, const QString &base, const QString &station, const QString &device,
                 const Formatter &format, SerialReservation *out, QString *error);
    // reserved -> written: call before the page is written with the serial.
    bool markWritten(qint64 id, QString *error);
    // reserved / written -> passed or failed; lets go of the row's lock.
    bool finish(qint64 id, bool passed, const QString &reason, QString *error);

    // Operator decisions on a row in doubt (no live station holds it).
    // Release: only a reserved one (never on a page). Void: reserved or
    // written.
    bool release(const QString &product, const QString &serial, QString *error);
    bool voidSerial(const QString &product, const QString &serial, const QString &reason, QString *error);

    bool pools(QVector<LinePool> *out, QString *error);
    // Rows reserved or written, oldest first, with whether a station holds them.
    bool openRows(QVector<LineSerialRow> *out, QString *error);
    // Every row of a product by index (for tests and the status command).
    bool rows(const QString &product, QVector<LineSerialRow> *out, QString *error);

private:
    // Runs a statement of this connection, prepared on its first use and
    // kept while the connection lasts; the values are bound in order. On
    // failure m_failed holds the server's text.
    bool exec(const QString &sql, const QVariantList &values, QSqlQuery **out);
    // Forgets the prepared statements and closes the connection.
    void drop();
    bool prepare_session(QString *error);
    bool begin(QString *error);
    bool commit(QString *error);
    bool fail(const QString &text, QString *error);
    bool decide(const QString &product, const QString &serial, const QString &newState, const QString &reason,
                QString *error);
    bool select_rows(const QString &where, const QVariantList &values, QVector<LineSerialRow> *out,
                     QString *error);

    LineConnection &m_connection;
    bool m_checked = false;
    QString m_failed;
    std::map<QString, std::unique_ptr<QSqlQuery>> m_statements;
};
