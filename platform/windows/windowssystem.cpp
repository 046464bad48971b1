/*
 * Turns Windows error codes into text and passes debug lines to the debugger, converting between
 * the system's wide strings and the callers' narrow ones.
 */
#include "platform/windows/windowssystem.h"

#include "platform/windows/win32api.h"

#include <windows.h>

namespace platform::windows
{

bool WindowsSystem::errorText(std::uint32_t code, std::string *text, std::uint32_t *lookupError)
{
    text->clear();
    *lookupError = 0;
    wchar_t *buffer = nullptr;
    // With ALLOCATE_BUFFER the function takes the address of the pointer, hence the cast, and
    // LocalFree must release the text. IGNORE_INSERTS leaves marks such as %1 alone, as no
    // arguments are passed.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    if (n == 0 || !buffer) {
        *lookupError = GetLastError();
        return false;
    }
    std::wstring w(buffer, n);
    LocalFree(buffer);
    // Without the line break the tables end each text with.
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' '))
        w.pop_back();
    *text = narrow(w);
    return true;
}

void WindowsSystem::debugOutput(const char *line, std::size_t length)
{
    // The copy adds the terminating zero that `line` need not have.
    OutputDebugStringW(widen(std::string(line, length)).c_str());
}

} // namespace platform::windows
