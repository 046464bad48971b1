/*
 * Reports arriving and leaving disks, CD-ROMs and volumes to a sink. start() creates a hidden
 * window on first use and registers it for the wanted device classes; Windows then sends
 * WM_DEVICECHANGE to that window, and its procedure passes the message to handleMessage, which
 * filters it and calls the sink. m_started holds the kinds that are wanted now, m_registrations
 * the matching system handles. The thread that calls start() first owns the window and must run a
 * message loop, or nothing arrives.
 */
#include "platform/windows/windowsnotifications.h"

#include "common/log.h"

#include <windows.h>
// After windows.h.
#include <dbt.h>

#include <cstring>

namespace platform::windows
{

namespace
{

const wchar_t kWindowClass[] = L"mptool.devicechange";

struct KindEntry {
    std::uint32_t kind;
    const char *guid;
};
// The index of an entry is also its slot in m_registrations, so the order here and the loops up to
// 3 belong together.
const KindEntry kKinds[3] = {
    {kNotifyDisk, kGuidDisk}, {kNotifyCdrom, kGuidCdrom}, {kNotifyVolume, kGuidVolume}};

// Writes the GUID as text to compare with the kGuid constants. The comparison is exact, so braces
// and upper-case digits count. The result has 38 characters, which fit into 40 with the
// terminator.
std::string guid_text(const GUID &g)
{
    char t[40];
    std::snprintf(t, sizeof t, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return t;
}

// The user data is null until ensureWindow has stored the object there, so messages sent during
// creation take the default path. TRUE also grants any request to remove a device.
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto *self = reinterpret_cast<WindowsNotifications *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == WM_DEVICECHANGE) {
        self->handleMessage(message, wParam, lParam);
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs the registration once per process and remembers the outcome, a failure included. A class
// that already exists is accepted.
bool register_class()
{
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_procedure;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

} // namespace

// The order matters: registrations end first, then the window loses its pointer to this object, so
// that messages sent during DestroyWindow cannot reach it. Windows lets only the thread that
// created a window destroy it, so the object must end on that thread.
WindowsNotifications::~WindowsNotifications()
{
    std::uint32_t error = 0;
    stop(kNotifyDisk | kNotifyCdrom | kNotifyVolume, &error);
    if (m_window) {
        SetWindowLongPtrW(reinterpret_cast<HWND>(m_window), GWLP_USERDATA, 0);
        DestroyWindow(reinterpret_cast<HWND>(m_window));
    }
}

void WindowsNotifications::setSink(Sink sink)
{
    m_sink = std::move(sink);
}

bool WindowsNotifications::ensureWindow(std::uint32_t *error)
{
    if (m_window)
        return true;
    // A message-only window is never shown and gets no broadcasts; device events reach it because
    // it is registered for them by handle.
    HWND w = register_class() ? CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                                GetModuleHandleW(nullptr), nullptr)
                              : nullptr;
    if (!w) {
        *error = GetLastError();
        return false;
    }
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_window = reinterpret_cast<std::intptr_t>(w);
    return true;
}

// Kinds already registered are skipped, so calling it again only adds what is missing. On a
// failure the kinds registered before it stay active until stop() is called for them.
bool WindowsNotifications::start(std::uint32_t kinds, std::uint32_t *error)
{
    *error = 0;
    if (!ensureWindow(error)) {
        MP_LOG(LogLevel::Critical, "WindowsNotifications::start",
               "The notification window was not created (%u).", unsigned(*error));
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!(kinds & kKinds[i].kind) || m_registrations[i] != kNoHandle)
            continue;
        std::uint32_t e = 0;
        const Handle h = m_api.registerNotification(m_window, kKinds[i].guid, &e);
        if (h == kNoHandle) {
            *error = e ? e : std::uint32_t(ERROR_GEN_FAILURE);
            return false;
        }
        m_registrations[i] = h;
        m_started |= kKinds[i].kind;
    }
    return true;
}

// Tries every wanted kind even after a failure; *error then holds the last one.
bool WindowsNotifications::stop(std::uint32_t kinds, std::uint32_t *error)
{
    *error = 0;
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        if (!(kinds & kKinds[i].kind))
            continue;
        // Cleared before unregistering, so that a message still on its way is dropped by
        // handleMessage.
        m_started &= ~kKinds[i].kind;
        if (m_registrations[i] == kNoHandle)
            continue;
        if (const std::uint32_t e = m_api.unregisterNotification(m_registrations[i]); e != 0) {
            *error = e;
            ok = false;
        }
        // The slot is emptied even when unregistering failed; otherwise a later start() would take
        // the kind for registered and skip it.
        m_registrations[i] = kNoHandle;
    }
    return ok;
}

// Returns true only when the sink was called. Other messages, other device types and kinds not
// started give false.
bool WindowsNotifications::handleMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    if (message != WM_DEVICECHANGE || (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) ||
        !lParam)
        return false;
    const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(lParam);
    // Several structures share this header, so type and size are checked before the longer one is
    // read.
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
        return false;
    const auto *iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(lParam);
    const std::string guid = guid_text(iface->dbcc_classguid);
    std::uint32_t kind = 0;
    for (const KindEntry &k : kKinds)
        if (guid == k.guid)
            kind = k.kind;
    if (!kind || !(m_started & kind) || !m_sink)
        return false;
    // The name runs to its terminator, within the size the header gives.
    const std::size_t room =
        (header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(wchar_t);
    // The name starts at offset 28, so a dbch_size of 228 leaves room for 100 characters; wcsnlen
    // stops there even without a terminator.
    const std::wstring name(iface->dbcc_name, wcsnlen(iface->dbcc_name, room));
    DeviceChange change;
    change.arrival = wParam == DBT_DEVICEARRIVAL;
    change.kind = kind;
    change.interfacePath = narrow(name);
    // The sink runs inside the window procedure, so a slow one holds up the thread's message loop.
    m_sink(change);
    return true;
}

} // namespace platform::windows
