/*
 * Checks the text the logging functions produce by swapping their process-wide hooks for ones that
 * record it. SetUp installs hooks that append each finished line to two static lists, one per
 * output; a test then writes a line and compares the lists with the exact text. Tests that need
 * another hook copy the installed set, add to it and install it again, and TearDown puts back the
 * set saved at the start. The exception formatter needs no hooks, and the thread test goes without
 * the fixture, using default hooks and a redirected standard error.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Captures what reaches both outputs; restores the previous hooks afterwards.
class LogCapture : public ::testing::Test
{
protected:
    // Static, because the hook lambdas capture nothing and so cannot reach a fixture object. The
    // list outlives each test, which is why SetUp clears it.
    static std::vector<std::string> &debug()
    {
        static std::vector<std::string> v;
        return v;
    }
    static std::vector<std::string> &handler()
    {
        static std::vector<std::string> v;
        return v;
    }

    void SetUp() override
    {
        // Must come before set_hooks, or TearDown would restore the capturing hooks instead of the
        // earlier ones.
        saved = mplog::hooks();
        debug().clear();
        handler().clear();
        // Starts from a default Hooks rather than the saved set, so hooks not assigned here, such
        // as below_threshold and error_text, keep their defaults.
        mplog::Hooks h;
        h.debug_output = [](const char *l, std::size_t n) { debug().emplace_back(l, n); };
        h.message_handler = [](const char *l, std::size_t n) {
            // The flag has to be set while the handler runs and clear again once write_log
            // returns; the first test checks the second half.
            EXPECT_TRUE(mplog::forwarding_line());
            handler().emplace_back(l, n);
        };
        mplog::set_hooks(h);
    }
    void TearDown() override { mplog::set_hooks(saved); }

    mplog::Hooks saved;
};

TEST_F(LogCapture, LineHasTagFunctionLineAndMessage)
{
    write_log(LogLevel::Critical, "spti_p.cpp", "SptiUsb_p::read_flash", 115,
              "Error: 0x%x. (QNZ_CMD = 0x%02x)", 2, 0x92);
    // An ASSERT, since indexing an empty list on the next line would be undefined.
    ASSERT_EQ(debug().size(), 1u);
    EXPECT_EQ(debug()[0], "[CRITICAL]SptiUsb_p::read_flash(115) Error: 0x2. (QNZ_CMD = 0x92)\n");
    ASSERT_EQ(handler().size(), 1u);
    EXPECT_EQ(handler()[0], debug()[0]);
    EXPECT_FALSE(mplog::forwarding_line());
    // The file name is an argument of the call but is no part of the line.
    EXPECT_EQ(debug()[0].find("spti_p.cpp"), std::string::npos);
}

TEST_F(LogCapture, TagsByLevel)
{
    // Levels are plain integers so that 5 and 200, which get no tag at all, can be passed through
    // the cast.
    const struct {
        int level;
        const char *line;
    } cases[] = {
        {2, "[WARNING]F::g(7) m\n"}, {3, "[CRITICAL]F::g(7) m\n"}, {4, "[FATAL]F::g(7) m\n"},
        {5, "F::g(7) m\n"},          {200, "F::g(7) m\n"},
    };
    for (const auto &c : cases) {
        // Emptied for each case, so that index 0 is the line of this level.
        debug().clear();
        write_log(static_cast<LogLevel>(c.level), "f.cpp", "F::g", 7, "m");
        ASSERT_EQ(debug().size(), 1u) << c.level;
        EXPECT_EQ(debug()[0], c.line);
    }
}

TEST_F(LogCapture, BelowThresholdFormatsNothing)
{
    // A bad pointer for "%s": formatting it would crash, so nothing may format it.
    const char *poison = reinterpret_cast<const char *>(std::uintptr_t{1});
    write_log(LogLevel::Trace, "f.cpp", "F::g", 1, "%s", poison);
    write_log(LogLevel::Debug, "f.cpp", "F::g", 1, "%s", poison);
    // The wide function has its own format string, so it is checked against the bad pointer as
    // well.
    write_log_w(LogLevel::Debug, L"f.cpp", L"F::g", 1, L"%s", reinterpret_cast<const wchar_t *>(poison));
    EXPECT_TRUE(debug().empty());
    EXPECT_TRUE(handler().empty());
}

// With the below-threshold hook installed, a debug line is formatted as any
// other and reaches that hook alone, never the two outputs.
TEST_F(LogCapture, BelowThresholdLinesReachOnlyTheirHook)
{
    // Static so that the lambda can use it without a capture; cleared because it would keep its
    // lines if the test were repeated in one run.
    static std::vector<std::string> below;
    below.clear();
    // Copies the fixture's hooks, so the two recording outputs stay in place and can show that
    // they received nothing from below the threshold.
    mplog::Hooks h = mplog::hooks();
    h.below_threshold = [](const char *l, std::size_t n) { below.emplace_back(l, n); };
    mplog::set_hooks(h);
    write_log(LogLevel::Trace, "f.cpp", "F::g", 1, "t %d", 1);
    write_log(LogLevel::Debug, "f.cpp", "F::g", 2, "d %s", "x");
    write_log_w(LogLevel::Debug, L"f.cpp", L"F::g", 3, L"w %s", L"y");
    write_log(LogLevel::Warning, "f.cpp", "F::g", 4, "shown");
    // Trace lines carry the [DEBUG] tag too, and the wide call arrives as narrow text in the same
    // list.
    EXPECT_EQ(below, (std::vector<std::string>{"[DEBUG]F::g(1) t 1\n", "[DEBUG]F::g(2) d x\n",
                                               "[DEBUG]F::g(3) w y\n"}));
    EXPECT_EQ(debug(), (std::vector<std::string>{"[WARNING]F::g(4) shown\n"}));
    EXPECT_EQ(handler(), debug());
}

// The message alone is limited, to 4095 characters for the narrow call and 2047 for the wide one;
// prefix and newline come on top. The third message is exactly 4095 long and passes uncut.
TEST_F(LogCapture, LongMessagesAreCutAndKeepTheirNewline)
{
    const std::string big(10000, 'x');
    write_log(LogLevel::Warning, "f.cpp", "F::g", 1, "%s", big.c_str());
    const std::wstring wbig(10000, L'y');
    write_log_w(LogLevel::Warning, L"f.cpp", L"F::g", 1, L"%s", wbig.c_str());
    write_log(LogLevel::Warning, "f.cpp", "F::g", 1, "%s", std::string(4095, 'z').c_str());
    ASSERT_EQ(debug().size(), 3u);
    const std::string prefix = "[WARNING]F::g(1) ";
    EXPECT_EQ(debug()[0], prefix + std::string(4095, 'x') + "\n");
    EXPECT_EQ(debug()[1], prefix + std::string(2047, 'y') + "\n");
    EXPECT_EQ(debug()[2], prefix + std::string(4095, 'z') + "\n");
}

// A conversion that fails part-way keeps the text formatted before it.
TEST_F(LogCapture, FormattingErrorKeepsWhatWasFormatted)
{
    const wchar_t bad[] = {static_cast<wchar_t>(-1), 0}; // no character in any locale
    write_log(LogLevel::Critical, "f.cpp", "F::g", 3, "kept %d then %ls", 5, bad);
    ASSERT_EQ(debug().size(), 1u);
    EXPECT_EQ(debug()[0], "[CRITICAL]F::g(3) kept 5 then \n");

    write_log_w(LogLevel::Critical, L"f.cpp", L"F::g", 4, L"wide %d then %hs", 6, "\xff\xfe");
    ASSERT_EQ(debug().size(), 2u);
    // Only the start and the final newline are fixed, because what the two bytes convert to
    // depends on the locale.
    EXPECT_EQ(debug()[1].rfind("[CRITICAL]F::g(4) wide 6 then ", 0), 0u) << debug()[1];
    EXPECT_EQ(debug()[1].back(), '\n');
}

TEST_F(LogCapture, WideFormatTakesWideStrings)
{
    // In this wide format %s takes a wide string, as %ls does, and %hs a narrow one. Standard C
    // would read %s as narrow here.
    write_log_w(LogLevel::Critical, L"f.cpp", L"PG_p::PGParam_Read", 42,
                L"PGParam_Read %ls Failed. %s|%c|%hs|%d%%", L"configure/a.cfg", L"wide", L'W', "narrow", 5);
    ASSERT_EQ(debug().size(), 1u);
    EXPECT_EQ(debug()[0],
              "[CRITICAL]PG_p::PGParam_Read(42) PGParam_Read configure/a.cfg Failed. wide|W|narrow|5%\n");
}

TEST_F(LogCapture, UnknownErrorCodeGivesFallbackText)
{
    EXPECT_EQ(system_error_text(0xDEAD), "Format message failed.Error: 317");
    EXPECT_EQ(system_error_text_w(0xDEAD), L"Format message failed.Error: 317");

    mplog::Hooks h = mplog::hooks();
    // The hook either fills the text and returns true, or returns false and sets the number that
    // ends the fallback text: code 32 gives "Error: 15100".
    h.error_text = [](std::uint32_t code, std::string *text, std::uint32_t *lookup) {
        if (code == 31) {
            *text = "A device attached to the system is not functioning.";
            return true;
        }
        *lookup = 15100;
        return false;
    };
    mplog::set_hooks(h);
    EXPECT_EQ(system_error_text(31), "A device attached to the system is not functioning.");
    EXPECT_EQ(system_error_text_w(31), L"A device attached to the system is not functioning.");
    EXPECT_EQ(system_error_text(32), "Format message failed.Error: 15100");
}

TEST(FormatRuntimeError, FormatsLikePrintf)
{
    EXPECT_STREQ(format_runtime_error("Check icseries error. %d", -2).what(), "Check icseries error. -2");
    EXPECT_STREQ(format_runtime_error(
                     "CRC Error: when reading %u. CRC Error: chkCRCval = %u. CRC Error: fwsig.CRC32 = %u",
                     70000u, 1u, 2u)
                     .what(),
                 "CRC Error: when reading 70000. CRC Error: chkCRCval = 1. CRC Error: fwsig.CRC32 = 2");
    const std::string big(20000, 'q');
    // Unlike a log line, an exception text is not cut: all 20000 characters come back.
    EXPECT_EQ(std::string(format_runtime_error("bin = %s", big.c_str()).what()), "bin = " + big);
    EXPECT_STREQ(format_runtime_error("Read binfile failed.").what(), "Read binfile failed.");
    // C99's size and long-long conversions, which the Windows C library's own printf lacks.
    EXPECT_STREQ(format_runtime_error("piece %zu at 0x%llx", std::size_t{3}, 0x123456789ull).what(),
                 "piece 3 at 0x123456789");
}

// Many threads writing long lines to the real standard error: every line
// arrives whole.
TEST(LogThreads, LinesNeverSplit)
{
    // A writable array, because mkstemp replaces the X characters in place; the same name is used
    // later to read and remove the file.
    char path[] = "/tmp/mptool-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);

    const mplog::Hooks saved = mplog::hooks();
    mplog::set_hooks(mplog::Hooks{});
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and length, from 3000 to 4050 characters, all under
            // the 4095 limit, so a mixed or shortened line cannot match.
            const std::string body(3000 + t * 150, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                write_log(LogLevel::Warning, "f.cpp", "T::run", t, "%s", body.c_str());
        });
    }
    // All writers must finish before the hooks and standard error are put back, or late lines
    // would miss the file.
    for (auto &th : threads)
        th.join();
    mplog::set_hooks(saved);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(fd);

    std::ifstream in(path);
    std::string line;
    int count[kThreads] = {};
    while (std::getline(in, line)) {
        ASSERT_EQ(line.rfind("[WARNING]T::run(", 0), 0u) << line.substr(0, 40);
        // The prefix just checked is 16 characters long, so index 16 is the thread number. One
        // digit is enough for eight threads.
        const int t = line[16] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const std::string expected = "[WARNING]T::run(" + std::to_string(t) + ") " +
                                     std::string(3000 + t * 150, static_cast<char>('a' + t));
        ASSERT_EQ(line, expected);
        ++count[t];
    }
    ::unlink(path);
    // Whole lines alone would not reveal lost ones, so each thread's 200 are counted.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(count[t], kLines);
}

} // namespace
