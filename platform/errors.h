// Result codes that cross the platform seam.
//
// The logic above the seam expects the station's original conventions: 0 for
// success, a SCSI status byte for a command that completed with a non-good
// status, and otherwise a system error code of the Windows family. Every
// backend maps its own failures onto these codes, so that the transport's
// retry rule and the operator's log read the same on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace platform
{

enum SystemError : std::uint32_t {
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,  // no such device path
    kErrorAccessDenied = 5,  // permission refused
    kErrorInvalidHandle = 6, // handle closed or never opened
    kErrorNotEnoughMemory = 8,
    kErrorWriteProtect = 19,         // medium is read-only
    kErrorNotReady = 21,             // no medium
    kErrorShortTransfer = 24,        // a fixed-length read answered with fewer bytes than asked
    kErrorGenFailure = 31,           // transient: the transport retries once
    kErrorNotSupported = 50,         // not a SCSI device
    kErrorInvalidParameter = 87,     // malformed request
    kErrorSemTimeout = 121,          // the command timed out
    kErrorBusy = 170,                // device in use by another opener
    kErrorIoDevice = 1117,           // transient for short data-out: the transport retries once
    kErrorDeviceNotConnected = 1167, // the device left the bus
};

// Maps a POSIX errno value onto the code the logic expects. Values without a
// better match become kErrorGenFailure.
std::uint32_t error_from_errno(int err);

// Text of a code of the table above (English, no trailing line break).
// False for a code the table does not know.
bool error_text(std::uint32_t code, std::string *text);

} // namespace platform
