#include "emulator/log.h"

#include <cstdio>
#include <mutex>

namespace emu
{

namespace
{

std::mutex &sink_mutex()
{
    static std::mutex m;
    return m;
}

LogSink &installed_sink()
{
    static LogSink sink;
    return sink;
}

void to_stderr(LogSeverity severity, const std::string &where, const std::string &message)
{
    std::fprintf(stderr, "emulator %s: %s: %s\n", severity == LogSeverity::Error ? "error" : "warning",
                 where.c_str(), message.c_str());
}

} // namespace

LogSink set_log_sink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(sink_mutex());
    LogSink previous = std::move(installed_sink());
    installed_sink() = std::move(sink);
    return previous;
}

void log(LogSeverity severity, const std::string &where, const std::string &message)
{
    // Lines are rare (failures only): holding the lock while the sink runs
    // keeps a replaced sink from being called after set_log_sink() returns.
    std::lock_guard<std::mutex> lock(sink_mutex());
    if (!installed_sink()) {
        to_stderr(severity, where, message);
        return;
    }
    try {
        installed_sink()(severity, where, message);
    } catch (...) {
        to_stderr(severity, where, message); // a failing sink must not end the command that logged
    }
}

} // namespace emu
