// The base of the enumerator: owns the process's notification object and
// wires it up. Its four virtual slots do nothing here; ENUM_DEVICE overrides
// them.
#pragma once

#include "qtbridge/disklist.h"
#include "qtbridge/qdevnotifyobject.h"

#include <QObject>

#include <cstdint>

class UsbDetect_Backstage : public QObject
{
    Q_OBJECT
public:
    explicit UsbDetect_Backstage(QObject *parent = nullptr);
    ~UsbDetect_Backstage() override;

    qDevNotifyObject &notifyObject() { return m_notify; }

signals:
    void send_start_notify(std::uint32_t type);
    void send_stop_notify(std::uint32_t type);

public slots:
    virtual void start_device_notify(std::uint32_t type);
    virtual void stop_device_notify(std::uint32_t type);
    virtual void receive_Device_Arrival(Dlist::DEVICE_INF dev);
    virtual void receive_Device_Removal(Dlist::DEVICE_INF dev);

private:
    qDevNotifyObject m_notify;
};
