// Where the page step takes the serial number of a device from.
//
// - The configuration file (a station on its own): the serial in the file is
//   advanced and written back under the file's serial lock (SerialLock), and
//   the page is built from the file.
// - The line's database (the tool settings name a line service): each device
//   reserves the product's next serial; the page carries it and the file is
//   left alone. When the database cannot be reached the step refuses: a
//   station on a line never counts on its own.
//
// One source per update worker, made and destroyed in the worker's thread
// (the line's connection belongs to that thread). The page step calls begin,
// next (when the run advances serials), builds the page, then end; only then
// written (just before the page write) and the page write itself, which run
// in parallel with the other workers. What must be serial (taking the next
// serial and writing the file with it) lies between begin and end, which
// hold the source's locks; no device I/O runs there. The worker calls
// finished once per device after its run.
#pragma once

#include "store/linesettings.h"

#include <QString>

#include <memory>

class dHandle;
class LineSession;

class SerialSource
{
public:
    virtual ~SerialSource() = default;

    // Before anything is read. False with the reason in *note.
    virtual bool begin(const QString &cfgFile, QString *note) = 0;
    // The serial of this device. 0 with *serial set (empty: the page is built
    // from the file, which now holds it), else a nonzero code and the reason
    // in *note (empty when the log already says it).
    virtual int next(dHandle &dev, const QString &cfgFile, const QString &device, QString *serial,
                     QString *note) = 0;
    // True for the line's database (the step's failure text says so).
    virtual bool fromLine() const = 0;
    // The page is about to be written with the serial: false (the page must
    // not be written) with the reason in *note.
    virtual bool written(QString *note) = 0;
    // The page step ends, however it ends.
    virtual void end() = 0;
    // The device's run ended; a serial it took is passed or failed.
    virtual void finished(bool pass, const QString &reason) = 0;

    // The source the run data names: the line's when its settings name a
    // service (on `session` when given, see LineSerialSource), else the
    // configuration file.
    static std::unique_ptr<SerialSource> make(const LineSettings &line, LineSession *session = nullptr);
};

// The configuration file's serial, under its lock: from begin to end the
// worker holds a lock that keeps the workers of this process apart, then the
// file's serial lock (SerialLock) that keeps processes apart.
class FileSerialSource : public SerialSource
{
public:
    FileSerialSource();
    ~FileSerialSource() override;
    bool begin(const QString &cfgFile, QString *note) override;
    int next(dHandle &dev, const QString &cfgFile, const QString &device, QString *serial,
             QString *note) override;
    bool fromLine() const override { return false; }
    bool written(QString *) override { return true; }
    void end() override;
    void finished(bool, const QString &) override {}

private:
    struct Lock;
    std::unique_ptr<Lock> m_lock;
};
