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

#include <QModelIndex>
#include <QString>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <mutex>

class QFwUpdateThread : public QThread
{
    Q_OBJECT
public:
    explicit QFwUpdateThread(QObject *parent = nullptr);
    ~QFwUpdateThread() override;

    // Set by the controller before the worker starts.
    void setDevices(const Dlist::DLIST_SEL &devices) { m_devices = devices; }
    const Dlist::DLIST_SEL &devices() const { return m_devices; }
    void setRunData(const QFwUpdateData &data) { m_data = data; }
    QFwUpdateData &runData() { return m_data; }
    const QFwUpdateData &runData() const { return m_data; }

    // The device the steps act on.
    void setCurrentDevice(Dlist::DEVICE_INF *dev);
    Dlist::DEVICE_INF *currentDevice() const { return m_current; }

    // Where the parameter-page backups are kept: the working directory
    // unless set.
    void setWorkDir(const QString &dir) { m_workDir = dir; }
    QString workDir() const;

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
    // Copies the preload tree onto the volume of the disk; each file is
    // checked by size and, up to preload_hash_limit() bytes, by content.
    int Write_preload_files();
    static qint64 preload_hash_limit();

    // The lock that the parameter-page step holds for its whole run.
    static std::mutex &page_lock();

signals:
    void Update_result(bool pass);
    void Flash_Info(QModelIndex CurrIdx, FLASH_INF FlashInf);
    void Thread_finished();
    // A new value for one data role of the device's item `role`.
    void Item_Data(Dlist::DEVICE_INF *dev, int role, int dataRole, QVariant value);
    // Adds n to the progress value (Qt::UserRole of RoleColumnItem1).
    void Item_Progress_Add(Dlist::DEVICE_INF *dev, int n);

private:
    // Restores the page from the device's backup when the device's page is
    // blank or unreadable; true when it did. The device is open.
    bool restore_page_from_backup(const char *function);

    qQuiry_device m_query;
    Dlist::DEVICE_INF *m_current = nullptr;
    Dlist::DLIST_SEL m_devices;
    QFwUpdateData m_data;
    QString m_workDir;
    std::atomic<int> m_progress{0};
};

Q_DECLARE_METATYPE(Dlist::DEVICE_INF *)

// Registers the types the worker's signals carry. Safe to call often.
void register_qfwupdatethread_metatypes();
