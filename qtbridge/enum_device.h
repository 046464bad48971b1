// The enumerator: the one object through which the window asks for device
// searches and hears of attached and removed bridges. It owns the device
// list and the worker thread of the full search.
//
// How the window and the update engine use it:
//  - on_searchDevice_triggered() starts a full search: send_search_prepare,
//    then, when the worker is done and the device items exist (GUI thread),
//    diskList_isReady(&list). Pointers into the list (Dlist::DLIST_SEL) stay
//    valid until the next search; keep automatic search off while a
//    selection is in use.
//  - send_Device_Arrival carries every identified arrival (the record of an
//    accepted bridge has RoleIcUuid / RoleTrackId; a foreign device only the
//    kind and the paths). Before it is emitted, a bridge's roles are merged
//    into its list record (same IC UUID, else same track ID), so a worker
//    holding that record sees the new device path; its model index and view
//    roles stay. Connect it to the update controller's relay.
//  - start_device_notify(4) / stop_device_notify(4) add and drop volume
//    messages (disk and CD-ROM are started at construction).
//
// While a full search runs the list belongs to the worker. Meanwhile:
//  - arrivals and removals are identified as usual but held, in order; when
//    the search has delivered its list, each is merged into (or looked up
//    in) the new list and forwarded, in the order they came. None is lost,
//    only delayed for the length of the search.
//  - search requests, including those of automatic search, are folded into
//    one search that starts after the current one (and after the held
//    messages were forwarded).
#pragma once

#include "qtbridge/create_devlist.h"
#include "qtbridge/disklist.h"
#include "qtbridge/usbdetect_backstage.h"

#include <QThread>

#include <cstdint>
#include <deque>
#include <utility>

class QStandardItemModel;

class ENUM_DEVICE : public UsbDetect_Backstage
{
    Q_OBJECT
public:
    // `model` may be null: the search then creates no items.
    explicit ENUM_DEVICE(QObject *parent = nullptr, QStandardItemModel *model = nullptr);
    ~ENUM_DEVICE() override;

    Dlist::list *deviceList() { return &m_list; }
    bool searching() const { return m_searching; }
    bool autoSearch() const { return m_autoSearch; }
    std::uint32_t startedKinds() const { return m_started; }

signals:
    void send_search_prepare();
    void diskList_isReady(Dlist::list *pDiskList);
    void send_Device_Arrival(Dlist::DEVICE_INF dev);
    void send_Device_Removal(Dlist::DEVICE_INF dev);

private:
    Q_SIGNAL void Start_EnumDevice(Dlist::list *pDiskList);

public slots:
    void on_autoSearch_setEnabled(bool enable);
    void on_searchDevice_triggered();
    void start_device_notify(std::uint32_t type) override;
    void stop_device_notify(std::uint32_t type) override;
    void receive_Device_Arrival(Dlist::DEVICE_INF dev) override;
    void receive_Device_Removal(Dlist::DEVICE_INF dev) override;

private slots:
    void receive_Disklist_ready();

private:
    void arrival(Dlist::DEVICE_INF &dev);
    void removal(Dlist::DEVICE_INF &dev);
    void automatic_search();

    QThread *m_thread = nullptr;
    CREATE_DEVLIST *m_worker = nullptr;
    Dlist::list m_list;
    QStandardItemModel *m_model = nullptr;
    std::uint32_t m_started = 3;
    bool m_autoSearch = false;
    bool m_searching = false;
    bool m_draining = false;
    bool m_searchPending = false;
    std::deque<std::pair<bool, Dlist::DEVICE_INF>> m_held; // arrival?, record
};
