/*
 * Passes one device list back and forth between this object and a worker thread, and keeps the two
 * from using it at once. A search request clears the list and signals the worker; the finished
 * signal comes back queued, and the item creation, the replay of held messages and any follow-up
 * search then run in this object's thread. The flags m_searching, m_draining and m_searchPending
 * decide whether a request or a message is acted on now or later. They have no lock because they
 * are meant to be used from this object's thread only.
 */
#include "qtbridge/enum_device.h"

#include "common/log.h"

#include <QIcon>
#include <QStandardItem>
#include <QStandardItemModel>

ENUM_DEVICE::ENUM_DEVICE(QObject *parent, QStandardItemModel *model)
    : UsbDetect_Backstage(parent), m_model(model)
{
    Dlist::register_meta_types();
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread.
    m_worker = new CREATE_DEVLIST;
    m_thread = new QThread;
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start(QThread::InheritPriority);
    connect(m_worker, &CREATE_DEVLIST::Send_Enum_finished, this, &ENUM_DEVICE::receive_Disklist_ready);
    connect(this, &ENUM_DEVICE::Start_EnumDevice, m_worker, &CREATE_DEVLIST::EnumDevice);
    // m_started begins as 3, the bits for disk (1) and CD-ROM (2), so both kinds are requested
    // here.
    emit send_start_notify(m_started);
}

ENUM_DEVICE::~ENUM_DEVICE()
{
    MP_LOG(LogLevel::Trace, "ENUM_DEVICE::~ENUM_DEVICE", "%s", "");
    emit send_stop_notify(m_started);
    m_started = 0;
    // A search in progress runs to its end; its result is dropped with us.
    m_thread->quit();
    // The worker writes into m_list, a member of this object, so destruction has to wait until
    // EnumDevice has returned.
    m_thread->wait();
    delete m_thread;
}

void ENUM_DEVICE::on_autoSearch_setEnabled(bool enable)
{
    m_autoSearch = enable;
}

void ENUM_DEVICE::on_searchDevice_triggered()
{
    if (m_searching || m_draining) {
        // A flag rather than a counter: three requests during one search lead to a single further
        // search.
        m_searchPending = true;
        return;
    }
    // This invalidates every pointer into the list. From the emit below until
    // receive_Disklist_ready, the list must not be touched from this side.
    m_list.devices.clear();
    emit send_search_prepare();
    m_searching = true;
    emit Start_EnumDevice(&m_list);
}

void ENUM_DEVICE::receive_Disklist_ready()
{
    if (m_model) {
        for (Dlist::DEVICE_INF &dev : m_list.devices) {
            auto *item = new QStandardItem(QIcon(":/enum_usb/usb_icon/usb.png"),
                                           QString::fromStdString(dev.userData(Dlist::RoleDeviceName)));
            // The model takes ownership of the item. The index is read only after the append,
            // since an item outside a model has no valid index.
            m_model->invisibleRootItem()->appendRow(item);
            dev.setUserData(Dlist::RoleModelIndex, item->index());
        }
    }
    m_searching = false;
    emit diskList_isReady(&m_list);

    // What came in meanwhile, in order; searches they ask for are folded.
    m_draining = true;
    // With m_draining set, an automatic search asked for by arrival or removal is only noted. If
    // it started here, it would clear the list that the remaining held records still have to be
    // matched against.
    while (!m_held.empty()) {
        std::pair<bool, Dlist::DEVICE_INF> held = std::move(m_held.front());
        m_held.pop_front();
        if (held.first)
            arrival(held.second);
        else
            removal(held.second);
    }
    m_draining = false;
    // Both flags are reset before the call; with m_draining still set, the request would merely be
    // noted again.
    if (m_searchPending) {
        m_searchPending = false;
        on_searchDevice_triggered();
    }
}

void ENUM_DEVICE::start_device_notify(std::uint32_t type)
{
    // The kinds are bits: adding 4 to 3 gives 7, and stopping 4 leaves 3 again.
    m_started |= type;
    emit send_start_notify(type);
}

void ENUM_DEVICE::stop_device_notify(std::uint32_t type)
{
    m_started &= ~type;
    emit send_stop_notify(type);
}

void ENUM_DEVICE::receive_Device_Arrival(Dlist::DEVICE_INF dev)
{
    if (m_searching) {
        m_held.emplace_back(true, dev);
        return;
    }
    arrival(dev);
}

void ENUM_DEVICE::receive_Device_Removal(Dlist::DEVICE_INF dev)
{
    if (m_searching) {
        m_held.emplace_back(false, dev);
        return;
    }
    removal(dev);
}

void ENUM_DEVICE::arrival(Dlist::DEVICE_INF &dev)
{
    // Only an identity the arrival really holds is matched: a device that
    // failed the target test has neither role and must never be merged into
    // a bridge's record (a bridge's IC UUID may well be 0).
    Dlist::DEVICE_INF *target = nullptr;
    std::uint32_t uuid = Dlist::kIcUuidUnknown;
    if (dev.userData(Dlist::RoleIcUuid, uuid) && uuid != Dlist::kIcUuidUnknown) {
        for (Dlist::DEVICE_INF &d : m_list.devices) {
            std::uint32_t v = 0;
            // Read with userData rather than findByRole, because an absent role would read as 0
            // there and match a genuine UUID of 0.
            if (d.userData(Dlist::RoleIcUuid, v) && v == uuid) {
                target = &d;
                break;
            }
        }
    }
    std::uint32_t track = 0;
    // The track ID is tried only when no UUID matched, and 0 is excluded because it means that
    // none was read or assigned.
    if (!target && dev.userData(Dlist::RoleTrackId, track) && track != 0)
        target = m_list.findByRole(Dlist::RoleTrackId, track);
    if (target)
        target->copyUserData(dev);

    MP_LOG(LogLevel::Debug, "ENUM_DEVICE::receive_Device_Arrival", "%s, IC_uuid = 0x%08x, trackID = 0x%08x",
           dev.userData(Dlist::RoleDevicePath).c_str(), dev.roleValue(Dlist::RoleIcUuid),
           dev.roleValue(Dlist::RoleTrackId));
    emit send_Device_Arrival(dev);
    automatic_search();
}

void ENUM_DEVICE::removal(Dlist::DEVICE_INF &dev)
{
    const std::string path = dev.userData(Dlist::RoleInterfacePath);
    for (Dlist::DEVICE_INF &d : m_list.devices) {
        // An empty path is never matched, since records without an interface path read as empty
        // too.
        if (!path.empty() && d.userData(Dlist::RoleInterfacePath) == path) {
            // The full list record replaces the sparse removal message, so receivers also get the
            // name, IDs and model index. Without a match the message is forwarded as it came. The
            // record itself stays in the list.
            dev = d;
            break;
        }
    }
    MP_LOG(LogLevel::Debug, "ENUM_DEVICE::receive_Device_Removal", "%s, IC_uuid = 0x%08x, trackID = 0x%08x",
           dev.userData(Dlist::RoleDevicePath).c_str(), dev.roleValue(Dlist::RoleIcUuid),
           dev.roleValue(Dlist::RoleTrackId));
    emit send_Device_Removal(dev);
    // Runs after the emit, so directly connected receivers handle the message before a new search
    // clears the list.
    automatic_search();
}

void ENUM_DEVICE::automatic_search()
{
    if (m_autoSearch)
        on_searchDevice_triggered();
}
