#include "store/lineschema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <vector>

namespace
{

// Each migration is a list of statements of fixed text (no values: the
// server cannot prepare a DDL statement, and none of these takes any input).
// Add a version at the end; never change one that was released.
const std::vector<std::vector<const char *>> &migrations()
{
    static const std::vector<std::vector<const char *>> steps = {
        // 1
        {
            "CREATE TABLE serial_pool ("
            " product text PRIMARY KEY,"
            " base text NOT NULL,"
            " next_index bigint NOT NULL DEFAULT 1 CHECK (next_index >= 1),"
            " created_at timestamptz NOT NULL DEFAULT now(),"
            " created_by text NOT NULL)",
            "CREATE TABLE serial_number ("
            " id bigserial PRIMARY KEY,"
            " product text NOT NULL REFERENCES serial_pool (product),"
            " idx bigint NOT NULL,"
            " serial text NOT NULL,"
            " state text NOT NULL CHECK (state IN"
            "  ('reserved', 'written', 'passed', 'failed', 'released', 'void')),"
            " station text NOT NULL,"
            " device text NOT NULL DEFAULT '',"
            " reason text NOT NULL DEFAULT '',"
            " reserved_at timestamptz NOT NULL DEFAULT now(),"
            " changed_at timestamptz NOT NULL DEFAULT now(),"
            " UNIQUE (product, idx),"
            " UNIQUE (product, serial))",
            "CREATE INDEX serial_number_state ON serial_number (product, state, idx)",
        },
        // 2
        {
            "CREATE TABLE results ("
            " record_uuid text PRIMARY KEY,"
            " station_row bigint NOT NULL,"
            " run_id text NOT NULL,"
            " station text NOT NULL,"
            " backend text NOT NULL,"
            " started_at timestamptz,"
            " ended_at timestamptz NOT NULL,"
            " ic_uuid text,"
            " track_id text,"
            " usb_port text,"
            " label text,"
            " product text,"
            " serial text,"
            " firmware_before text,"
            " firmware_after text,"
            " images text NOT NULL,"
            " steps_selected text NOT NULL,"
            " steps_done text NOT NULL,"
            " outcome text NOT NULL CHECK (outcome IN ('PASS', 'FAIL')),"
            " failure text NOT NULL,"
            " csv_file text,"
            " received_at timestamptz NOT NULL DEFAULT now())",
            "CREATE INDEX results_by_station ON results (station, station_row)",
            "CREATE INDEX results_by_serial ON results (serial)",
        },
        // 3: a serial's reservation and its end, one call each (fewer round
        // trips for every device). Run with the caller's rights.
        {
            "CREATE FUNCTION mptool_take_serial(p_product text, p_base text, p_station text, p_device text,"
            " OUT taken_id bigint, OUT taken_idx bigint, OUT pool_base text, OUT taken_serial text)"
            " LANGUAGE plpgsql AS $$\n"
            "BEGIN\n"
            // The reservation's commit does not wait for the disk (the
            // client's markWritten makes it durable before any page has it).
            "  PERFORM set_config('synchronous_commit', 'off', true);\n"
            // The pool's next index, unless released serials wait; the pool's
            // row lock makes concurrent stations take turns.
            "  UPDATE serial_pool SET next_index = next_index + 1 WHERE product = p_product\n"
            "    AND NOT EXISTS (SELECT 1 FROM serial_number WHERE product = p_product AND state = "
            "'released')\n"
            "    RETURNING next_index - 1, base INTO taken_idx, pool_base;\n"
            "  IF FOUND THEN RETURN; END IF;\n"
            // A released serial first, lowest index; one another station is
            // taking right now is skipped rather than waited for.
            "  SELECT s.id, s.idx, s.serial INTO taken_id, taken_idx, taken_serial FROM serial_number s\n"
            "    WHERE s.product = p_product AND s.state = 'released' ORDER BY s.idx LIMIT 1\n"
            "    FOR UPDATE SKIP LOCKED;\n"
            "  IF FOUND THEN\n"
            "    UPDATE serial_number SET state = 'reserved', station = p_station, device = p_device,\n"
            "      reason = '', reserved_at = now(), changed_at = now() WHERE id = taken_id;\n"
            "    PERFORM pg_advisory_lock(taken_id);\n"
            "    SELECT base INTO pool_base FROM serial_pool WHERE product = p_product;\n"
            "    RETURN;\n"
            "  END IF;\n"
            // No pool yet (made here from p_base), or only released serials
            // that others are taking: count on.
            "  INSERT INTO serial_pool (product, base, created_by) VALUES (p_product, p_base, p_station)\n"
            "    ON CONFLICT (product) DO NOTHING;\n"
            "  UPDATE serial_pool SET next_index = next_index + 1 WHERE product = p_product\n"
            "    RETURNING next_index - 1, base INTO taken_idx, pool_base;\n"
            "END\n"
            "$$",
            "CREATE FUNCTION mptool_finish_serial(p_id bigint, p_state text, p_reason text) RETURNS integer"
            " LANGUAGE plpgsql AS $$\n"
            "DECLARE n integer;\n"
            "BEGIN\n"
            // Not waiting for the disk: a result lost in a server crash
            // leaves the row written and in doubt, never handed out again.
            "  PERFORM set_config('synchronous_commit', 'off', true);\n"
            "  UPDATE serial_number SET state = p_state, reason = p_reason, changed_at = now()\n"
            "    WHERE id = p_id AND state IN ('reserved', 'written');\n"
            "  GET DIAGNOSTICS n = ROW_COUNT;\n"
            "  RETURN n;\n"
            "END\n"
            "$$",
        },
    };
    return steps;
}

QString error_of(const QSqlQuery &q)
{
    return q.lastError().text().trimmed();
}

// The version recorded in the database; 0 when it has no schema table.
bool read_version(QSqlDatabase db, int *version, QString *error)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT CASE WHEN to_regclass('mptool_schema') IS NULL THEN -1 ELSE 0 END"));
    if (!q.exec() || !q.next()) {
        *error = error_of(q);
        return false;
    }
    if (q.value(0).toInt() < 0) {
        *version = 0;
        return true;
    }
    QSqlQuery v(db);
    v.prepare(QStringLiteral("SELECT coalesce(max(version), 0) FROM mptool_schema"));
    if (!v.exec() || !v.next()) {
        *error = error_of(v);
        return false;
    }
    *version = v.value(0).toInt();
    return true;
}

} // namespace

