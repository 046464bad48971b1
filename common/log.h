// Logging and the error convention shared by every layer.
//
// A line is: the level tag, the caller's qualified function name, "(", the
// source line, ") ", the formatted message and "\n". Calls below the output
// threshold return at once without formatting anything (unless a test installs
// the below-threshold hook). Each line goes, as one
// piece, to the debugger output channel (standard error unless a backend
// replaces it) and to the message handler hook (the Qt layers forward it to
// Qt's message handler). Lines from several threads never split.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

enum class LogLevel : std::uint8_t {
    Trace = 0,    // constructor / destructor traces
    Debug = 1,    // progress
    Warning = 2,  // recoverable conditions
    Critical = 3, // every failure
    Fatal = 4,    // defined, unused
};

// Levels below this are neither formatted nor output.
constexpr std::uint8_t kLogThreshold = 2;
// printf-style format checking. On Windows the C library's own printf knows
// neither %zu nor %lld; the build uses the compiler runtime's C99 printf
// (__USE_MINGW_ANSI_STDIO) and checks formats by its rules.
#if defined(__MINGW32__)
#define MP_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define MP_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// Largest message part, in characters, of the narrow and the wide variant.
constexpr std::size_t kLogMessageMax = 4095;
constexpr std::size_t kLogMessageMaxWide = 2047;

// The source file is accepted and never printed.
void write_log(LogLevel level, const char *file, const char *function, int line, const char *format, ...)
    MP_PRINTF_FORMAT(5, 6);

// Wide variant. In the format, "%s" and "%ls" both take a wide string and
// "%c" a wide character, as wide printf does on the station's original
// platform; "%hs" takes a narrow string.
void write_log_w(LogLevel level, const wchar_t *file, const wchar_t *function, int line,
                 const wchar_t *format, ...);

// The system's message text for an error code (at most 255 characters). When
// the code has no text: "Format message failed.Error: %d" with the lookup's
// own error code. The text belongs to the caller.
std::string system_error_text(std::uint32_t code);
std::wstring system_error_text_w(std::uint32_t code);

// A runtime error whose what() is the printf-formatted text.
std::runtime_error format_runtime_error(const char *format, ...) MP_PRINTF_FORMAT(1, 2);

// Caller-side shorthand: MP_LOG(LogLevel::Critical, "SptiUsb_p::read_flash", "Error: 0x%x.", rc)
#define MP_LOG(level, function, ...) write_log((level), __FILE__, (function), __LINE__, __VA_ARGS__)
#define MP_LOG_W(level, function, ...) write_log_w((level), __FILEW__, (function), __LINE__, __VA_ARGS__)
#define MP_WIDEN2(x) L##x
#define MP_WIDEN(x) MP_WIDEN2(x)
#ifndef __FILEW__
#define __FILEW__ MP_WIDEN(__FILE__)
#endif

namespace mplog
{

// Where finished lines go and where error texts come from. The platform
// installs its own; the defaults write to standard error and know no texts.
struct Hooks {
    // The debugger output channel. Receives one complete line.
    void (*debug_output)(const char *line, std::size_t length) = nullptr;
    // The second output (Qt's message handler in the Qt layers). One complete line.
    void (*message_handler)(const char *line, std::size_t length) = nullptr;
    // Looks up the text of an error code; false when the code has none, with
    // the lookup's own error code in *lookup_error.
    bool (*error_text)(std::uint32_t code, std::string *text, std::uint32_t *lookup_error) = nullptr;
    // Lines below the output threshold, formatted only while this is set and
    // given to it alone, never to the two outputs: tests see what a debug line
    // would carry (a credential, say) in a build that never prints it.
    void (*below_threshold)(const char *line, std::size_t length) = nullptr;
};

// Installs the hooks (null members keep the defaults). Not thread-safe against
// concurrent logging: call it at start-up or in a test fixture.
void set_hooks(const Hooks &hooks);
Hooks hooks();

// True while the calling thread is inside the message-handler hook of a log
// line, so that an installed Qt handler can tell forwarded lines apart.
bool forwarding_line();

// Error code of a failed text lookup, as the Windows lookup reports it.
constexpr std::uint32_t kLookupNotFound = 317;

} // namespace mplog
