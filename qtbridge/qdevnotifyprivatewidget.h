// Receives the system's device-change messages (through the platform seam)
// and turns each into an identified device record.
//
// A message arrives in the GUI thread. The record (kind, interface path in
// lower case) is made there; everything that touches the device (its
// storage number, the target test with its vendor commands and its wait for
// the device lock, the interface path as the system lists it) runs in a pool
// of identification threads. The results come back to the GUI thread and are
// emitted there in the order the messages arrived, whatever order the
// identifications finish in, so the GUI thread never waits on a device.
//
// On this platform there is no native window; the name stays because the
// notification object owns one of these per process as the tool always has.
#pragma once

#include "qtbridge/disklist.h"

#include <QObject>
#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

class qDevNotifyPrivateWidget : public QObject
{
    Q_OBJECT
public:
    explicit qDevNotifyPrivateWidget(QObject *parent = nullptr);
    // Stops listening and waits for the identifications in flight.
    ~qDevNotifyPrivateWidget() override;

    // Starts / stops delivery of the given kinds (1 disk, 2 CD-ROM, 4 volume).
    bool register_device_notification(std::uint32_t kinds);
    void unregister_device_notification(std::uint32_t kinds);

    // One message: arrival or removal of an interface of one kind, reported
    // by the system at `reportedAt` (carried by the record as
    // Dlist::RoleReportedAt). Called by the seam's sink in the GUI thread;
    // tests may call it directly.
    void winEvent(bool arrival, std::uint32_t kind, const std::string &interfacePath,
                  std::chrono::steady_clock::time_point reportedAt = std::chrono::steady_clock::now());

    // Identifications started and not yet emitted.
    int pending() const { return static_cast<int>(m_nextSeq - m_nextEmit); }

signals:
    void send_Device_Arrival(Dlist::DEVICE_INF dev);
    void send_Device_Removal(Dlist::DEVICE_INF dev);

private:
    void identified(std::uint64_t seq, bool arrival, const Dlist::DEVICE_INF &dev);

    QThreadPool m_pool;
    std::uint64_t m_nextSeq = 0;
    std::uint64_t m_nextEmit = 0;
    std::map<std::uint64_t, std::pair<bool, Dlist::DEVICE_INF>> m_done;
};
