// Formatting a bridge's disk on Windows: diskpart cleans the disk, writes
// the partition table, makes one primary partition, quick-formats it and
// assigns a drive letter; the label is then set through the volume call
// (never through a command line, so no label text is ever read as a
// command); the result is read back from the disk and the volume.
#pragma once

#include "platform/formatter.h"
#include "platform/windows/win32api.h"
#include "platform/windows/windowsgate.h"

#include <chrono>
#include <functional>
#include <string>

namespace platform::windows
{

class WindowsVolumes;

struct WindowsFormatPlan {
    std::uint32_t disk = 0;
    std::string style;      // "gpt" or "mbr"
    std::string fileSystem; // "exfat" or "ntfs"
    std::string label;      // UTF-8, set after the format; empty for none
};

// Checks a request and fills the plan: style "GPT" or "MBR" and file
// system "exFAT" or "NTFS" (any case), a label of valid UTF-8 within the
// file system's limit (exFAT 11, NTFS 32 UTF-16 units) without control
// characters or any of " * / : < > ? \ |. Empty when fine, else the reason.
std::string check_windows_format_request(const FormatRequest &request, std::uint32_t disk,
                                         WindowsFormatPlan *plan);

// The diskpart script of a plan. Every value in it comes from the plan's
// fixed choices and the disk number, never from the request's text.
std::string diskpart_script(const WindowsFormatPlan &plan);

class WindowsFormatter : public DiskFormatter
{
public:
    using Answered = std::function<bool(const UsbDeviceIdentity &)>;
    WindowsFormatter(Win32Api &api, WindowsVolumes &volumes, Answered answered);
    int format(const FormatRequest &request, std::string *output) override;

    // How long diskpart may take, and how long the new volume may take to
    // get its drive letter.
    std::chrono::milliseconds toolTimeout = std::chrono::minutes(5);
    std::chrono::milliseconds driveTimeout = std::chrono::seconds(15);

private:
    WindowsGateDecision gate(std::uint32_t disk, const UsbDeviceIdentity &checked);
    Win32Api &m_api;
    WindowsVolumes &m_volumes;
    Answered m_answered;
};

} // namespace platform::windows
