/*
 * Starts the workers for updates, formats and queries and passes their signals on as its own. An
 * update run goes from Start_FwUpdate_Thread through the workers' finish reports and the writer's
 * answers to end_run_when_done, which reports the end once both are complete. Records and results
 * meet in two maps: while a device has a pending ticket its result is held, and record_written
 * releases it. The counters and maps have no lock, so the slots that use them must run in the
 * controller's own thread.
 */
#include "app/engine/qfwupdate.h"

#include "app/engine/devicereport.h"
#include "app/engine/qformat_disk.h"
#include "app/engine/qfwupdatethread.h"
#include "common/log.h"
#include "platform/platform.h"
#include "qtbridge/qquiry_device.h"
#include "store/resultwriter.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <QUuid>

QFwUpdate::QFwUpdate(QObject *parent) : QObject(parent)
{
    // Queued connections copy their arguments through Qt's metatype system, so the types must be
    // registered before workers are connected.
    register_qfwupdatethread_metatypes();
    MP_LOG(LogLevel::Trace, "QFwUpdate::QFwUpdate", "%s", "");
}

QFwUpdate::~QFwUpdate()
{
    MP_LOG(LogLevel::Trace, "QFwUpdate::~QFwUpdate", "%s", "");
    // Left to the members' own destruction the writer would go first, being declared after the
    // workers. Clearing by hand ends the workers before it.
    m_update.clear();
    m_format.clear();
    m_query.clear();
    // Writes what is still queued.
    m_writer.reset();
}

void QFwUpdate::setBootWaitSeconds(int seconds)
{
    m_bootWaitSeconds = seconds;
}

int QFwUpdate::bootWaitSeconds() const
{
    return m_bootWaitSeconds;
}

void QFwUpdate::setWorkDir(const QString &dir)
{
    m_workDir = dir;
}

void QFwUpdate::setResultsStore(const QString &path, const QString &station, const QString &lineService,
                                bool waitOnLineAtEnd)
{
    // Assigning a new writer destroys an earlier one, and its connections go with it.
    m_writer = std::make_unique<ResultWriter>(path, lineService,
                                              waitOnLineAtEnd ? LineUploader::OnClose::SendFirst
                                                              : LineUploader::OnClose::DoNotWait);
    connect(m_writer.get(), &ResultWriter::lineAttempted, this, &QFwUpdate::Line_Attempted);
    m_station = station;
    // With `this` as the context, an answer emitted in another thread is queued, and the lambda
    // runs in the controller's thread, where the maps may be changed.
    connect(m_writer.get(), &ResultWriter::written, this,
            [this](quint64 ticket, bool ok, qint64, QString error) { record_written(ticket, ok, error); });
}

QString QFwUpdate::resultsStorePath() const
{
    return m_writer ? m_writer->path() : QString();
}

namespace
{

// The images the run's steps write, for the record.
QList<ImageUse> run_images(const QFwUpdateData &d)
{
    const ToolSettingsData &o = d.options;
    QList<ImageUse> images;
    // An image is listed only when its step is selected and a file is set. The golden image needs
    // both the firmware step and BinGD.
    const auto add = [&](bool used, const char *role, const QString &path) {
        if (used && !path.isEmpty())
            images.append(ImageUse{QString::fromLatin1(role), QFileInfo(path).absoluteFilePath(), QString()});
    };
    add(d.Step_Fwupdate() && d.BinGD(), "golden", o.goldenFile);
    add(d.Step_Fwupdate(), "normal", o.binFlashFile);
    add(d.Step_LED(), "led", o.ledFile);
    add(d.Burn_CDROM(), "iso", o.isoFile);
    add(d.Write_MBR(), "disk_image", o.imgFile);
    return images;
}

} // namespace

