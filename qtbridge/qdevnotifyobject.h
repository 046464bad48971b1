// The process's hot-plug notification object: passes start / stop requests
// on to its listener and re-emits the identified arrivals and removals.
#pragma once

#include "qtbridge/disklist.h"
#include "qtbridge/qdevnotifyprivatewidget.h"

#include <QObject>

#include <cstdint>

class qDevNotifyObject : public QObject
{
    Q_OBJECT
public:
    explicit qDevNotifyObject(QObject *parent = nullptr);

    qDevNotifyPrivateWidget &widget() { return m_widget; }

signals:
    void send_Device_Arrival(Dlist::DEVICE_INF dev);
    void send_Device_Removal(Dlist::DEVICE_INF dev);

public slots:
    void receive_start_notify(std::uint32_t type);
    void receive_stop_notify(std::uint32_t type);

private slots:
    void receive_Device_Arrival(Dlist::DEVICE_INF dev);
    void receive_Device_Removal(Dlist::DEVICE_INF dev);

private:
    qDevNotifyPrivateWidget m_widget;
};
