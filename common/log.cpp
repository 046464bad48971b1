#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <vector>

namespace
{

mplog::Hooks g_hooks;
std::mutex g_output_mutex;
thread_local bool t_forwarding = false;

const char *level_tag(std::uint8_t level)
{
    switch (level) {
    case 0:
    case 1:
        return "[DEBUG]";
    case 2:
        return "[WARNING]";
    case 3:
        return "[CRITICAL]";
    case 4:
        return "[FATAL]";
    default:
        return "";
    }
}

void write_all(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// A copy of the below-threshold hook that a debug line reads without taking
// the output lock: null (the line is dropped at once) unless a test set it.
std::atomic<void (*)(const char *, std::size_t)> g_below_threshold{nullptr};

bool below_threshold_wanted()
{
    return g_below_threshold.load(std::memory_order_acquire) != nullptr;
}

void emit_line(const std::string &line, bool below_threshold)
{
    // One lock for both outputs: a line is never split and both outputs see
    // the lines in the same order.
    std::lock_guard<std::mutex> lock(g_output_mutex);
    if (below_threshold) {
        if (g_hooks.below_threshold)
            g_hooks.below_threshold(line.data(), line.size());
        return;
    }
    if (g_hooks.debug_output)
        g_hooks.debug_output(line.data(), line.size());
    else
        write_all(STDERR_FILENO, line.data(), line.size());
    if (g_hooks.message_handler) {
        t_forwarding = true;
        g_hooks.message_handler(line.data(), line.size());
        t_forwarding = false;
    }
}

// Wide formats follow the other platform's rules: "%s" and "%c" take wide
// arguments. glibc's wide printf reads them as narrow, so rewrite the
// conversions to "%ls" / "%lc", and "%hs" / "%hc" to the narrow "%s" / "%c".
std::wstring native_wide_format(const wchar_t *format)
{
    std::wstring out;
    for (const wchar_t *p = format; *p;) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == L'%') {
            out += *p++;
            continue;
        }
        // flags, width, precision
        while (*p && std::wcschr(L"-+ #0123456789.*'", *p))
            out += *p++;
        // length modifiers
        std::wstring length;
        while (*p && std::wcschr(L"hlLqjzt", *p))
            length += *p++;
        if (*p == L's' || *p == L'c') {
            if (length.empty())
                out += L'l';
            else if (length != L"h")
                out += length;
            out += *p++;
        } else {
            out += length;
            if (*p)
                out += *p++;
        }
    }
    return out;
}

std::string narrow_from_wide(const std::wstring &wide)
{
    std::string out;
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (wchar_t wc : wide) {
        std::size_t n = std::wcrtomb(buf, wc, &state);
        if (n == static_cast<std::size_t>(-1)) {
            out += '?';
            state = std::mbstate_t{};
        } else {
            out.append(buf, n);
        }
    }
    return out;
}

std::string line_prefix(std::uint8_t level, const std::string &function, int line)
{
    std::string out = level_tag(level);
    out += function;
    out += '(';
    out += std::to_string(line);
    out += ") ";
    return out;
}

} // namespace

void write_log(LogLevel level, const char * /*file*/, const char *function, int line, const char *format, ...)
{
    const auto lv = static_cast<std::uint8_t>(level);
    const bool below = lv < kLogThreshold;
    if (below && !below_threshold_wanted())
        return;

    // On a formatting error the buffer keeps what was formatted before it; it
    // starts zeroed so that it never holds anything else.
    char message[kLogMessageMax + 1] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format ? format : "", args);
    va_end(args);
    message[kLogMessageMax] = '\0';

    std::string out = line_prefix(lv, function ? function : "", line);
    out += message;
    out += '\n';
    emit_line(out, below);
}

void write_log_w(LogLevel level, const wchar_t * /*file*/, const wchar_t *function, int line,
                 const wchar_t *format, ...)
{
    const auto lv = static_cast<std::uint8_t>(level);
    const bool below = lv < kLogThreshold;
    if (below && !below_threshold_wanted())
        return;

    wchar_t message[kLogMessageMaxWide + 1] = {};
    const std::wstring native = native_wide_format(format ? format : L"");
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(message, kLogMessageMaxWide + 1, native.c_str(), args);
    va_end(args);
    if (n < 0) {
        // glibc returns -1 both on a formatting error and on truncation; the
        // buffer then holds what fitted. Terminate it at its last position.
        message[kLogMessageMaxWide] = L'\0';
    }

    std::string out = line_prefix(lv, narrow_from_wide(function ? function : L""), line);
    out += narrow_from_wide(message);
    out += '\n';
    emit_line(out, below);
}

std::string system_error_text(std::uint32_t code)
{
    std::string text;
    std::uint32_t lookup_error = mplog::kLookupNotFound;
    if (g_hooks.error_text && g_hooks.error_text(code, &text, &lookup_error)) {
        if (text.size() > 255)
            text.resize(255);
        return text;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "Format message failed.Error: %d", static_cast<int>(lookup_error));
    return buf;
}

std::wstring system_error_text_w(std::uint32_t code)
{
    const std::string narrow = system_error_text(code);
    std::wstring out;
    std::mbstate_t state{};
    const char *p = narrow.c_str();
    const char *end = p + narrow.size();
    while (p < end && out.size() < 255) {
        wchar_t wc;
        std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
        if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            wc = static_cast<unsigned char>(*p);
            n = 1;
            state = std::mbstate_t{};
        }
        out += wc;
        p += n;
    }
    return out;
}

std::runtime_error format_runtime_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buf(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        text.assign(buf.data(), static_cast<std::size_t>(length));
    }
    va_end(args);
    return std::runtime_error(text);
}

namespace mplog
{

void set_hooks(const Hooks &hooks)
{
    std::lock_guard<std::mutex> lock(g_output_mutex);
    g_hooks = hooks;
    g_below_threshold.store(hooks.below_threshold, std::memory_order_release);
}

Hooks hooks()
{
    std::lock_guard<std::mutex> lock(g_output_mutex);
    return g_hooks;
}

bool forwarding_line()
{
    return t_forwarding;
}

} // namespace mplog
