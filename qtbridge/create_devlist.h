// The full search: walks the USB tree, runs the target test on every storage
// device found (several devices at once) and appends every accepted bridge
// to the list it is handed, in the tree's order. Lives in the enumerator's worker thread and never
// touches the device item model (the enumerator makes the items in the GUI
// thread when the list comes back).
#pragma once

#include "qtbridge/disklist.h"

#include <QObject>

#include <string>
#include <vector>

class CREATE_DEVLIST : public QObject
{
    Q_OBJECT
public:
    explicit CREATE_DEVLIST(QObject *parent = nullptr);
    ~CREATE_DEVLIST() override;

signals:
    void Send_Enum_finished();

public slots:
    // Appends every accepted device, labelled "<name> #<n>", then emits
    // Send_Enum_finished. Always 0.
    int EnumDevice(Dlist::list *pDiskList);

private:
    // Collects the storage devices below a hub, in port order, with their
    // device path and USB port. `portPath` is the hub's place:
    // "<controller>-<port>.<port>..." (the controller counted from 1 in the
    // system's order), "<controller>" for a root hub.
    void hubStep(const std::string &hubName, const std::string &portPath,
                 std::vector<Dlist::DEVICE_INF> *candidates);
};
