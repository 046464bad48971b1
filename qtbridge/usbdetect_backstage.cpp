/*
 * Wires the notification object to this base so that a derived class only has to override slots
 * and emit the start and stop signals. The slots are virtual and connected by member pointer, so
 * an arrival or removal reaches the override even though the connection is made in this
 * constructor.
 */
#include "qtbridge/usbdetect_backstage.h"

UsbDetect_Backstage::UsbDetect_Backstage(QObject *parent) : QObject(parent)
{
    // All in the GUI thread, so every connection is direct.
    connect(&m_notify, &qDevNotifyObject::send_Device_Arrival, this,
            &UsbDetect_Backstage::receive_Device_Arrival);
    connect(&m_notify, &qDevNotifyObject::send_Device_Removal, this,
            &UsbDetect_Backstage::receive_Device_Removal);
    connect(this, &UsbDetect_Backstage::send_start_notify, &m_notify,
            &qDevNotifyObject::receive_start_notify);
    connect(this, &UsbDetect_Backstage::send_stop_notify, &m_notify, &qDevNotifyObject::receive_stop_notify);
}

UsbDetect_Backstage::~UsbDetect_Backstage() = default;

void UsbDetect_Backstage::start_device_notify(std::uint32_t) {}

void UsbDetect_Backstage::stop_device_notify(std::uint32_t) {}

void UsbDetect_Backstage::receive_Device_Arrival(Dlist::DEVICE_INF) {}

void UsbDetect_Backstage::receive_Device_Removal(Dlist::DEVICE_INF) {}
