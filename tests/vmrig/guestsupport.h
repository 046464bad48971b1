// Helpers of the tests that run inside the rig's virtual machine, on the
// guest's real USB storage stack: the scenario's settings, waiting for the
// kernel to show or drop devices, the full search and sysfs look-ups.
#pragma once

#include "platform/formatter.h"
#include "qtbridge/disklist.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vmrig
{

// A setting of the scenario (its guest environment); fails the test when absent.
std::string setting(const char *name);
std::uint32_t hex_setting(const char *name);
std::vector<std::string> words(const std::string &text);

// Polls `done` (running the event loop in between) until it holds or the
// deadline passes; true when it held.
bool wait_until(const std::function<bool()> &done, double seconds);

// The whole SCSI disks below USB storage devices ("sda", ...).
std::vector<std::string> usb_disks();
// Waits until exactly `count` such disks are present.
bool wait_for_usb_disks(std::size_t count, double seconds);

// A full search with the tool's tree walk and target test.
void search(Dlist::list *list);
// The accepted record with this IC UUID; null when none.
Dlist::DEVICE_INF *find_bridge(Dlist::list &list, std::uint32_t uuid);

// The sysfs folder of the USB device of a disk ("sdb"); empty when none.
std::string usb_device_of_disk(const std::string &disk);
// The disk name ("sdb") of a device path the search gives.
std::string disk_of_path(const std::string &devicePath);

// A format request for a bridge's disk, checked as the engine checks it
// (the record's path, its IC UUID read through the device, the USB device it
// came from); fails the test when the gate refuses.
platform::FormatRequest checked_request(Dlist::DEVICE_INF &dev, const std::string &style,
                                        const std::string &fileSystem, const std::string &label);

// Asks the front end to put the next unit of its port in place of the USB
// device at `usbDevice` (a sysfs folder): the vendor control request the
// rig's front end answers. True when the device accepted the request.
bool replace_device(const std::string &usbDevice);

} // namespace vmrig
