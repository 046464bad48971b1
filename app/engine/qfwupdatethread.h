// One update worker: walks its devices through the update steps in a thread
// of its own.
//
// The engine has no widgets. Progress and status leave the worker as queued
// signals that name the device, the item role (Dlist::RoleColumnItem1 for
// progress, RoleColumnItem2 for the status text) and the value; the window
// applies them to the device's items in the GUI thread. Progress travels as
// increments (Item_Progress_Add), so that the read-add-write happens in one
// thread and no increment is lost however the signals interleave.
//
// The steps act on the current device (a record of the enumerator's list) and
// open it for their own duration.
#pragma once

#include "app/engine/qfwupdatedata.h"
#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"
#include "qtbridge/qquiry_device.h"
#include "store/resultrecord.h"

#include <QModelIndex>
#include <QString>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LineSession;
class QEventLoop;
class SerialSource;
class QTimer;
class qFormat_Disk;

class QFwUpdateThread : public QThread
{
    Q_OBJECT
public:
    explicit QFwUpdateThread(QObject *parent = nullptr);
    ~QFwUpdateThread() override;

    // Decides whether an arriving record is the device a wait is for.
    using Matcher = std::function<bool(const Dlist::DEVICE_INF &arriving, const Dlist::DEVICE_INF *current)>;
    // The same bridge (same IC UUID or track ID).
    static bool match_same_device(const Dlist::DEVICE_INF &arriving, const Dlist::DEVICE_INF *current);
    // The same bridge, and the arrival is the volume on its disk.
    static bool match_device_volume(const Dlist::DEVICE_INF &arriving, const Dlist::DEVICE_INF *current);

    // Set by the controller before the worker starts.
    void setFormatter(qFormat_Disk *formatter) { m_formatter = formatter; }
    // How long a boot change waits for the bridge to come back.
    void setBootWaitSeconds(int seconds) { m_bootWaitSeconds = seconds; }
    int bootWaitSeconds() const { return m_bootWaitSeconds; }
    void setDevices(const Dlist::DLIST_SEL &devices) { m_devices = devices; }
    const Dlist::DLIST_SEL &devices() const { return m_devices; }
    void setRunData(const QFwUpdateData &data) { m_data = data; }
    // The line session the page step takes serials on when the run data
    // names a line (not owned; it outlives the worker). Unset: the worker's
    // source makes a session of its own.
    void setLineSession(LineSession *session) { m_lineSession = session; }
    // The run's part of every device's result record (run id, station,
    // backend, selected steps). Once set, the worker completes a record per
    // device and hands it over with Result_Record.
    void setRecordBase(const ResultRecord &base)
    {
        m_recordBase = base;
        m_recording = true;
    }
    QFwUpdateData &runData() { return m_data; }
    const QFwUpdateData &runData() const { return m_data; }

    // The device the steps act on.
    void setCurrentDevice(Dlist::DEVICE_INF *dev);
    Dlist::DEVICE_INF *currentDevice() const { return m_current; }

    // Where the parameter-page backups are kept: the working directory
    // unless set.
    void setWorkDir(const QString &dir) { m_workDir = dir; }
    QString workDir() const;

    // Makes the worker end after the device it is on: the devices after it
    // get no result. Safe from any thread.
    void requestStop() { m_stop.store(true); }

    // The progress of the current device as this worker counted it (the sum
    // of every progress_add since setCurrentDevice).
    int progressValue() const { return m_progress.load(); }

    // Adds n to the current device's progress.
    void progress_add(int n);
    // Sets the current device's progress value and maximum, and its status text.
    void set_progress(int value, int maximum);
    void set_status(const QString &text);

    // Steps. 0 on success.
    int Update_binary(const QString &path);
    int led_update(const QString &path);
    int Pg_update();
    int Burn_iso();
    // 0 also when there is nothing to clean; cleaned is true only when an
    // enabled shadow MBR was disabled.
    int clean_mbr(bool *cleaned);
    int Write_mbr();
    // Copies the preload tree onto the volume of the disk, flushes it,
    // compares every file read back from the device with its source, and
    // unmounts the volume: 0 means every file is on the device and the
    // enclosure may be unplugged. Refuses a disk that is not the record's
    // bridge's, a volume the backend's gate refuses, and links or special
    // files in the preload folder, before anything is written.
    int Write_preload_files();

    // The update of the current device: how much work the run does on it
    // (and whether its golden image is already there), and every selected
    // step in turn. true when every step succeeded.
    int golden_isReady();
    bool Update_device_single();

