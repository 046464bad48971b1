// The transaction text of the Win32 seam: what a recorder writes, a replay
// reads back to the same call and answer, whatever the values hold; the
// replay's order of answers, its overrides and its misses.
#include "platform/windows/realwin32api.h"
#include "platform/windows/replaywin32api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace
{

using namespace platform::windows;

TEST(Win32Transactions, ALineReadsBackToTheSameCallAndAnswer)
{
    // Each value strains the line format in its own way: blanks and quotes, a backslash at the
    // end, control characters, bytes above 127, and the signs = and -> that divide the line
    // itself.
    const std::vector<std::string> values = {
        "plain",
        "",
        "with blanks",
        "\"quoted\" and \\ backslash",
        "C:\\Windows\\",
        "line\nbreak\r\ttab\x7f",
        "Z\xc3\xbcrich",
        "=starts with an equals sign",
        "->",
    };
    for (const std::string &v : values) {
        // The value stands on both sides of the arrow and something follows it each time, so a
        // value read too far would swallow its neighbour. The name "out" is used twice because an
        // answer may hold several values of one name, in order.
        Call c("Name");
        c.arg("a", v).arg("b", "x");
        Answer a;
        a.error = 1167;
        a.add("out", v).add("out", "second");
        Call c2("");
        Answer a2;
        ASSERT_TRUE(parse_transaction(transaction_line(c, a), &c2, &a2)) << transaction_line(c, a);
        EXPECT_EQ(c2.text(), c.text());
        EXPECT_EQ(c2.arg("a"), v);
        EXPECT_EQ(a2.error, 1167u);
        EXPECT_EQ(a2.values("out"), (std::vector<std::string>{v, "second"}));
    }
    // In turn: no arrow, a quote left open, an argument without =, a \x escape with one digit, and
    // an empty line.
    for (const char *bad : {"Name a=1", "Name a=\"open -> error=0", "Name novalue -> error=0",
                            "Name a=\"\\x4\" -> error=0", ""}) {
        Call c("");
        Answer a;
        EXPECT_FALSE(parse_transaction(bad, &c, &a)) << bad;
    }
}

TEST(Win32Transactions, AReplayAnswersInOrderThenRepeatsTheLastAndKeepsItsMisses)
{
    ReplayWin32Api api;
    // Two answers to the same call are used up in the order they were added, and the last one then
    // stays.
    ASSERT_TRUE(api.add("GetWindowsDirectoryW -> error=0 path=C:\\Windows"));
    ASSERT_TRUE(api.add("GetWindowsDirectoryW -> error=0 path=D:\\Windows"));
    EXPECT_EQ(api.windowsFolder(), "C:\\Windows");
    EXPECT_EQ(api.windowsFolder(), "D:\\Windows");
    EXPECT_EQ(api.windowsFolder(), "D:\\Windows");
    EXPECT_TRUE(api.misses().empty());

    // An override takes the place of the recorded answers, including the D: one that was being
    // repeated.
    api.answer(Call("GetWindowsDirectoryW"), Answer().add("path", "E:\\W"));
    EXPECT_EQ(api.windowsFolder(), "E:\\W");

    std::uint32_t error = 0;
    // A call without an answer behaves like a file that is not found (error 2) and is kept in
    // misses() as the text of the call.
    EXPECT_EQ(api.createFile("\\\\.\\PHYSICALDRIVE9", 0, 3, &error), kNoHandle);
    EXPECT_EQ(error, 2u);
    ASSERT_EQ(api.misses().size(), 1u);
    EXPECT_EQ(api.misses()[0], "CreateFileW path=\\\\.\\PHYSICALDRIVE9 access=0 share=3");
    // Three calls before the override and one after it.
    EXPECT_EQ(api.count("GetWindowsDirectoryW"), 4u);
}

TEST(Win32Transactions, ARecordingReplaysAsTheCallsWereAnswered)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "mptool-win32-recording.replay";
    std::filesystem::remove(file);
    // A replay plays the part of the system, so the answers that reach the recorder are known.
    auto inner = std::make_unique<ReplayWin32Api>();
    ASSERT_TRUE(inner->add("FindVolumes -> error=0 volume=\\\\?\\Volume{1}\\ volume=\\\\?\\Volume{2}\\"));
    ASSERT_TRUE(
        inner->add("GetVolumeInformationW root=E:\\ -> error=0 label=\"my stick\" fs=exFAT flags=524288"));
    {
        // The recorder takes over inner, which must not be used afterwards. The block destroys the
        // recorder, so the file is finished before it is loaded.
        RecordingWin32Api recorder(std::move(inner), file.string());
        ASSERT_TRUE(recorder.recording());
        EXPECT_EQ(recorder.volumeNames().size(), 2u);
        VolumeFacts facts;
        EXPECT_EQ(recorder.volumeInformation("E:\\", &facts), 0u);
        std::uint32_t error = 0;
        // inner has no answer for this call. The recorder writes the failure down like any other
        // answer, so the second replay finds it.
        recorder.createFile("\\\\.\\CDROM4", 0, 3, &error);
    }
    ReplayWin32Api replay;
    std::string why;
    ASSERT_TRUE(replay.load(file.string(), &why)) << why;
    EXPECT_EQ(replay.volumeNames(), (std::vector<std::string>{"\\\\?\\Volume{1}\\", "\\\\?\\Volume{2}\\"}));
    VolumeFacts facts;
    EXPECT_EQ(replay.volumeInformation("E:\\", &facts), 0u);
    EXPECT_EQ(facts.label, "my stick");
    // The number went through the file as text and must come back unchanged.
    EXPECT_EQ(facts.flags, 524288u);
    std::uint32_t error = 0;
    EXPECT_EQ(replay.createFile("\\\\.\\CDROM4", 0, 3, &error), kNoHandle);
    EXPECT_EQ(error, 2u);
    EXPECT_TRUE(replay.misses().empty()); // the failed open was recorded as such
    std::filesystem::remove(file);
}

} // namespace
