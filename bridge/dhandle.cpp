#include "bridge/dhandle.h"

#include "bridge/dhandle_p.h"
#include "common/log.h"
#include "platform/platform.h"

dHandle::dHandle() : d(new dHandle_p)
{
    MP_LOG(LogLevel::Trace, "dHandle::dHandle", "%s", "");
}

dHandle::dHandle(const dHandle &other) : d(new dHandle_p)
{
    *this = other;
}

dHandle &dHandle::operator=(const dHandle &other)
{
    if (this == &other)
        return *this;
    d->handle = other.d->handle;
    d->srbType = other.d->srbType;
    d->alignment = other.d->alignment;
    d->miscRegBase = 0;
    return *this;
}

dHandle::~dHandle()
{
    MP_LOG(LogLevel::Trace, "dHandle::~dHandle", "%s", "");
}

int dHandle::open(const std::string &devicePath)
{
    // A handle holds one device at a time: the one it holds is closed first.
    // A close that fails (a copy of this handle closed it already) leaves
    // nothing to keep.
    if (!is_invalid() && close() != 0) {
        MP_LOG(LogLevel::Warning, "dHandle::open", "The device held could not be closed before opening %s.",
               devicePath.c_str());
        d->handle = platform::kInvalidHandle;
    }
    platform::NativeHandle h = platform::kInvalidHandle;
    std::uint32_t rc = platform::backend().deviceIo().open(devicePath, &h);
    d->handle = rc == 0 ? h : platform::kInvalidHandle;
    return static_cast<int>(rc);
}

int dHandle::close()
{
    if (is_invalid())
        return -1;
    if (platform::backend().deviceIo().close(d->handle) != 0)
        return -1;
    d->handle = platform::kInvalidHandle;
    return 0;
}

bool dHandle::is_invalid() const
{
    // Only kInvalidHandle: on Linux a handle is a file descriptor, and 0 is
    // one like any other.
    return d->handle == platform::kInvalidHandle;
}
