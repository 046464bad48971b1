// The operating-system seam.
//
// One backend per place the tool runs (platform/linux for a station,
// platform/sim for the simulated line) implements these interfaces. One
// instance serves the whole process: `main` (or a test fixture) installs it
// before anything else runs, and everything above the seam reaches the
// operating system only through platform::backend().
#pragma once

#include "platform/deviceio.h"
#include "platform/devicepaths.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/notifications.h"
#include "platform/preload.h"
#include "platform/system.h"
#include "platform/usbtree.h"
#include "platform/volumes.h"

#include <memory>

namespace platform
{

class Backend
{
public:
    virtual ~Backend() = default;
    virtual const char *name() const = 0; // "linux", "sim", ...
    virtual DeviceIo &deviceIo() = 0;
    virtual const DevicePaths &paths() const = 0;
    virtual UsbTree &usbTree() = 0;
    virtual Volumes &volumes() = 0;
    virtual Notifications &notifications() = 0;
    virtual DiskFormatter &formatter() = 0;
    virtual SystemServices &system() = 0;
    // The preload step's access to volumes; a backend without one refuses
    // every disk.
    virtual Preloader &preloader();
};

// Installs the process-wide backend and routes the log's debugger channel
// and error texts through it. Returns the backend it replaced (null for the
// first), so that a test fixture can put it back.
std::unique_ptr<Backend> install(std::unique_ptr<Backend> backend);

// The installed backend. Calling it before install() is a programming error:
// it aborts with a message naming the caller's mistake.
Backend &backend();

// True once a backend is installed.
bool installed();

// Installs a backend for one scope and restores the previous one after it
// (test fixtures).
class ScopedBackend
{
public:
    explicit ScopedBackend(std::unique_ptr<Backend> backend);
    ~ScopedBackend();
    ScopedBackend(const ScopedBackend &) = delete;
    ScopedBackend &operator=(const ScopedBackend &) = delete;
    Backend &get();

private:
    Backend *m_current;
    std::unique_ptr<Backend> m_previous;
};

} // namespace platform
