// The update controller. Lives in a controller thread of its own; the
// front ends (window, command line) talk to it through signals and slots.
// It owns three kinds of workers: update runs (QFwUpdateThread), device
// information queries (qQuiry_device) and disk formats (qFormat_Disk). It
// does no device work itself.
//
// Besides its own signals it forwards the workers' per-device hand-over
// (item data, progress increments, step starts, per-device results), so a
// front end connects to the controller only.
#pragma once

#include "app/engine/qfwupdatedata.h"
#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"

#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

class QFwUpdateThread;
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
    std::vector<std::unique_ptr<QFwUpdateThread>> m_update;
};
