/*
 * Decides whether a disk may be formatted, in two halves. collect_windows_disk_facts asks the
 * system and records what it learned, including what it could not learn; windows_gate turns those
 * facts into a yes or a reason without touching the system. Each fact starts out as unknown or
 * absent, so a query that fails ends in a refusal.
 */
#include "platform/windows/windowsgate.h"

#include "platform/windows/windowsdeviceio.h"
#include "platform/windows/windowsvolumes.h"

#include <windows.h>

#include <algorithm>

namespace platform::windows
{

namespace
{

bool holds(const std::vector<std::uint32_t> &disks, std::uint32_t disk)
{
    return std::find(disks.begin(), disks.end(), disk) != disks.end();
}

} // namespace

// Reports the first check that fails. The known flags are tested before the lists they vouch for,
// since an empty list means something only once it was read in full.
WindowsGateDecision windows_gate(const WindowsDiskFacts &f, const UsbDeviceIdentity &checked)
{
    WindowsGateDecision d;
    const std::string name = "disk " + std::to_string(f.disk);
    if (f.disk == 0)
        d.reason = "disk 0 is never formatted";
    else if (!f.present)
        d.reason = name + " is not a present disk";
    else if (checked.empty())
        d.reason = name + " was not confirmed as the disk of a checked bridge";
    else if (f.usb.empty())
        d.reason = name + " is not behind a USB device";
    else if (f.usb != checked)
        d.reason = name + " is behind " + describe(f.usb) + ", not behind the checked bridge (" +
                   describe(checked) + ")";
    else if (!f.bridgeAnswered)
        d.reason = name + " belongs to a USB device that has not answered the bridge's commands";
    else if (!f.systemKnown)
        d.reason = "the disk of the Windows folder cannot be found, so " + name +
                   " cannot be shown not to hold the system";
    else if (holds(f.systemDisks, f.disk))
        d.reason = name + " holds the Windows folder";
    else if (!f.pageFilesKnown)
        d.reason = "the page files cannot be placed, so " + name + " cannot be shown to be free of them";
    else if (holds(f.pageFileDisks, f.disk))
        d.reason = name + " holds a page file";
    // Permission is just the lack of a reason, so a new check only has to set one.
    d.allowed = d.reason.empty();
    return d;
}

WindowsDiskFacts collect_windows_disk_facts(Win32Api &api, std::uint32_t number,
                                            const std::function<bool(const UsbDeviceIdentity &)> &answered)
{
    WindowsDiskFacts f;
    f.disk = number;
    std::uint32_t error = 0;
    // Access 0 suffices for the number queries and opens the disk without the right to write to
    // it.
    const Handle h = api.createFile("\\\\.\\PHYSICALDRIVE" + std::to_string(number), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
    if (h != kNoHandle) {
        StorageNumber n;
        f.present =
            storage_number_of(api, h, &n) == 0 && n.deviceType == kStorageDisk && n.deviceNumber == number;
        // A failed walk leaves the identity empty, which the gate reports as no USB device.
        if (f.present && usb_identity_of(api, n, &f.usb) != 0)
            f.usb = UsbDeviceIdentity();
        // The disk still answers with its number after the walk.
        StorageNumber again;
        // The handle stays open from the first query to this one, so both ask the same device.
        f.present = f.present && storage_number_of(api, h, &again) == 0 && again.deviceNumber == number;
        api.closeHandle(h);
    }
    // An empty callback counts as no answer; calling it would throw.
    f.bridgeAnswered = !f.usb.empty() && answered && answered(f.usb);

    const std::string windows = api.windowsFolder();
    // A volume can span several disks, so this is a list. Success with no disks still counts as
    // unknown.
    f.systemKnown =
        !windows.empty() && disks_of_path(api, windows, &f.systemDisks) == 0 && !f.systemDisks.empty();

    // "\??\C:\pagefile.sys". No list at all means no page file in use.
    std::vector<std::string> files;
    const std::uint32_t e = api.pageFiles(&files);
    f.pageFilesKnown = e == 0 || e == ERROR_FILE_NOT_FOUND;
    for (std::string file : files) {
        if (file.compare(0, 4, "\\??\\") == 0)
            file = file.substr(4);
        std::vector<std::uint32_t> disks;
        // One file that cannot be placed makes the whole answer unknown, as it might lie on this
        // very disk.
        if (disks_of_path(api, file, &disks) != 0 || disks.empty()) {
            f.pageFilesKnown = false;
            continue;
        }
        f.pageFileDisks.insert(f.pageFileDisks.end(), disks.begin(), disks.end());
    }
    return f;
}

} // namespace platform::windows
