#include "platform/linux/sgoutcome.h"

#include "platform/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace lnx
{

std::uint32_t sg_errno_result(int err)
{
    switch (err) {
    case 0:
        return platform::kErrorSuccess;
    case ENOENT:
        return platform::kErrorFileNotFound;
    case EPERM:
    case EACCES:
        return platform::kErrorAccessDenied;
    case EBADF:
        return platform::kErrorInvalidHandle;
    case EROFS:
        return platform::kErrorWriteProtect;
    case ENOMEDIUM:
        return platform::kErrorNotReady;
    case ENOTTY:
        return platform::kErrorNotSupported;
    case EINVAL:
    case EMSGSIZE:
    case ENOSYS:
    case EFAULT:
        return platform::kErrorInvalidParameter;
    case ETIMEDOUT:
        return platform::kErrorSemTimeout;
    case ENODEV:
    case ENXIO:
        return platform::kErrorDeviceNotConnected;
    default: // EIO, EBUSY, EAGAIN, EINTR, ENOMEM, EDOM and anything unknown
        return platform::kErrorGenFailure;
    }
}

std::uint32_t sg_result(const SgOutcome &o)
{
    if (o.rc != 0)
        return sg_errno_result(o.err == 0 ? EIO : o.err);
    switch (o.hostStatus) {
    case kDidOk:
        break;
    case kDidNoConnect:
    case kDidBadTarget:
        return platform::kErrorDeviceNotConnected;
    case kDidTimeOut:
        return platform::kErrorSemTimeout;
    case kDidError:
        // The command's timer has run out: only the error handling can have
        // ended it.
        if (o.timeoutMs != 0 && o.durationMs >= o.timeoutMs)
            return platform::kErrorSemTimeout;
        return platform::kErrorIoDevice;
    default:
        // A transport error, an abort or a reset: what a bridge shows when
        // it drops a short data-out phase and resets.
        return platform::kErrorIoDevice;
    }
    // Only "sense present" is a driver status the device may set itself.
    const std::uint16_t driver = o.driverStatus & 0x0f;
    if (driver != 0 && driver != kDriverSense)
        return platform::kErrorIoDevice;
    return platform::kErrorSuccess;
}

std::uint32_t residual_of(int resid, unsigned dxferLength)
{
    if (resid == 0)
        return 0;
    if (resid < 0)
        return dxferLength;
    return std::min<std::uint32_t>(std::uint32_t(resid), dxferLength);
}

std::string describe_outcome(const SgOutcome &o)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "rc %d errno %d status 0x%02x host 0x%02x driver 0x%02x after %u of %u ms",
                  o.rc, o.err, o.status, o.hostStatus, o.driverStatus, o.durationMs, o.timeoutMs);
    return buf;
}

std::uint32_t check_request(const platform::PassThroughRequest &r, std::uint64_t maxTransferBytes)
{
    if (r.direction != platform::kDataIn && r.direction != platform::kDataOut)
        return platform::kErrorInvalidParameter;
    if (!r.cdb || r.cdbLength < 6 || r.cdbLength > platform::kMaxCdbLength)
        return platform::kErrorInvalidParameter;
    if (r.length > 0 && !r.data)
        return platform::kErrorInvalidParameter;
    if (maxTransferBytes > 0 && r.length > maxTransferBytes)
        return platform::kErrorInvalidParameter;
    return platform::kErrorSuccess;
}

} // namespace lnx