void QFwUpdate::Start_FwUpdate_Thread(Dlist::DLIST_SEL devs, QFwUpdateData fwdata)
{
    if (m_runActive) {
        MP_LOG(LogLevel::Warning, "QFwUpdate::Start_FwUpdate_Thread", "%s",
               "Update refused: the previous update has not finished.");
        return;
    }
    // Five devices make five workers in a parallel run, but one worker with a list of five
    // otherwise.
    const bool parallel = fwdata.Update_Parallel();
    m_workers = parallel ? static_cast<int>(devs.size()) : 1;
    m_finished = 0;
    m_runActive = true;
    const unsigned run = ++m_run;
    emit send_qfwupdate_started();

    // The workers of the previous run finish their devices first.
    m_update.clear();
    m_update.reserve(static_cast<std::size_t>(m_workers));
    for (int i = 0; i < m_workers; ++i)
        m_update.push_back(std::make_unique<QFwUpdateThread>());
    // The old formatter may go only after the update workers, which were given a plain pointer to
    // it. Threads left from Start_FormatDV_Thread are waited for here by their destructor.
    m_format.clear();
    m_format.push_back(std::make_unique<qFormat_Disk>());
    qFormat_Disk *formatter = m_format.front().get();

    // Holds what the run's records have in common. The writer learns of the run and its images
    // before any worker starts and can hand over a record.
    ResultRecord base;
    if (m_writer) {
        base.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        base.station = m_station;
        base.backend = QString::fromLatin1(platform::backend().name());
        base.stepsSelected = step_names(fwdata.selected_steps());
        m_writer->beginRun(base.runId, run_images(fwdata));
    }

    // Everything is connected before the first start(), so that a worker that ends quickly cannot
    // lose its finish report and leave the run open.
    for (const auto &w : m_update) {
        QFwUpdateThread *worker = w.get();
        connect(worker, &QFwUpdateThread::Update_result, this, &QFwUpdate::Forward_Update_status);
        connect(worker, &QFwUpdateThread::Flash_Info, this, &QFwUpdate::Forward_Flash_Info);
        // The lambda keeps the number of its own run: a report of run 3 that arrives during run 4
        // is not counted.
        connect(worker, &QFwUpdateThread::Thread_finished, this, [this, run] {
            if (run == m_run)
                Collect_Update_Thread_finished();
        });
        connect(this, &QFwUpdate::SEND_Device_Arrival, worker, &QFwUpdateThread::RECEIVE_Device_Arrival);
        connect(worker, &QFwUpdateThread::Item_Data, this, &QFwUpdate::Item_Data);
        connect(worker, &QFwUpdateThread::Item_Progress_Add, this, &QFwUpdate::Item_Progress_Add);
        connect(worker, &QFwUpdateThread::Device_Step, this, &QFwUpdate::Device_Step);
        connect(worker, &QFwUpdateThread::Device_Record, this, &QFwUpdate::Device_Record);
        connect(worker, &QFwUpdateThread::Result_Record, this, &QFwUpdate::hand_over_record);
        connect(worker, &QFwUpdateThread::Device_Result, this, &QFwUpdate::forward_result);
        if (m_writer)
            worker->setRecordBase(base);
    }
    // Worker i of every run takes serials on session i (the previous run's
    // workers, gone above, no longer use them).
    if (fwdata.line.lineMode()) {
        // A session belongs to one service, so a changed service drops them all. Otherwise the
        // list only grows: after a run of four workers, a run of two uses the first two sessions
        // and keeps the rest.
        if (!m_lineSessions.empty() && m_lineSessions.front()->service() != fwdata.line.service)
            m_lineSessions.clear();
        while (m_lineSessions.size() < static_cast<std::size_t>(m_workers))
            m_lineSessions.push_back(std::make_unique<LineSession>(fwdata.line.service));
    }
    for (int i = 0; i < m_workers; ++i) {
        QFwUpdateThread *worker = m_update[static_cast<std::size_t>(i)].get();
        worker->setDevices(parallel ? Dlist::DLIST_SEL{devs[static_cast<std::size_t>(i)]} : devs);
        worker->setRunData(fwdata);
        if (fwdata.line.lineMode())
            worker->setLineSession(m_lineSessions[static_cast<std::size_t>(i)].get());
        worker->setFormatter(formatter);
        worker->setBootWaitSeconds(m_bootWaitSeconds);
        if (!m_workDir.isEmpty())
            worker->setWorkDir(m_workDir);
        worker->start(QThread::InheritPriority);
    }
    // A parallel run of no device has no worker to end it.
    if (m_workers == 0) {
        m_runActive = false;
        emit send_qfwupdate_finished();
    }
}

void QFwUpdate::Start_FormatDV_Thread(Dlist::DLIST_SEL devs, QString Partition_type, QString Format,
                                      QString Vol_Label)
{
    m_format.clear();
    for (Dlist::DEVICE_INF *dev : devs) {
        // Each device gets a formatter with its own lock, so these formats run side by side,
        // unlike those of an update run.
        auto worker = std::make_unique<qFormat_Disk>();
        connect(worker.get(), &qFormat_Disk::send_qFormat_Disk_status, this,
                &QFwUpdate::Forward_Update_status);
        worker->set_params(dev, Partition_type, Format, Vol_Label);
        m_format.push_back(std::move(worker));
    }
    for (const auto &w : m_format)
        w->start(QThread::InheritPriority);
}