int line_schema_version()
{
    return static_cast<int>(migrations().size());
}

bool migrate_line_schema(QSqlDatabase db, int *from, int *to, QString *error)
{
    *from = *to = 0;
    if (!db.transaction()) {
        *error = db.lastError().text().trimmed();
        return false;
    }
    const auto fail = [&](const QString &text) {
        *error = text;
        db.rollback();
        return false;
    };
    {
        // Two owners running init at once take turns.
        QSqlQuery lock(db);
        lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?, ?)"));
        lock.addBindValue(0x6d70746c); // "mptl"
        lock.addBindValue(1);
        if (!lock.exec())
            return fail(error_of(lock));
        QSqlQuery table(db);
        if (!table.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS mptool_schema ("
                                       " version integer PRIMARY KEY,"
                                       " applied_at timestamptz NOT NULL DEFAULT now())")))
            return fail(error_of(table));
    }
    int version = 0;
    QString readError;
    if (!read_version(db, &version, &readError))
        return fail(readError);
    *from = version;
    const int target = line_schema_version();
    if (version > target)
        return fail(QStringLiteral("The line database has schema version %1, newer than this program's %2: "
                                   "update the program.")
                        .arg(version)
                        .arg(target));
    for (int v = version + 1; v <= target; ++v) {
        for (const char *statement : migrations()[static_cast<std::size_t>(v - 1)]) {
            QSqlQuery q(db);
            if (!q.exec(QString::fromLatin1(statement)))
                return fail(QStringLiteral("Migration to version %1 failed: %2").arg(v).arg(error_of(q)));
        }
        QSqlQuery record(db);
        record.prepare(QStringLiteral("INSERT INTO mptool_schema (version) VALUES (?)"));
        record.addBindValue(v);
        if (!record.exec())
            return fail(error_of(record));
    }
    if (!db.commit())
        return fail(db.lastError().text().trimmed());
    *to = target;
    return true;
}

bool check_line_schema(QSqlDatabase db, QString *error)
{
    int version = 0;
    QString readError;
    if (!read_version(db, &version, &readError)) {
        *error = QStringLiteral("The line database's schema cannot be read: %1").arg(readError);
        return false;
    }
    const int target = line_schema_version();
    if (version == target)
        return true;
    if (version == 0)
        *error = QStringLiteral("The line database has no schema yet: the line's owner runs "
                                "\"mptool-cli line init\" first.");
    else if (version < target)
        *error = QStringLiteral("The line database has schema version %1 and this program needs %2: the "
                                "line's owner runs \"mptool-cli line init\" to migrate it.")
                     .arg(version)
                     .arg(target);
    else
        *error = QStringLiteral("The line database has schema version %1, newer than this program's %2: "
                                "update the program.")
                     .arg(version)
                     .arg(target);
    return false;
}
