#include "store/lineserials.h"

#include "store/lineconnection.h"
#include "store/lineschema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace
{

// Whether a live session holds the session advisory lock on the row's id
// (a bigint key shows as classid = high half, objid = low half, objsubid 1).
const char *const kHeld = "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory'"
                          " AND l.objsubid = 1 AND l.granted"
                          " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())"
                          " AND ((l.classid::bigint << 32) | l.objid::bigint) = s.id)";

const char *const kCreatePool = "INSERT INTO serial_pool (product, base, created_by) VALUES (?, ?, ?)"
                                " ON CONFLICT (product) DO NOTHING";

} // namespace

LineSerials::LineSerials(LineConnection &connection) : m_connection(connection) {}

LineSerials::~LineSerials() = default;

bool LineSerials::exec(const QString &sql, const QVariantList &values, QSqlQuery **out)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        auto q = std::make_unique<QSqlQuery>(m_connection.db());
        if (!q->prepare(sql)) {
            m_failed = q->lastError().text().trimmed();
            return false;
        }
        it = m_statements.emplace(sql, std::move(q)).first;
    }
    QSqlQuery &q = *it->second;
    q.finish();
    // A null QString binds as SQL NULL; every text column here is NOT NULL
    // and an empty text is meant.
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &v = values[i];
        q.bindValue(i, v.type() == QVariant::String && v.toString().isNull() ? QVariant(QStringLiteral("")) : v);
    }
    *out = &q;
    if (q.exec())
        return true;
    m_failed = q.lastError().text().trimmed();
    return false;
}

void LineSerials::drop()
{
    m_statements.clear();
    m_connection.close();
    m_checked = false;
}

// Commits wait for the server's disk unless a transaction says otherwise: a
// server or database set to "off" is overridden for this session (a
// stronger setting, such as remote_apply for a replica, is kept).
bool LineSerials::prepare_session(QString *error)
{
    if (!check_line_schema(m_connection.db(), error))
        return false;
    QSqlQuery *q = nullptr;
    if (!exec(QStringLiteral("SELECT CASE WHEN current_setting('synchronous_commit') = 'off'"
                             " THEN set_config('synchronous_commit', ?, false) ELSE '' END"),
              {QStringLiteral("on")}, &q)) {
        *error = QStringLiteral("The line database refused the session's settings: %1").arg(m_failed);
        return false;
    }
    m_checked = true;
    return true;
}

bool LineSerials::ready(QString *error)
{
    if (m_connection.db().isOpen() && m_checked)
        return true;
    m_statements.clear();
    m_checked = false;
    if (!m_connection.open(error))
        return false;
    return prepare_session(error);
}

bool LineSerials::begin(QString *error)
{
    if (!ready(error))
        return false;
    if (m_connection.db().transaction())
        return true;
    // The server may have gone away and come back since the last statement:
    // a new session, once.
    drop();
    if (!m_connection.open(error) || !prepare_session(error))
        return false;
    if (m_connection.db().transaction())
        return true;
    *error = QStringLiteral("The line database cannot start a transaction: %1")
                 .arg(m_connection.db().lastError().text().trimmed());
    return false;
}

bool LineSerials::fail(const QString &text, QString *error)
{
    *error = text;
    // A session that cannot even roll back is gone; start afresh next time.
    if (!m_connection.db().rollback())
        drop();
    return false;
}

bool LineSerials::commit(QString *error)
{
    if (m_connection.db().commit())
        return true;
    *error = m_connection.db().lastError().text().trimmed();
    drop();
    return false;
}

bool LineSerials::createPool(const QString &product, const QString &base, const QString &station, bool *created,
                             QString *existingBase, QString *error)
{
    *created = false;
    if (!begin(error))
        return false;
    QSqlQuery *insert = nullptr, *read = nullptr;
    if (!exec(QLatin1String(kCreatePool), {product, base, station}, &insert))
        return fail(m_failed, error);
    *created = insert->numRowsAffected() == 1;
    if (!exec(QStringLiteral("SELECT base FROM serial_pool WHERE product = ?"), {product}, &read) || !read->next())
        return fail(m_failed, error);
    *existingBase = read->value(0).toString();
    read->finish();
    return commit(error);
}

