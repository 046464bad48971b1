// What mptool-cli tells about an update run while it runs: the controller's
// per-device hand-over (status texts, progress, step starts, results) turned
// into lines for a person or into one JSON object per event for a script,
// then a summary and the exit status.
#pragma once

#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"

#include <QJsonObject>
#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdio>
#include <map>
#include <vector>

class UpdateReport : public QObject
{
    Q_OBJECT
public:
    // `devices` are the devices of the run, in list order; `indexes` their
    // positions in the search result (the index every event carries; their
    // positions in `devices` when not given).
    UpdateReport(const Dlist::DLIST_SEL &devices, bool json, std::FILE *out, QObject *parent = nullptr,
                 const std::vector<int> &indexes = {});

    // The first event: what the run does (an object with the run's fields).
    void started(const QJsonObject &run);
    // Instead of a run: what it would do, on which devices; nothing follows.
    void dryRun(const QJsonObject &run);
    // The last event: one entry per device with its outcome.
    void finished();
    // 0 when every device of the run passed (and, with a results store, each
    // result was recorded); 1 when a device failed or was not updated; 5 when
    // every device passed but a result could not be recorded.
    int exitStatus() const;

    // The run's results go into a store: every device's result then says
    // whether it was recorded.
    void setRecording(bool recording) { m_recording = recording; }

    // The names of the done-step bits, in bit order.
    static QStringList doneStepNames(int bits);

public slots:
    void itemData(Dlist::DEVICE_INF *dev, int role, int dataRole, QVariant value);
    void progressAdd(Dlist::DEVICE_INF *dev, int n);
    void deviceStep(Dlist::DEVICE_INF *dev, QString step);
    void deviceRecord(Dlist::DEVICE_INF *dev, QString serial, QString csvFile);
    void deviceResult(Dlist::DEVICE_INF *dev, bool pass, int doneSteps, QString reason);
    void deviceStored(Dlist::DEVICE_INF *dev, bool stored, QString error);
    void flashInfo(QModelIndex index, FLASH_INF inf);

private:
    struct Device {
        Dlist::DEVICE_INF *dev = nullptr;
        QString label;
        QString status; // the last status text
        long long value = 0;
        long long maximum = 0;
        int shownPercent = -1;
        bool hasResult = false;
        bool pass = false;
        int doneSteps = 0;
        QString reason;
        QString serial;  // written by the page step; empty: none
        QString csvFile; // empty: none
        bool hasStored = false; // the results store answered for the device's record
        bool stored = false;
        QString storeError;
        int index = 0; // in the search result
        bool hasInfo = false;
        QString firmware;
        QString bootMode;
    };

    Device *find(const Dlist::DEVICE_INF *dev);
    int indexOf(const Device &d) const;
    QJsonObject event(const char *name, const Device &d) const;
    QJsonObject description(const char *event, const QJsonObject &run) const;
    void write(const QJsonObject &event);
    void line(const Device &d, const QString &text);
    void progressChanged(Device &d);

    std::vector<Device> m_devices;
    std::map<int, int> m_rowToDevice; // model row -> position
    QJsonValue recorded(const Device &d) const;
    bool notRecorded(const Device &d) const;

    bool m_json;
    std::FILE *m_out;
    bool m_recording = false;
};
