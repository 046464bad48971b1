// The platform backend of a Windows station: SCSI pass-through on the device
// paths, the USB tree through SetupAPI, the configuration manager and the hub
// driver, volumes, device-change messages on a message-only window, and
// formatting with diskpart. Every system call goes through one Win32Api
// (win32api.h), so that tests can replay a station's answers.
#pragma once

#include "platform/platform.h"

#include <memory>

namespace platform::windows
{

class Win32Api;

// The backend over the system's calls (recorded when MPTOOL_WIN32_RECORD names a file).
std::unique_ptr<platform::Backend> makeBackend();

// The backend over the given calls (tests: a replay).
std::unique_ptr<platform::Backend> makeBackend(std::unique_ptr<Win32Api> api);

} // namespace platform::windows
