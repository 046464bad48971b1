// The preload step's way onto a bridge's volume on Windows. The volume is
// opened only through the format step's gate (the disk is behind the checked
// bridge in its present arrival, that device proved to be a bridge, the disk
// holds neither the Windows folder nor a page file) and only at the drive
// letter of that disk's volume. Writes go below the drive's root only, each
// file is flushed with FlushFileBuffers, read-backs bypass the cache, and the
// release flushes and dismounts the volume so that it can be unplugged.
#pragma once

#include "platform/preload.h"
#include "platform/windows/win32api.h"

#include <functional>
#include <string>
#include <vector>

namespace platform::windows
{

class WindowsVolumes;

// Splits a relative path ('/'-separated, "" for the root) into its parts.
// Empty when fine, else why it is refused: an empty part, "." or "..", a
// character a Windows name may not hold (\ : * ? " < > | or a control
// character), or a part ending in a dot or a blank (Windows would drop it,
// so the name would reach another file).
std::string split_relative(const std::string &relative, std::vector<std::string> *parts);

class WindowsPreloader : public Preloader
{
public:
    using Answered = std::function<bool(const UsbDeviceIdentity &)>;
    // `rootOfDrive` gives the folder a drive's files are written below
    // ("E:" -> "E:\"); tests put a folder of their own there.
    WindowsPreloader(Win32Api &api, WindowsVolumes &volumes, Answered answered,
                     std::function<std::string(const std::string &drive)> rootOfDrive = {});
    PreloadOpen open(const std::string &devicePath, const UsbDeviceIdentity &checked) override;

private:
    Win32Api &m_api;
    WindowsVolumes &m_volumes;
    Answered m_answered;
    std::function<std::string(const std::string &)> m_rootOfDrive;
};

} // namespace platform::windows
