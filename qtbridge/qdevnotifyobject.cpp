/*
 * Relays in both directions between its owner and the listener it holds: start and stop requests
 * go down to the listener, and identified arrivals and removals come back up as signals of the
 * same names. It keeps no state beyond the listener.
 */
#include "qtbridge/qdevnotifyobject.h"

qDevNotifyObject::qDevNotifyObject(QObject *parent) : QObject(parent)
{
    connect(&m_widget, &qDevNotifyPrivateWidget::send_Device_Arrival, this,
            &qDevNotifyObject::receive_Device_Arrival);
    connect(&m_widget, &qDevNotifyPrivateWidget::send_Device_Removal, this,
            &qDevNotifyObject::receive_Device_Removal);
}

void qDevNotifyObject::receive_start_notify(std::uint32_t type)
{
    m_widget.register_device_notification(type);
}

void qDevNotifyObject::receive_stop_notify(std::uint32_t type)
{
    m_widget.unregister_device_notification(type);
}

void qDevNotifyObject::receive_Device_Arrival(Dlist::DEVICE_INF dev)
{
    emit send_Device_Arrival(dev);
}

void qDevNotifyObject::receive_Device_Removal(Dlist::DEVICE_INF dev)
{
    emit send_Device_Removal(dev);
}
