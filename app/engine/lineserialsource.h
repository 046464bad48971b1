// Serials from the line's database (LineSerials), for one update worker. The
// work runs on a LineSession: the controller's session for the worker's slot,
// which outlives the worker, or (when none is given) one of the source's own.
#pragma once

#include "app/engine/serialsource.h"
#include "store/linesettings.h"

#include <QString>

#include <memory>

class LineSession;

class LineSerialSource : public SerialSource
{
public:
    // `session` (not owned) for the line named by `line`; null: the source
    // makes its own.
    explicit LineSerialSource(const LineSettings &line, LineSession *session = nullptr);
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
    LineSession &session();

    LineSettings m_line;
    LineSession *m_shared = nullptr;
    std::unique_ptr<LineSession> m_own;
    qint64 m_reservation = 0; // the current device's, 0 when none
};
