// The pieces the full search, the hot-plug path and the device query share:
// the target test, the device path functions, the storage path of a USB
// device node, and the volume look-ups. All of them reach the system through
// the installed platform backend and may run in any thread; the target test
// opens the device (waiting for its lock) and sends vendor commands, so it
// never runs in the GUI thread.
#pragma once

#include "qtbridge/disklist.h"

#include <cstdint>
#include <string>

// True when the device at RoleDevicePath is a bridge the tool serves. Writes
// RoleIcSeries (on acceptance), RoleDeviceName, RoleTrackId and RoleIcUuid.
bool isTarget_common(Dlist::DEVICE_INF &dev);

// "\\.\PHYSICALDRIVE<n>" / "\\.\CDROM<n>" in the backend's form; empty for
// any other type.
std::string makeDevicePath(std::uint32_t deviceType, std::uint32_t deviceNumber);
// The number of a device path and its type (7 disk, 2 CD-ROM, 0 with -1 else).
int parseDevicePath(const std::string &path, std::uint32_t *deviceType);

// Storage type and number of a device, interface or volume path.
bool queryStorageNumber(const std::string &path, std::uint32_t *deviceType, std::uint32_t *deviceNumber);

// The device path of the storage object below a USB device node: of every
// descendant with a disk (else CD-ROM) interface, in the system's order, the
// last one decides. Empty when there is none or the last one failed.
std::string storagePathOfNode(const std::string &deviceNode);

// Writes RoleInterfacePath: the interface, as the system lists it, whose
// storage number is that of RoleDevicePath.
void findInterfacePath(Dlist::DEVICE_INF &dev);

// The drive (a mount point on this platform, a drive letter on others) of a
// volume on the disk at `devicePath`. False, with `drive` empty, when none.
bool get_drive_letter(const std::string &devicePath, std::string &drive);

// Label, file system and partition style ("MBR", "GPT", "RAW") of a drive;
// each keeps `defaultText` when it cannot be read (an empty drive reads
// nothing). `readOnly`, when given, is set from the volume's flags.
void get_volume_info(const std::string &drive, std::wstring &label, std::wstring &fileSystem,
                     std::wstring &partitionStyle, bool *readOnly, const std::wstring &defaultText);
