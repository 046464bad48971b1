// The system's own answers to the backend's calls (win32api.h), and a
// recorder that writes each transaction to a file as it passes, so that a
// station with real enclosures can capture a scenario for the replay tests.
#pragma once

#include "platform/windows/win32api.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace platform::windows
{

class RealWin32Api : public Win32Api
{
public:
    Answer transact(const Call &call) override;
};

// Passes every call on and appends "<call> -> <answer>" to a file.
class RecordingWin32Api : public Win32Api
{
public:
    RecordingWin32Api(std::unique_ptr<Win32Api> inner, const std::string &path);
    ~RecordingWin32Api() override;
    RecordingWin32Api(const RecordingWin32Api &) = delete;
    RecordingWin32Api &operator=(const RecordingWin32Api &) = delete;
    Answer transact(const Call &call) override;
    bool recording() const { return m_file != nullptr; }

private:
    std::unique_ptr<Win32Api> m_inner;
    std::mutex m_mutex;
    std::FILE *m_file = nullptr;
};

// The environment variable that names a recording file.
constexpr const char *kRecordVariable = "MPTOOL_WIN32_RECORD";

// The real calls, recorded when kRecordVariable names a file.
std::unique_ptr<Win32Api> make_system_api();

} // namespace platform::windows
