#include "store/lineserials.h"

#include "store/lineconnection.h"
#include "store/lineschema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace
{

QString error_of(const QSqlQuery &q)
{
    return q.lastError().text().trimmed();
}

// A null QString binds as SQL NULL; every text column here is NOT NULL and
// an empty text is meant.
bool run(QSqlQuery &q, const QString &sql, const QVariantList &values)
{
    if (!q.prepare(sql))
        return false;
    for (const QVariant &v : values) {
        if (v.type() == QVariant::String && v.toString().isNull())
            q.addBindValue(QStringLiteral(""));
        else
            q.addBindValue(v);
    }
    return q.exec();
}

// Whether a live session holds the session advisory lock on the row's id
// (a bigint key shows as classid = high half, objid = low half, objsubid 1).
const char *const kHeld = "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory'"
                          " AND l.objsubid = 1 AND l.granted"
                          " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"
                          " AND ((l.classid::bigint << 32) | l.objid::bigint) = s.id)";

} // namespace

LineSerials::LineSerials(LineConnection &connection) : m_connection(connection) {}

bool LineSerials::ready(QString *error)
{
    if (m_connection.db().isOpen() && m_checked)
        return true;
    m_checked = false;
    if (!m_connection.open(error))
        return false;
    if (!check_line_schema(m_connection.db(), error))
        return false;
    m_checked = true;
    return true;
}

bool LineSerials::begin(QString *error)
{
    if (!ready(error))
        return false;
    QSqlDatabase db = m_connection.db();
    if (db.transaction())
        return true;
    // The server may have gone away and come back since the last statement:
    // a new session, once.
    m_checked = false;
    if (!m_connection.reopen(error))
        return false;
    if (!check_line_schema(m_connection.db(), error))
        return false;
    m_checked = true;
    db = m_connection.db();
    if (db.transaction())
        return true;
    *error = QStringLiteral("The line database cannot start a transaction: %1")
                 .arg(db.lastError().text().trimmed());
    return false;
}

bool LineSerials::fail(const QString &text, QString *error)
{
    *error = text;
    QSqlDatabase db = m_connection.db();
    if (!db.rollback()) {
        // A session that cannot even roll back is gone; start afresh next time.
        m_connection.close();
        m_checked = false;
    }
    return false;
}

bool LineSerials::createPool(const QString &product, const QString &base, const QString &station, bool *created,
                             QString *existingBase, QString *error)
{
    *created = false;
    if (!begin(error))
        return false;
    QSqlDatabase db = m_connection.db();
    QSqlQuery insert(db);
    if (!run(insert,
             QStringLiteral("INSERT INTO serial_pool (product, base, created_by) VALUES (?, ?, ?)"
                            " ON CONFLICT (product) DO NOTHING"),
             {product, base, station}))
        return fail(error_of(insert), error);
    *created = insert.numRowsAffected() == 1;
    QSqlQuery read(db);
    if (!run(read, QStringLiteral("SELECT base FROM serial_pool WHERE product = ?"), {product}) || !read.next())
        return fail(error_of(read), error);
    *existingBase = read.value(0).toString();
    if (!db.commit())
        return fail(db.lastError().text().trimmed(), error);
    return true;
}