    // Boot changes. Change_Boot returns 0 also when the device already runs
    // `target` and force is false (nothing is sent); restart false only
    // records the change for the next restart. Wait_Boot_Ready waits up to
    // `seconds` for the device to come back (an arrival the matcher accepts),
    // then checks its mode and unlocks its flash writes. -1 on failure.
    int Change_Boot(int target, const QString &path, bool force, bool forceDisk, bool restart);
    int Wait_Boot_Ready(int target, int seconds);
    int cmd_write_unlock();
    // Makes the worker take arrivals for the next wait from now on; called
    // before the restart that causes the arrival, so that one that comes
    // before the wait has begun still ends it. Only arrivals the system
    // reported from now on count (Dlist::RoleReportedAt): one reported
    // earlier is news of the bridge before its restart, however late it is
    // delivered. Wait_Boot_Ready calls it itself when nobody did.
    void prepare_wait();
    // True while the worker takes arrivals for a wait.
    bool isWaiting() const { return m_waiting.load(); }
    // The current device's boot mode: 1 ROM, 2 flash, 3 golden, 0 when it
    // cannot be read.
    int current_boot_mode();

    // The format step: the shared formatter on the current device with the
    // run's partition style, file system and label. 0, or the formatter's code.
    int Format_drive();

    void setMatcher(Matcher matcher);

    // Reads the current device's firmware version for the CSV row and
    // prepares the row; writes the row after the device (into csv_log in the
    // working directory) and returns the file's path (empty when it could
    // not be written).
    void csv_prepare(const QString &version);
    QString csv_write();
    // The current device's firmware version, "major.minor.patch"; empty when
    // it cannot be read.
    QString read_fw_version();

public slots:
    // An arrival reported by the enumerator (runs in the controller's
    // thread): ends a wait when the matcher accepts it.
    void RECEIVE_Device_Arrival(Dlist::DEVICE_INF dev);

signals:
    void Update_result(bool pass);
    void Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf);
    void Thread_finished();
    // A new value for one data role of the device's item `role`.
    void Item_Data(Dlist::DEVICE_INF *dev, int role, int dataRole, QVariant value);
    // Adds n to the progress value (Qt::UserRole of RoleColumnItem1).
    void Item_Progress_Add(Dlist::DEVICE_INF *dev, int n);
    // A step of the sequence begins on the device: "golden", "firmware",
    // "led", "page", "iso", "format", "mbr", "preload" or "boot".
    void Device_Step(Dlist::DEVICE_INF *dev, QString step);
    // The device's finished result record, for the results store; emitted
    // (only with a record base) just before Device_Record.
    void Result_Record(Dlist::DEVICE_INF *dev, ResultRecord record);
    // What the device's run left on record: the serial the page step wrote
    // into it (empty when none) and its CSV file (empty when none was
    // written). Emitted just before Device_Result.
    void Device_Record(Dlist::DEVICE_INF *dev, QString serial, QString csvFile);
    // The device's sequence ended: the done-step bits and, on a failure, its
    // reason (empty on a pass). Emitted after the device's query and CSV
    // record, so it is the last word on the device.
    void Device_Result(Dlist::DEVICE_INF *dev, bool pass, int doneSteps, QString reason);

protected:
    void run() override;

private:
    // A failure of the sequence: logged, remembered as the device's reason.
    bool fail(const QString &reason);
    // Update_binary, with the progress brought to the image file's size.
    int write_image(const QString &path);
    void step(const char *name);

    qFormat_Disk *m_formatter = nullptr;
    int m_bootWaitSeconds = 30;
    QString m_reason;
    QString m_pageNote;              // why the page step could not start, for the reason
    std::vector<bool> m_goldenReady; // per device, from the readiness pass

    // The wait for a returning device. The arrival slot runs in another
    // thread: the matcher and the current device it compares against are
    // read under m_waitMutex; the flags are atomic.
    std::mutex m_waitMutex;
    Matcher m_matcher;
    std::chrono::steady_clock::time_point m_readyAt{}; // of the last prepare_wait
    std::atomic<bool> m_waiting{false};
    std::atomic<bool> m_arrived{false};
    std::atomic<bool> m_timedOut{false};
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_stop{false};
    QTimer *m_timer = nullptr;
    QEventLoop *m_loop = nullptr;

    // Restores the page from the device's backup when the device's page
    // reads as blank; true when it did. The device is open.
    bool restore_page_from_backup(const char *function);

    qQuiry_device m_query;
    // Where the page step takes serials from; made and destroyed in run()
    // (the line's connection belongs to the worker's thread).
    std::unique_ptr<SerialSource> m_serials;
    LineSession *m_lineSession = nullptr;
    Dlist::DEVICE_INF *m_current = nullptr;
    Dlist::DLIST_SEL m_devices;
    QFwUpdateData m_data;
    QString m_workDir;
    ResultRecord m_recordBase;
    bool m_recording = false;
    std::atomic<int> m_progress{0};
};

Q_DECLARE_METATYPE(Dlist::DEVICE_INF *)

// Registers the types the worker's signals carry. Safe to call often.
void register_qfwupdatethread_metatypes();
