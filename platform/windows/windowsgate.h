// Which disk the format step may touch on Windows. One decision on facts
// gathered from the device tree, the volumes and the page-file list, taken
// before the format and again just before diskpart runs.
//
// The disk must be a present whole disk, behind the very USB device whose
// bridge identity the caller checked (in its present arrival), that device
// must have given the bridge's chip-ID reply, and the disk must hold neither
// the volume of the Windows folder nor a page file. What cannot be read
// refuses: a disk that cannot be shown to be free of the system is not
// formatted.
#pragma once

#include "platform/deviceio.h"
#include "platform/windows/win32api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::windows
{

struct WindowsDiskFacts {
    std::uint32_t disk = 0;
    bool present = false;        // \\.\PHYSICALDRIVEn opened and answers with that number
    UsbDeviceIdentity usb;       // the USB device behind it now; empty when none
    bool bridgeAnswered = false; // that device gave the bridge's chip-ID reply
    bool systemKnown = false;    // the disks of the Windows folder's volume were read
    std::vector<std::uint32_t> systemDisks;
    bool pageFilesKnown = false; // the page-file list was read and each file placed on its disks
    std::vector<std::uint32_t> pageFileDisks;
};

struct WindowsGateDecision {
    bool allowed = false;
    std::string reason; // why not; empty when allowed
};

WindowsGateDecision windows_gate(const WindowsDiskFacts &facts, const UsbDeviceIdentity &checked);

// Gathers the facts for disk `number`. `answered` tells whether a USB
// device proved to be a bridge.
WindowsDiskFacts collect_windows_disk_facts(Win32Api &api, std::uint32_t number,
                                            const std::function<bool(const UsbDeviceIdentity &)> &answered);

} // namespace platform::windows