void QFwUpdate::Start_QuiryDVInf_Thread(Dlist::DLIST_SEL devlist)
{
    // Called directly from the window's thread: the work is done in the
    // controller's own thread, so the window never waits for the previous
    // query's workers and the counts have one owner.
    if (QThread::currentThread() != thread()) {
        // The list is captured by value because the caller's may be gone when the queued call
        // runs. The devices it points to must still exist then.
        QMetaObject::invokeMethod(
            this, [this, devlist] { Start_QuiryDVInf_Thread(devlist); }, Qt::QueuedConnection);
        return;
    }
    // Without a worker no finish signal would come, so the end is reported here.
    if (devlist.empty()) {
        emit QuiryInfo_finished();
        return;
    }
    m_query.clear();
    m_queryWorkers = static_cast<int>(devlist.size());
    m_queryFinished = 0;
    for (Dlist::DEVICE_INF *dev : devlist) {
        auto worker = std::make_unique<qQuiry_device>();
        connect(worker.get(), &qQuiry_device::Send_FlashInfo, this, &QFwUpdate::Forward_Flash_Info);
        connect(worker.get(), &QThread::finished, this, &QFwUpdate::Collect_Quiry_Thread_finished);
        worker->setDevice(dev);
        m_query.push_back(std::move(worker));
    }
    for (const auto &w : m_query)
        w->start(QThread::InheritPriority);
}

void QFwUpdate::Forward_Update_status(bool pass)
{
    emit Update_status(pass);
}

void QFwUpdate::Collect_Update_Thread_finished()
{
    if (!m_runActive)
        return;
    ++m_finished;
    end_run_when_done();
}

void QFwUpdate::end_run_when_done()
{
    // The run ends when its workers have ended and the store has answered
    // for every record they handed over.
    if (m_runActive && m_finished == m_workers && m_pendingRecords.empty()) {
        // Cleared before the signal, so that a directly connected slot can start the next run
        // without being refused.
        m_runActive = false;
        emit send_qfwupdate_finished();
    }
}

void QFwUpdate::hand_over_record(Dlist::DEVICE_INF *dev, const ResultRecord &record)
{
    if (!m_writer)
        return;
    // The writer's answer names no device; this entry is what leads from the ticket back to it.
    m_pendingRecords[m_writer->submit(record)] = dev;
}

void QFwUpdate::forward_result(Dlist::DEVICE_INF *dev, bool pass, int doneSteps, const QString &reason)
{
    // The search goes by device, since a result carries no ticket. It relies on the worker handing
    // over the record before the result; with nothing pending, as when no store is set, the result
    // goes out at once.
    for (const auto &[ticket, pending] : m_pendingRecords) {
        if (pending == dev) {
            m_heldResults[dev] = HeldResult{pass, doneSteps, reason};
            return;
        }
    }
    emit Device_Result(dev, pass, doneSteps, reason);
}

void QFwUpdate::record_written(quint64 ticket, bool ok, const QString &error)
{
    const auto it = m_pendingRecords.find(ticket);
    if (it == m_pendingRecords.end())
        return;
    // Taken out before the erase, which invalidates the iterator.
    Dlist::DEVICE_INF *dev = it->second;
    m_pendingRecords.erase(it);
    if (!ok)
        MP_LOG(LogLevel::Critical, "QFwUpdate::record_written", "The result of %s is not recorded: %s",
               dev->userData(Dlist::RoleDeviceName).c_str(), error.toLocal8Bit().constData());
    // A failed write still releases the result, and its pass flag stays as the worker set it.
    emit Device_Stored(dev, ok, error);
    // Nothing is held when the store answers before the worker's result arrives; forward_result
    // then finds no ticket and passes that result straight on.
    const auto held = m_heldResults.find(dev);
    if (held != m_heldResults.end()) {
        // Copied and erased before the signal, so that a slot called directly from it finds the
        // map already settled.
        const HeldResult r = held->second;
        m_heldResults.erase(held);
        emit Device_Result(dev, r.pass, r.doneSteps, r.reason);
    }
    // Comes last, so that the end report follows the result just released.
    end_run_when_done();
}

void QFwUpdate::Forward_Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf)
{
    emit Qidx_Flash_Info(CurrIdx, FlashInf);
}

void QFwUpdate::Collect_Quiry_Thread_finished()
{
    // With three devices, the third finish makes the counts equal and reports the end.
    if (++m_queryFinished == m_queryWorkers)
        emit QuiryInfo_finished();
}

void QFwUpdate::RECEIVE_Device_Arrival(Dlist::DEVICE_INF dev)
{
    emit SEND_Device_Arrival(dev);
}

void QFwUpdate::Stop_After_Current()
{
    for (const auto &w : m_update)
        w->requestStop();
}

QString QFwUpdate::Dump_Device_Inf(Dlist::DLIST_SEL devs)
{
    return device_report_text(devs);
}
