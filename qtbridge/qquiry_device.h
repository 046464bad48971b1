// The device information query of one bridge.
//
// Two ways to use it:
//  - as a thread: set the device (a record of the enumerator's list), start
//    it; it opens the device (waiting for its lock), reads everything, closes
//    it and emits Send_FlashInfo(the record's model index, the result). One
//    thread per device; several may run at once on different devices.
//  - as a plain object: Quiry_Device(dev, inf) in a thread that does not
//    hold the device open, or Quiry_Device_Volume(inf) after setting the
//    device (no device I/O, so it may run while the caller holds the device).
// A failed step leaves its text and every later one at "n/a"; the record is
// delivered all the same.
#pragma once

#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"

#include <QModelIndex>
#include <QThread>

#include <string>

class SptiUpdate;

class qQuiry_device : public QThread
{
    Q_OBJECT
public:
    explicit qQuiry_device(QObject *parent = nullptr);
    ~qQuiry_device() override;

    void setDevice(Dlist::DEVICE_INF *dev) { m_dev = dev; }
    Dlist::DEVICE_INF *device() const { return m_dev; }

    // The query without the signal.
    void Quiry_Device(Dlist::DEVICE_INF *dev, FLASH_INF &inf);
    // The command part, on the already opened device: 0, -1 when it is not
    // open, else the failing step's result code.
    int Quiry_Flash_Info(FLASH_INF &inf);
    // Drive, label, file system and partition style of the disk at `path`.
    void Quiry_Volume_Info(const std::string &path, FLASH_INF &inf);
    // Quiry_Volume_Info of the device's path. Always 0.
    int Quiry_Device_Volume(FLASH_INF &inf);

signals:
    void Send_FlashInfo(QModelIndex CurrIdx, FLASH_INF FlashInf);

protected:
    void run() override;

private:
    void query(FLASH_INF &inf);
    void read_flash_id(SptiUpdate &update, FLASH_INF &inf);

    Dlist::DEVICE_INF *m_dev = nullptr;
};
