// Serials from the line's database (LineSerials), for one update worker.
#pragma once

#include "app/engine/serialsource.h"
#include "store/linesettings.h"

#include <QString>

#include <memory>

class LineConnection;
class LineSerials;

class LineSerialSource : public SerialSource
{
public:
    explicit LineSerialSource(const LineSettings &line);
    ~LineSerialSource() override;

    bool begin(const QString &cfgFile, QString *note) override;
    int next(dHandle &dev, const QString &cfgFile, const QString &device, QString *serial,
             QString *note) override;
    bool fromLine() const override { return true; }
    bool written(QString *note) override;
    void end() override {}
    void finished(bool pass, const QString &reason) override;

    // The text of the serial `index` of a pool starting at `base`: the
    // configuration file's rule applied `index` times (advance_serial_text
    // with the increment `index`).
    static bool format_serial(const QString &base, qint64 index, QString *serial, QString *error);
    // The configuration file's serial text, as the pool starts from it.
    static bool file_serial(const QString &cfgFile, QString *serial, QString *error);
    // The configuration file's product ("PRODUCT"), which names the pool.
    static bool file_product(const QString &cfgFile, QString *product, QString *error);

private:
    LineSettings m_line;
    std::unique_ptr<LineConnection> m_connection;
    std::unique_ptr<LineSerials> m_serials;
    qint64 m_reservation = 0; // the current device's, 0 when none
};