bool LineSerials::reserve(const QString &product, const QString &base, const QString &station,
                          const QString &device, const Formatter &format, SerialReservation *out, QString *error)
{
    *out = SerialReservation();
    if (!begin(error))
        return false;
    const QString where = QStringLiteral("The line database refused the serial reservation: ");
    // One call takes the index (or a released serial, then already reserved
    // and held) and sets the transaction's commit not to wait for the disk:
    // the pool's row lock is held only as long as the transaction's own
    // work, so stations do not queue behind each other's disk flushes. This
    // is safe because no page gets the serial before markWritten, whose
    // commit does wait for the disk and so makes this one durable too (the
    // log is flushed in order). A server crash in between can lose the
    // reservation only while no page holds it.
    QSqlQuery *take = nullptr;
    if (!exec(QStringLiteral("SELECT taken_id, taken_idx, pool_base, taken_serial"
                             " FROM mptool_take_serial(?, ?, ?, ?)"),
              {product, base, station, device}, &take) ||
        !take->next())
        return fail(where + m_failed, error);
    if (!take->value(0).isNull()) {
        out->id = take->value(0).toLongLong();
        out->index = take->value(1).toLongLong();
        out->serial = take->value(3).toString();
        out->reissued = true;
        take->finish();
        return commit(error);
    }
    out->index = take->value(1).toLongLong();
    const QString poolBase = take->value(2).toString();
    take->finish();
    QString formatError;
    if (!format(poolBase, out->index, &out->serial, &formatError))
        return fail(QStringLiteral("The serial number %1 of product \"%2\" (from %3) cannot be made: %4")
                        .arg(out->index)
                        .arg(product, poolBase, formatError),
                    error);
    // Held by this session until the device's run ends; a station that dies
    // lets go of it with its connection, which marks the row as in doubt.
    QSqlQuery *insert = nullptr;
    if (!exec(QStringLiteral("INSERT INTO serial_number (product, idx, serial, state, station, device)"
                             " VALUES (?, ?, ?, 'reserved', ?, ?) RETURNING id, pg_advisory_lock(id)"),
              {product, out->index, out->serial, station, device}, &insert) ||
        !insert->next())
        return fail(where + m_failed, error);
    out->id = insert->value(0).toLongLong();
    insert->finish();
    if (!commit(error)) {
        *error = where + *error;
        return false;
    }
    return true;
}

bool LineSerials::markWritten(qint64 id, QString *error)
{
    // A commit that waits for the server's disk (the session's setting):
    // once it returns, the row is written and its reservation with it, and
    // only then may the page get the serial.
    if (!ready(error))
        return false;
    QSqlQuery *q = nullptr;
    if (!exec(QStringLiteral("UPDATE serial_number SET state = 'written', changed_at = now()"
                             " WHERE id = ? AND state = 'reserved'"),
              {id}, &q)) {
        *error = QStringLiteral("The line database cannot record the serial as written: %1").arg(m_failed);
        drop();
        return false;
    }
    if (q->numRowsAffected() != 1) {
        *error = QStringLiteral("The serial's reservation %1 is no longer reserved (an operator released or "
                                "voided it).")
                     .arg(id);
        return false;
    }
    return true;
}

bool LineSerials::finish(qint64 id, bool passed, const QString &reason, QString *error)
{
    // One statement in a transaction of its own, whose commit does not wait
    // for the disk: a result lost in a server crash leaves the row written
    // and in doubt, never handed out again. It moves only a row that is
    // still reserved or written, so it is safe to send again: a session that
    // went away while the device was busy (the server restarted, an
    // administrator ended it) is replaced once and the result sent on the
    // new one.
    for (int attempt = 0;; ++attempt) {
        if (!ready(error))
            return false;
        QSqlQuery *q = nullptr;
        if (exec(QStringLiteral("SELECT mptool_finish_serial(?, ?, ?)"),
                 {id, passed ? QStringLiteral("passed") : QStringLiteral("failed"), reason}, &q)) {
            q->finish();
            break;
        }
        *error = QStringLiteral("The line database cannot record the device's result for its serial: %1")
                     .arg(m_failed);
        drop();
        if (attempt > 0)
            return false;
    }
    // Let go only once the new state is committed: until then the row is
    // held, so that it never shows as in doubt on its way to passed.
    QSqlQuery *unlock = nullptr;
    exec(QStringLiteral("SELECT pg_advisory_unlock(?)"), {id}, &unlock);
    if (unlock)
        unlock->finish();
    return true;
}