bool LineSerials::reserve(const QString &product, const QString &base, const QString &station,
                          const QString &device, const Formatter &format, SerialReservation *out, QString *error)
{
    *out = SerialReservation();
    if (!begin(error))
        return false;
    QSqlDatabase db = m_connection.db();
    const QString where = QStringLiteral("The line database refused the serial reservation: ");

    // A released serial first, lowest index; one another station is taking
    // right now is skipped rather than waited for.
    QSqlQuery released(db);
    if (!run(released,
             QStringLiteral("SELECT id, idx, serial FROM serial_number WHERE product = ? AND state = 'released'"
                            " ORDER BY idx LIMIT 1 FOR UPDATE SKIP LOCKED"),
             {product}))
        return fail(where + error_of(released), error);
    if (released.next()) {
        out->id = released.value(0).toLongLong();
        out->index = released.value(1).toLongLong();
        out->serial = released.value(2).toString();
        out->reissued = true;
        QSqlQuery take(db);
        if (!run(take,
                 QStringLiteral("UPDATE serial_number SET state = 'reserved', station = ?, device = ?,"
                                " reason = '', reserved_at = now(), changed_at = now() WHERE id = ?"),
                 {station, device, out->id}))
            return fail(where + error_of(take), error);
    } else {
        // The row lock of the pool's row serialises concurrent callers.
        QSqlQuery next(db);
        if (!run(next,
                 QStringLiteral("UPDATE serial_pool SET next_index = next_index + 1 WHERE product = ?"
                                " RETURNING next_index - 1, base"),
                 {product}))
            return fail(where + error_of(next), error);
        if (!next.next()) {
            QSqlQuery create(db);
            if (!run(create,
                     QStringLiteral("INSERT INTO serial_pool (product, base, created_by) VALUES (?, ?, ?)"
                                    " ON CONFLICT (product) DO NOTHING"),
                     {product, base, station}))
                return fail(where + error_of(create), error);
            if (!run(next,
                     QStringLiteral("UPDATE serial_pool SET next_index = next_index + 1 WHERE product = ?"
                                    " RETURNING next_index - 1, base"),
                     {product}) ||
                !next.next())
                return fail(where + error_of(next), error);
        }
        out->index = next.value(0).toLongLong();
        const QString poolBase = next.value(1).toString();
        QString formatError;
        if (!format(poolBase, out->index, &out->serial, &formatError))
            return fail(QStringLiteral("The serial number %1 of product \"%2\" (from %3) cannot be made: %4")
                            .arg(out->index)
                            .arg(product, poolBase, formatError),
                        error);
        QSqlQuery insert(db);
        if (!run(insert,
                 QStringLiteral("INSERT INTO serial_number (product, idx, serial, state, station, device)"
                                " VALUES (?, ?, ?, 'reserved', ?, ?) RETURNING id"),
                 {product, out->index, out->serial, station, device}) ||
            !insert.next())
            return fail(where + error_of(insert), error);
        out->id = insert.value(0).toLongLong();
    }
    // Held by this session until the device's run ends; a station that dies
    // lets go of it with its connection, which marks the row as in doubt.
    QSqlQuery lock(db);
    if (!run(lock, QStringLiteral("SELECT pg_advisory_lock(?)"), {out->id}))
        return fail(where + error_of(lock), error);
    if (!db.commit()) {
        const QString text = where + db.lastError().text().trimmed();
        m_connection.close();
        m_checked = false;
        *error = text;
        return false;
    }
    return true;
}

bool LineSerials::markWritten(qint64 id, QString *error)
{
    if (!ready(error))
        return false;
    QSqlQuery q(m_connection.db());
    if (!run(q,
             QStringLiteral("UPDATE serial_number SET state = 'written', changed_at = now()"
                            " WHERE id = ? AND state = 'reserved'"),
             {id})) {
        *error = QStringLiteral("The line database cannot record the serial as written: %1").arg(error_of(q));
        m_checked = false;
        m_connection.close();
        return false;
    }
    if (q.numRowsAffected() != 1) {
        *error = QStringLiteral("The serial's reservation %1 is no longer reserved (an operator released or "
                                "voided it).")
                     .arg(id);
        return false;
    }
    return true;
}

bool LineSerials::finish(qint64 id, bool passed, const QString &reason, QString *error)
{
    if (!ready(error))
        return false;
    QSqlQuery q(m_connection.db());
    if (!run(q,
             QStringLiteral("UPDATE serial_number SET state = ?, reason = ?, changed_at = now()"
                            " WHERE id = ? AND state IN ('reserved', 'written')"),
             {passed ? QStringLiteral("passed") : QStringLiteral("failed"), reason, id})) {
        *error = QStringLiteral("The line database cannot record the device's result for its serial: %1")
                     .arg(error_of(q));
        m_checked = false;
        m_connection.close();
        return false;
    }
    QSqlQuery unlock(m_connection.db());
    run(unlock, QStringLiteral("SELECT pg_advisory_unlock(?)"), {id});
    return true;
}

