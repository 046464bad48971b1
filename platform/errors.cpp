/*
 * Two stateless translations that meet in the codes of errors.h: error_from_errno turns a POSIX
 * failure into a code, and error_text turns a code into a fixed sentence. A failed open with
 * ENOENT becomes 2 (kErrorFileNotFound), which then reads as a file that cannot be found. The text
 * table is the wider of the two: kErrorBusy and kErrorShortTransfer have text, though no errno
 * value maps to them.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform
{

std::uint32_t error_from_errno(int err)
{
    switch (err) {
    case 0:
        return kErrorSuccess;
    case ENOENT:
        return kErrorFileNotFound;
    case EPERM:
    case EACCES:
        return kErrorAccessDenied;
    case EBADF:
        return kErrorInvalidHandle;
    case EROFS:
        return kErrorWriteProtect;
#ifdef ENOMEDIUM
    // ENOMEDIUM is a Linux value outside POSIX, hence the guard around it.
    case ENOMEDIUM:
        return kErrorNotReady;
#endif
    // An ioctl answers ENOTTY when the node does not know the request.
    case ENOTTY:
        return kErrorNotSupported;
    case EINVAL:
    case EMSGSIZE:
    case ENOSYS:
    case EFAULT:
        return kErrorInvalidParameter;
    case ETIMEDOUT:
        return kErrorSemTimeout;
    case ENODEV:
    case ENXIO:
        return kErrorDeviceNotConnected;
    // These share the result of default, so EBUSY gives 31 and not kErrorBusy (170), and ENOMEM
    // gives 31 and not kErrorNotEnoughMemory (8).
    case EIO:
    case EBUSY:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    default:
        return kErrorGenFailure;
    }
}

bool error_text(std::uint32_t code, std::string *text)
{
    const char *t = nullptr;
    switch (code) {
    case kErrorSuccess:
        t = "The operation completed successfully.";
        break;
    case kErrorFileNotFound:
        t = "The system cannot find the file specified.";
        break;
    case kErrorAccessDenied:
        t = "Access is denied.";
        break;
    case kErrorInvalidHandle:
        t = "The handle is invalid.";
        break;
    case kErrorNotEnoughMemory:
        t = "Not enough memory resources are available to process this command.";
        break;
    case kErrorWriteProtect:
        t = "The media is write protected.";
        break;
    case kErrorNotReady:
        t = "The device is not ready.";
        break;
    case kErrorShortTransfer:
        t = "The device sent fewer data bytes than the command asks for.";
        break;
    case kErrorGenFailure:
        t = "A device attached to the system is not functioning.";
        break;
    case kErrorNotSupported:
        t = "The request is not supported.";
        break;
    case kErrorInvalidParameter:
        t = "The parameter is incorrect.";
        break;
    case kErrorSemTimeout:
        t = "The semaphore timeout period has expired.";
        break;
    case kErrorBusy:
        t = "The requested resource is in use.";
        break;
    case kErrorIoDevice:
        t = "The request could not be performed because of an I/O device error.";
        break;
    case kErrorDeviceNotConnected:
        t = "The device is not connected.";
        break;
    default:
        // *text keeps its old content here, so test the result before using it.
        return false;
    }
    // A null text only asks whether the code is known.
    if (text)
        *text = t;
    return true;
}

} // namespace platform