bool LineSerials::decide(const QString &product, const QString &serial, const QString &newState,
                         const QString &reason, QString *error)
{
    if (!begin(error))
        return false;
    QSqlQuery *row = nullptr;
    if (!exec(QStringLiteral("SELECT id, state FROM serial_number WHERE product = ? AND serial = ? FOR UPDATE"),
              {product, serial}, &row))
        return fail(m_failed, error);
    if (!row->next())
        return fail(QStringLiteral("Product \"%1\" has no serial \"%2\" on the line.").arg(product, serial), error);
    const qint64 id = row->value(0).toLongLong();
    const QString state = row->value(1).toString();
    row->finish();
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
    QSqlQuery *free = nullptr;
    if (!exec(QStringLiteral("SELECT pg_try_advisory_xact_lock(?)"), {id}, &free) || !free->next())
        return fail(m_failed, error);
    const bool nobody = free->value(0).toBool();
    free->finish();
    if (!nobody)
        return fail(QStringLiteral("Serial \"%1\" is still held by a working station.").arg(serial), error);
    QSqlQuery *update = nullptr;
    if (!exec(QStringLiteral("UPDATE serial_number SET state = ?, reason = ?, changed_at = now() WHERE id = ?"),
              {newState, reason, id}, &update))
        return fail(m_failed, error);
    return commit(error);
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
    QSqlQuery *q = nullptr;
    if (!exec(QStringLiteral("SELECT p.product, p.base, p.next_index, p.created_by,"
                             " count(*) FILTER (WHERE s.state = 'reserved'),"
                             " count(*) FILTER (WHERE s.state = 'written'),"
                             " count(*) FILTER (WHERE s.state = 'passed'),"
                             " count(*) FILTER (WHERE s.state = 'failed'),"
                             " count(*) FILTER (WHERE s.state = 'released'),"
                             " count(*) FILTER (WHERE s.state = 'void')"
                             " FROM serial_pool p LEFT JOIN serial_number s ON s.product = p.product"
                             " GROUP BY p.product ORDER BY p.product"),
              {}, &q)) {
        *error = m_failed;
        drop();
        return false;
    }
    while (q->next()) {
        LinePool p;
        p.product = q->value(0).toString();
        p.base = q->value(1).toString();
        p.nextIndex = q->value(2).toLongLong();
        p.createdBy = q->value(3).toString();
        p.reserved = q->value(4).toInt();
        p.written = q->value(5).toInt();
        p.passed = q->value(6).toInt();
        p.failed = q->value(7).toInt();
        p.released = q->value(8).toInt();
        p.voided = q->value(9).toInt();
        out->append(p);
    }
    q->finish();
    return true;
}

bool LineSerials::select_rows(const QString &where, const QVariantList &values, QVector<LineSerialRow> *out,
                              QString *error)
{
    out->clear();
    if (!ready(error))
        return false;
    const QString sql = QStringLiteral("SELECT s.id, s.product, s.idx, s.serial, s.state, s.station, s.device,"
                                       " s.reason, s.reserved_at, s.changed_at, ") +
                        QLatin1String(kHeld) + QStringLiteral(" FROM serial_number s WHERE ") + where;
    QSqlQuery *q = nullptr;
    if (!exec(sql, values, &q)) {
        *error = m_failed;
        drop();
        return false;
    }
    while (q->next()) {
        LineSerialRow r;
        r.id = q->value(0).toLongLong();
        r.product = q->value(1).toString();
        r.index = q->value(2).toLongLong();
        r.serial = q->value(3).toString();
        r.state = q->value(4).toString();
        r.station = q->value(5).toString();
        r.device = q->value(6).toString();
        r.reason = q->value(7).toString();
        r.reservedAt = q->value(8).toDateTime();
        r.changedAt = q->value(9).toDateTime();
        r.held = q->value(10).toBool();
        out->append(r);
    }
    q->finish();
    return true;
}

bool LineSerials::openRows(QVector<LineSerialRow> *out, QString *error)
{
    return select_rows(QStringLiteral("s.state IN (?, ?) ORDER BY s.reserved_at, s.id"),
                       {QStringLiteral("reserved"), QStringLiteral("written")}, out, error);
}

bool LineSerials::rows(const QString &product, QVector<LineSerialRow> *out, QString *error)
{
    return select_rows(QStringLiteral("s.product = ? ORDER BY s.idx"), {product}, out, error);
}
