// Turning the outcome of one SG_IO request into the result the logic
// expects. Pure functions, apart from the ioctl itself in SgDeviceIo.
#pragma once

#include "platform/deviceio.h"

#include <cstdint>
#include <string>

namespace lnx
{

// Host (adapter) status values of the SCSI midlayer; the C library's
// headers do not carry them.
enum HostStatus : std::uint16_t {
    kDidOk = 0x00,
    kDidNoConnect = 0x01,
    kDidBusBusy = 0x02,
    kDidTimeOut = 0x03,
    kDidBadTarget = 0x04,
    kDidAbort = 0x05,
    kDidParity = 0x06,
    kDidError = 0x07,
    kDidReset = 0x08,
    kDidSoftError = 0x0b,
    kDidTransportDisrupted = 0x0e,
};
constexpr std::uint16_t kDriverSense = 0x08;

// What the kernel gave back for one request: the ioctl's return value and
// errno, and the header's status fields.
struct SgOutcome {
    int rc = 0;
    int err = 0;
    std::uint8_t status = 0; // the full SAM status byte
    std::uint16_t hostStatus = 0;
    std::uint16_t driverStatus = 0;
    unsigned durationMs = 0; // how long the command took, as the kernel measured it
    unsigned timeoutMs = 0;  // the command's timeout (0: none given)
};

// The system error code for an outcome; 0 when the command reached the
// device and completed, whatever its status (the status is then the answer).
// A transport error that ended the command no sooner than its timeout is the
// timeout: uas ends a timed-out data command that way (the error handling
// kills its data transfer), where usb-storage reports the timeout itself.
std::uint32_t sg_result(const SgOutcome &outcome);

// The code for an errno of the ioctl or of opening a node. EIO, EBUSY,
// EAGAIN, EINTR and ENOMEM are the transient kind the transport retries
// once; a transfer above the hardware limit is refused before it is sent,
// so an EIO here is not a request the device could never take.
std::uint32_t sg_errno_result(int err);

// The data bytes not moved, from the header's residual count, at most the
// request's length. A count out of range (negative, or more than was asked)
// says nothing about what moved, so it counts as nothing moved.
std::uint32_t residual_of(int resid, unsigned dxferLength);

// One line for the log with the raw values.
std::string describe_outcome(const SgOutcome &outcome);

// Whether a request may be sent: direction known, CDB 6 to 16 bytes with a
// pointer, data present when a length is asked, and the length within the
// device's hardware maximum (bytes; 0 = unknown). 0, or the code to return.
std::uint32_t check_request(const platform::PassThroughRequest &request, std::uint64_t maxTransferBytes);

} // namespace lnx
