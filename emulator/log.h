// The emulator's own log: a few lines about what went wrong inside the model
// (a state file that cannot be read, a disk image that cannot be opened).
// It goes to standard error until a sink is installed; the simulated line
// routes it into the host's log.
#pragma once

#include <functional>
#include <string>

namespace emu
{

enum class LogSeverity { Warning, Error };

using LogSink =
    std::function<void(LogSeverity severity, const std::string &where, const std::string &message)>;

// Installs the process-wide sink and returns the one it replaces. An empty
// sink restores the default (standard error). Thread-safe; a sink may be
// called from any thread that drives an enclosure, and is not called again
// once it has been replaced and set_log_sink() has returned. A sink must not
// write into this log itself.
LogSink set_log_sink(LogSink sink);

void log(LogSeverity severity, const std::string &where, const std::string &message);

} // namespace emu
