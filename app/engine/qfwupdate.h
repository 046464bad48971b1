// The update controller. Lives in a controller thread of its own; the
// front ends (window, command line) talk to it through signals and slots.
// It owns three kinds of workers: update runs (QFwUpdateThread), device
// information queries (qQuiry_device) and disk formats (qFormat_Disk). It
// does no device work itself.
//
// Besides its own signals it forwards the workers' per-device hand-over
// (item data, progress increments, step starts, per-device results), so a
// front end connects to the controller only.
//
// With a results store set, every device's result record goes to the
// store's writer thread; the workers never wait for it. The device's
// Device_Result is held until the store has answered (Device_Stored comes
// first), and the run's end report waits for every record of the run.
#pragma once

#include "app/engine/qfwupdatedata.h"
#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"
#include "store/linesession.h"
#include "store/resultrecord.h"

#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>
#include <vector>

class QFwUpdateThread;
class ResultWriter;
class qQuiry_device;
class qFormat_Disk;

class QFwUpdate : public QObject
{
    Q_OBJECT
public:
    explicit QFwUpdate(QObject *parent = nullptr);
    ~QFwUpdate() override;

    // The device information report of `devs` (device_report_text), built in
    // the caller's thread; it waits for every device, so call it from a worker.
    QString Dump_Device_Inf(Dlist::DLIST_SEL devs);

    // How long a boot change waits for the bridge to come back (30 s unless
    // set); tests shorten it. Applies to the next run.
    void setBootWaitSeconds(int seconds);
    int bootWaitSeconds() const;

    // Where the workers keep page backups (the working directory unless set).
    void setWorkDir(const QString &dir);

    // Keeps every device result of the following runs in the results store
    // at `path`, under the station name `station`, and with `lineService`
    // (a libpq service) send each one up to the line. `waitOnLineAtEnd`: the
    // controller's end makes one last attempt to send what is unsent and
    // waits for it (a command); false: it never waits on the line and leaves
    // the rows for the next start (the window). Call before the first run.
    void setResultsStore(const QString &path, const QString &station, const QString &lineService = QString(),
                         bool waitOnLineAtEnd = true);
    QString resultsStorePath() const;

signals:
    void send_qfwupdate_started();
    void Update_status(bool pass);
    void send_qfwupdate_finished();
    void Qidx_Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf);
    void QuiryInfo_finished();
    void SEND_Device_Arrival(Dlist::DEVICE_INF dev);

    // Forwarded from the update workers (queued; apply in the receiver's
    // thread). See QFwUpdateThread.
    void Item_Data(Dlist::DEVICE_INF *dev, int role, int dataRole, QVariant value);
    void Item_Progress_Add(Dlist::DEVICE_INF *dev, int n);
    void Device_Step(Dlist::DEVICE_INF *dev, QString step);
    void Device_Record(Dlist::DEVICE_INF *dev, QString serial, QString csvFile);
    void Device_Result(Dlist::DEVICE_INF *dev, bool pass, int doneSteps, QString reason);
    // The results store's answer for the device's record, before its
    // Device_Result: stored, or not with the reason.
    void Device_Stored(Dlist::DEVICE_INF *dev, bool stored, QString error);
    // On a line, after each attempt to send results up: how many went up,
    // how many wait, and why the attempt failed ("" when it did not).
    void Line_Attempted(int sent, int remaining, QString error);

public slots:
    // Starts a run; refused (logged, no start report) while the previous
    // run has not ended, whose workers still hold their devices.
    void Start_FwUpdate_Thread(Dlist::DLIST_SEL devs, QFwUpdateData fwdata);
    void Start_FormatDV_Thread(Dlist::DLIST_SEL devs, QString Partition_type, QString Format,
                               QString Vol_Label);
    void Start_QuiryDVInf_Thread(Dlist::DLIST_SEL devlist);
    void Forward_Update_status(bool pass);
    void Collect_Update_Thread_finished();
    void Forward_Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf);
    void Collect_Quiry_Thread_finished();
    void RECEIVE_Device_Arrival(Dlist::DEVICE_INF dev);
    // The workers of the current run finish the devices they are on and
    // start no other; the run then ends as usual.
    void Stop_After_Current();

private:
    void hand_over_record(Dlist::DEVICE_INF *dev, const ResultRecord &record);
    void forward_result(Dlist::DEVICE_INF *dev, bool pass, int doneSteps, const QString &reason);
    void record_written(quint64 ticket, bool ok, const QString &error);
    void end_run_when_done();

    struct HeldResult {
        bool pass = false;
        int doneSteps = 0;
        QString reason;
    };

    int m_workers = 0; // of the current update run
    int m_finished = 0;
    bool m_runActive = false; // from a run's start report to its end report
    unsigned m_run = 0;       // the current run; a worker's end report names its run
    int m_queryWorkers = 0; // of the last query
    int m_queryFinished = 0;
    int m_bootWaitSeconds = 30;
    QString m_workDir;
    std::vector<std::unique_ptr<qQuiry_device>> m_query;
    std::vector<std::unique_ptr<qFormat_Disk>> m_format;
    // The line's sessions, one per worker slot, kept from run to run so that
    // a worker does not log in to the line for every enclosure. Declared
    // before the workers, which use them: destroyed after them.
    std::vector<std::unique_ptr<LineSession>> m_lineSessions;
    std::vector<std::unique_ptr<QFwUpdateThread>> m_update;

    std::unique_ptr<ResultWriter> m_writer;
    QString m_station;
    std::map<quint64, Dlist::DEVICE_INF *> m_pendingRecords; // by the writer's ticket
    std::map<Dlist::DEVICE_INF *, HeldResult> m_heldResults; // until the device's record is answered
};
