/*
 * Takes serials for devices from the line's database and reports back what became of them. For
 * each device next() reserves a serial, written() marks it before the page is written, and
 * finished() stores the result; m_reservation links the three calls and is 0 between devices. The
 * database work is passed as a callback to the session, and a false return from its call() is
 * treated as a session that has ended.
 */
#include "app/engine/lineserialsource.h"

#include "bridge/config/serialnumber.h"
#include "bridge/page/pg_p.h"
#include "common/log.h"
#include "store/lineserials.h"
#include "store/linesession.h"

#include <exception>

LineSerialSource::LineSerialSource(const LineSettings &line, LineSession *session)
    : m_line(line), m_shared(session)
{
}

LineSerialSource::~LineSerialSource()
{
    // A device still open here did not finish (the worker was torn down):
    // its row stays as it is and shows as in doubt once the connection that
    // holds its lock goes, here and now even when the session stays.
    if (m_reservation != 0 && m_shared)
        m_shared->close();
    m_own.reset();
}

LineSession &LineSerialSource::session()
{
    if (m_shared)
        return *m_shared;
    // Made at the first use and then kept, because the reservation's lock belongs to this
    // session's connection and the later calls for the device must run on the same one.
    if (!m_own)
        m_own = std::make_unique<LineSession>(m_line.service);
    return *m_own;
}

// Applies the increment in one step instead of counting up from the base. On failure *serial stays
// as it was and *error names the field that overflowed.
bool LineSerialSource::format_serial(const QString &base, qint64 index, QString *serial, QString *error)
{
    std::string out, bad;
    if (advance_serial_text(base.toStdString(), index, &out, &bad) != SerialStep::Ok) {
        *error = QStringLiteral("the field \"%1\" does not fit 64 bits").arg(QString::fromStdString(bad));
        return false;
    }
    *serial = QString::fromStdString(out);
    return true;
}

namespace
{

// Reads one parameter's text from the configuration file. An exception on the way ends here as an
// error text, so callers only have to check the result.
bool file_text(const QString &cfgFile, unsigned id, QString *text, QString *error)
{
    try {
        PG_p pg;
        // May be null for an unknown ID. That is tested only after the file has been read, and the
        // message then shows the number instead of the name.
        const PGKey *key = pg.find_key(static_cast<int>(id));
        std::string value;
        if (!pg.Read_CfgFile(cfgFile.toStdString())) {
            *error = QStringLiteral("the configuration file %1 cannot be read").arg(cfgFile);
            return false;
        }
        if (!key || !pg.Extract_KeyValue(key->name, value)) {
            *error = QStringLiteral("the configuration file %1 has no \"%2\"")
                         .arg(cfgFile, key ? QString::fromStdString(key->name) : QString::number(id));
            return false;
        }
        *text = QString::fromStdString(value);
        return true;
    } catch (const std::exception &e) {
        *error = QString::fromLocal8Bit(e.what());
        return false;
    }
}

} // namespace

bool LineSerialSource::file_serial(const QString &cfgFile, QString *serial, QString *error)
{
    return file_text(cfgFile, kPgIdSerial, serial, error);
}

bool LineSerialSource::file_product(const QString &cfgFile, QString *product, QString *error)
{
    return file_text(cfgFile, kPgIdProduct, product, error);
}

bool LineSerialSource::begin(const QString &, QString *)
{
    // Nothing to hold: the database keeps stations apart.
    return true;
}

int LineSerialSource::next(dHandle &, const QString &cfgFile, const QString &device, QString *serial,
                           QString *note)
{
    // Cleared first, so that after a failure the caller does not hold the previous device's
    // serial.
    serial->clear();
    if (m_reservation != 0) {
        // A second page step on one device (not done by the sequence): the
        // first serial is kept as it is.
        *note = QStringLiteral("The device already holds a serial from the line.");
        return -1;
    }
    // The pool is named by the file's whole product text (the page may carry
    // only its first characters).
    QString product, base, error;
    // The second read is skipped when the first fails, so the error belongs to the read that went
    // wrong.
    if (!file_product(cfgFile, &product, &error) || !file_serial(cfgFile, &base, &error)) {
        *note = QStringLiteral("The line's serial pool cannot be named: %1.").arg(error);
        return -1;
    }
    if (product.isEmpty()) {
        *note = QStringLiteral("The configuration file names no product (\"PRODUCT\"): the line keeps its "
                               "serials per product.");
        return -1;
    }
    SerialReservation r;
    bool reserved = false;
    // There are two ways to fail: the session has ended, or reserve() refuses and sets the error
    // itself. In both cases reserved stays false. The callback uses locals by reference, so it
    // must have finished when call() returns.
    if (!session().call([&](LineSerials &s) {
            reserved = s.reserve(product, base, m_line.station, device, &LineSerialSource::format_serial, &r,
                                 &error);
        }))
        error = QStringLiteral("The line's session has ended.");
    if (!reserved) {
        *note = error + QStringLiteral(" No serial is written without the line database.");
        return -1;
    }
    // Set only once the reservation exists, because a non-zero value tells written(), finished()
    // and the destructor that there is an open row to deal with.
    m_reservation = r.id;
    *serial = r.serial;
    MP_LOG(LogLevel::Debug, "LineSerialSource::next", "%s: serial %s (product %s, index %lld%s) reserved on %s.",
           device.toLocal8Bit().constData(), r.serial.toLocal8Bit().constData(), product.toLocal8Bit().constData(),
           static_cast<long long>(r.index), r.reissued ? ", released before" : "",
           m_line.service.toLocal8Bit().constData());
    return 0;
}

// Without a reservation there is nothing to mark and the page step may go on. A false return means
// that the page must not be written, since the database would not know that the serial may be on a
// device.
bool LineSerialSource::written(QString *note)
{
    if (m_reservation == 0)
        return true;
    QString error;
    bool marked = false;
    if (!session().call([&](LineSerials &s) { marked = s.markWritten(m_reservation, &error); }))
        error = QStringLiteral("The line's session has ended.");
    if (!marked) {
        *note = error + QStringLiteral(" The page is not written.");
        return false;
    }
    return true;
}

void LineSerialSource::finished(bool pass, const QString &reason)
{
    if (m_reservation == 0)
        return;
    QString error;
    bool done = false;
    // The callback hands over the device's result and the reason; finish() reports through done
    // whether the database took them.
    if (!session().call([&](LineSerials &s) { done = s.finish(m_reservation, pass, reason, &error); }))
        error = QStringLiteral("The line's session has ended.");
    if (!done)
        MP_LOG(LogLevel::Critical, "LineSerialSource::finished",
               "The result of serial reservation %lld is not on the line: %s It stays in doubt until an operator "
               "decides (mptool-cli line status).",
               static_cast<long long>(m_reservation), error.toLocal8Bit().constData());
    // Cleared even when the result could not be stored; otherwise next() would refuse the
    // following device because one is still open.
    m_reservation = 0;
}
