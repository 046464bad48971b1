// Hot-plug messages on Windows: a message-only window, created in the thread
// that first calls start() (the GUI thread, whose event loop dispatches its
// messages), registered for the disk, CD-ROM and volume interface classes.
// Each WM_DEVICECHANGE arrival or removal of a started kind reaches the sink
// in that thread, in the order the window received them.
#pragma once

#include "platform/notifications.h"
#include "platform/windows/win32api.h"

#include <cstdint>
#include <mutex>

namespace platform::windows
{

class WindowsNotifications : public Notifications
{
public:
    explicit WindowsNotifications(Win32Api &api) : m_api(api) {}
    ~WindowsNotifications() override;
    WindowsNotifications(const WindowsNotifications &) = delete;
    WindowsNotifications &operator=(const WindowsNotifications &) = delete;

    void setSink(Sink sink) override;
    bool start(std::uint32_t kinds, std::uint32_t *error) override;
    bool stop(std::uint32_t kinds, std::uint32_t *error) override;

    // The window (an HWND), 0 before the first start().
    std::intptr_t window() const { return m_window; }

    // Handles one message of the window; true when it was a device change
    // handed to the sink.
    bool handleMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

private:
    bool ensureWindow(std::uint32_t *error);
    Win32Api &m_api;
    Sink m_sink;
    std::intptr_t m_window = 0;
    Handle m_registrations[3] = {kNoHandle, kNoHandle, kNoHandle}; // disk, CD-ROM, volume
    std::uint32_t m_started = 0;
};

} // namespace platform::windows
