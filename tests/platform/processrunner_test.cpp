// The process runner: a program of the system folders with an argument list,
// its input, its interleaved output and exit status, the time limit, and the
// names it refuses to look up.
#include "platform/processrunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using platform::ProcessRunner;

struct Case {
    const char *what;
    std::string program;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::vector<std::string> printed; // each somewhere in the output
};

TEST(ProcessRunner, RunsAProgramWithItsInputAndCollectsOutputAndStatus)
{
#ifdef _WIN32
    const std::vector<Case> runs = {
        {"input to output", "find", {"x"}, "ax\nb\nxy\n", 0, {"ax", "xy"}},
        {"standard error and the exit status",
         "cmd",
         {"/c", "echo", "out", "&", "echo", "err", "1>&2", "&", "exit", "3"},
         "",
         3,
         {"out", "err"}},
        {"an argument with blanks and quotes", "cmd", {"/c", "echo", "a \"b\" c"}, "", 0, {"a \\\"b\\\" c"}},
    };
#else
    const std::vector<Case> runs = {
        {"input to output", "cat", {}, "ax\nb\n", 0, {"ax\nb\n"}},
        {"standard error and the exit status",
         "sh",
         {"-c", "echo out; echo err >&2; exit 3"},
         "",
         3,
         {"out", "err"}},
        {"an argument with blanks and quotes", "echo", {"a \"b\" c"}, "", 0, {"a \"b\" c\n"}},
    };
#endif
    for (const Case &r : runs) {
        SCOPED_TRACE(r.what);
        const platform::ProcessResult result = ProcessRunner::run(r.program, r.args, r.input);
        EXPECT_TRUE(result.started);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, r.exitCode);
        for (const std::string &text : r.printed)
            EXPECT_NE(result.output.find(text), std::string::npos) << result.output;
    }
}

// A program that never ends is ended at the time limit, and the call returns.
TEST(ProcessRunner, EndsTheProgramAtTheTimeLimit)
{
#ifdef _WIN32
    const platform::ProcessResult result = ProcessRunner::run(
        "cmd", {"/c", "for", "/l", "%i", "in", "(0,0,1)", "do", "rem"}, {}, std::chrono::milliseconds(300));
#else
    const platform::ProcessResult result =
        ProcessRunner::run("sleep", {"600"}, {}, std::chrono::milliseconds(300));
#endif
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
}

// Only bare names of the system folders: neither a path nor a name that the
// caller's PATH or the current folder would find.
TEST(ProcessRunner, RefusesPathsAndUnknownNames)
{
#ifdef _WIN32
    const std::vector<std::string> names = {
        "", "no-such-program", "C:\\windows\\system32\\cmd.exe", "..\\system32\\cmd", "system32/cmd", ".."};
#else
    const std::vector<std::string> names = {"", "no-such-program", "/bin/sh", "../bin/sh", "bin/sh"};
#endif
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const platform::ProcessResult result = ProcessRunner::run(name, {});
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.output, name + ": not found\n");
    }
}

} // namespace