bool LineSerials::decide(const QString &product, const QString &serial, const QString &newState,
                         const QString &reason, QString *error)
{
    if (!begin(error))
        return false;
    QSqlDatabase db = m_connection.db();
    QSqlQuery row(db);
    if (!run(row, QStringLiteral("SELECT id, state FROM serial_number WHERE product = ? AND serial = ? FOR UPDATE"),
             {product, serial}))
        return fail(error_of(row), error);
    if (!row.next())
        return fail(QStringLiteral("Product \"%1\" has no serial \"%2\" on the line.").arg(product, serial), error);
    const qint64 id = row.value(0).toLongLong();
    const QString state = row.value(1).toString();
    const bool allowed = newState == QLatin1String("released") ? state == QLatin1String("reserved")
                                                               : (state == QLatin1String("reserved") ||
                                                                  state == QLatin1String("written"));
    if (!allowed)
        return fail(newState == QLatin1String("released") && state == QLatin1String("written")
                        ? QStringLiteral("Serial \"%1\" is written: a page may hold it, so it cannot go back to "
                                         "the pool; void it instead.")
                              .arg(serial)
                        : QStringLiteral("Serial \"%1\" is %2, not in doubt.").arg(serial, state),
                    error);
    // The lock of a station still working on it: taken only if nobody holds it.
    QSqlQuery free(db);
    if (!run(free, QStringLiteral("SELECT pg_try_advisory_xact_lock(?)"), {id}) || !free.next())
        return fail(error_of(free), error);
    if (!free.value(0).toBool())
        return fail(QStringLiteral("Serial \"%1\" is still held by a working station.").arg(serial), error);
    QSqlQuery update(db);
    if (!run(update, QStringLiteral("UPDATE serial_number SET state = ?, reason = ?, changed_at = now() WHERE id = ?"),
             {newState, reason, id}))
        return fail(error_of(update), error);
    if (!db.commit())
        return fail(db.lastError().text().trimmed(), error);
    return true;
}

bool LineSerials::release(const QString &product, const QString &serial, QString *error)
{
    return decide(product, serial, QStringLiteral("released"), QString(), error);
}

bool LineSerials::voidSerial(const QString &product, const QString &serial, const QString &reason, QString *error)
{
    return decide(product, serial, QStringLiteral("void"), reason, error);
}

bool LineSerials::pools(QVector<LinePool> *out, QString *error)
{
    out->clear();
    if (!ready(error))
        return false;
    QSqlQuery q(m_connection.db());
    if (!run(q,
             QStringLiteral("SELECT p.product, p.base, p.next_index, p.created_by,"
                            " count(*) FILTER (WHERE s.state = 'reserved'),"
                            " count(*) FILTER (WHERE s.state = 'written'),"
                            " count(*) FILTER (WHERE s.state = 'passed'),"
                            " count(*) FILTER (WHERE s.state = 'failed'),"
                            " count(*) FILTER (WHERE s.state = 'released'),"
                            " count(*) FILTER (WHERE s.state = 'void')"
                            " FROM serial_pool p LEFT JOIN serial_number s ON s.product = p.product"
                            " GROUP BY p.product ORDER BY p.product"),
             {})) {
        *error = error_of(q);
        m_checked = false;
        return false;
    }
    while (q.next()) {
        LinePool p;
        p.product = q.value(0).toString();
        p.base = q.value(1).toString();
        p.nextIndex = q.value(2).toLongLong();
        p.createdBy = q.value(3).toString();
        p.reserved = q.value(4).toInt();
        p.written = q.value(5).toInt();
        p.passed = q.value(6).toInt();
        p.failed = q.value(7).toInt();
        p.released = q.value(8).toInt();
        p.voided = q.value(9).toInt();
        out->append(p);
    }
    return true;
}

bool LineSerials::select_rows(const QString &where, const QVariantList &values, QVector<LineSerialRow> *out,
                              QString *error)
{
    out->clear();
    if (!ready(error))
        return false;
    QSqlQuery q(m_connection.db());
    const QString sql = QStringLiteral("SELECT s.id, s.product, s.idx, s.serial, s.state, s.station, s.device,"
                                       " s.reason, s.reserved_at, s.changed_at, ") +
                        QLatin1String(kHeld) + QStringLiteral(" FROM serial_number s WHERE ") + where;
    if (!run(q, sql, values)) {
        *error = error_of(q);
        m_checked = false;
        return false;
    }
    while (q.next()) {
        LineSerialRow r;
        r.id = q.value(0).toLongLong();
        r.product = q.value(1).toString();
        r.index = q.value(2).toLongLong();
        r.serial = q.value(3).toString();
        r.state = q.value(4).toString();
        r.station = q.value(5).toString();
        r.device = q.value(6).toString();
        r.reason = q.value(7).toString();
        r.reservedAt = q.value(8).toDateTime();
        r.changedAt = q.value(9).toDateTime();
        r.held = q.value(10).toBool();
        out->append(r);
    }
    return true;
}

bool LineSerials::openRows(QVector<LineSerialRow> *out, QString *error)
{
    return select_rows(QStringLiteral("s.state IN ('reserved', 'written') ORDER BY s.reserved_at, s.id"), {}, out,
                       error);
}

bool LineSerials::rows(const QString &product, QVector<LineSerialRow> *out, QString *error)
{
    return select_rows(QStringLiteral("s.product = ? ORDER BY s.idx"), {product}, out, error);
}
