/*
 * Covers the worker's lifetime and how it reports to the window. setCurrentDevice picks the record
 * that the progress and status calls name in their signals; with no device set they emit nothing,
 * though the progress counter still moves. That counter is the worker's own tally, kept beside the
 * signals and not read back from the window.
 */
#include "app/engine/qfwupdatethread.h"
#include "app/engine/serialsource.h"

#include "common/log.h"

#include <QDir>
#include <QEventLoop>
#include <QMetaObject>

QFwUpdateThread::QFwUpdateThread(QObject *parent) : QThread(parent)
{
    // Comes before any signal can be emitted: Qt cannot queue a signal across threads when an
    // argument's type is unregistered.
    register_qfwupdatethread_metatypes();
    MP_LOG(LogLevel::Trace, "QFwUpdateThread::QFwUpdateThread", "%s", "");
}

QFwUpdateThread::~QFwUpdateThread()
{
    MP_LOG(LogLevel::Trace, "QFwUpdateThread::~QFwUpdateThread", "%s", "");
    // A pending wait ends now (as failed), and so does every later one: the
    // controller's thread, which delivers arrivals, is blocked here.
    m_abort.store(true);
    {
        // Wait_Boot_Ready clears m_loop under this mutex before its own loop dies, so the pointer
        // tested here stays valid for the call.
        std::lock_guard<std::mutex> guard(m_waitMutex);
        if (m_loop)
            QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
    }
    // A QThread must not be destroyed while its thread runs.
    wait();
}

void QFwUpdateThread::setCurrentDevice(Dlist::DEVICE_INF *dev)
{
    {
        std::lock_guard<std::mutex> guard(m_waitMutex);
        m_current = dev;
    }
    m_progress.store(0);
}

QString QFwUpdateThread::workDir() const
{
    return m_workDir.isEmpty() ? QDir::currentPath() : m_workDir;
}

void QFwUpdateThread::progress_add(int n)
{
    m_progress.fetch_add(n);
    if (m_current)
        emit Item_Progress_Add(m_current, n);
}

void QFwUpdateThread::set_progress(int value, int maximum)
{
    m_progress.store(value);
    if (!m_current)
        return;
    emit Item_Data(m_current, Dlist::RoleColumnItem1, Qt::UserRole, QVariant(value));
    emit Item_Data(m_current, Dlist::RoleColumnItem1, Qt::UserRole + 1, QVariant(maximum));
}

void QFwUpdateThread::set_status(const QString &text)
{
    if (m_current)
        emit Item_Data(m_current, Dlist::RoleColumnItem2, Qt::DisplayRole, QVariant(text));
}

void register_qfwupdatethread_metatypes()
{
    Dlist::register_meta_types();
    register_qfwupdatedata_metatype();
    qRegisterMetaType<Dlist::DEVICE_INF *>("Dlist::DEVICE_INF*");
    qRegisterMetaType<FLASH_INF>("FLASH_INF");
    qRegisterMetaType<QModelIndex>("QModelIndex");
    qRegisterMetaType<ResultRecord>("ResultRecord");
}
