// Runs one external program with an argument list (never through a shell)
// and collects what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform
{

struct ProcessResult {
    bool started = false;  // false: the program was not found or could not start
    bool timedOut = false; // killed after the time limit
    int exitCode = -1;     // the exit status; -1 when it did not exit normally
    std::string output;    // standard output and standard error, interleaved
};

class ProcessRunner
{
public:
    // `program` is a bare name, looked up only in the system's program
    // folders (/usr/sbin, /usr/bin, /sbin, /bin; on Windows the system
    // folder, with ".exe" added to a name without an extension), so that
    // neither the caller's PATH, the current folder nor a path in the
    // arguments decides what runs. The child gets `input` on its standard
    // input, LC_ALL=C.UTF-8 (untranslated messages, and labels beyond ASCII
    // reach the tools intact) and a fixed PATH; on Windows an environment of
    // the system folders alone, and the arguments quoted as the C runtime
    // reads them. At the time limit the child is ended, on Windows with every
    // process it started.
    static ProcessResult run(const std::string &program, const std::vector<std::string> &args,
                             const std::string &input = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // The command line for the log: the program and its arguments, blank separated.
    static std::string describe(const std::string &program, const std::vector<std::string> &args);
};

} // namespace platform
