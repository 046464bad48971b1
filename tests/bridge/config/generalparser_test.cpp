#include "bridge/config/generalparser.h"

#include "common/fileio.h"
#include "tests/bridge/tempdir.h"
#include "tests/support/testpaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace
{

const std::string kFixtures = testpaths::fixtures();

std::string written_after_read(const std::string &text)
{
    TempDir dir;
    GeneralParser p;
    EXPECT_TRUE(p.Read_CfgFile(dir.write("in.cfg", text)));
    EXPECT_EQ(p.Write_CfgFile(dir.file("out.cfg")), 0);
    return read_file(dir.file("out.cfg"));
}

// The process locale is set once at program start, never by a parser that
// some worker builds while other threads format text.
TEST(GeneralParser, ConstructionLeavesTheProcessLocale)
{
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
    {
        GeneralParser p;
        GeneralParser copy(p);
        EXPECT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), ',');
    }
    std::locale::global(before);
}

// Which lines become nodes, and which comment lines each node carries. The
// file itself is written back as it was read.
TEST(GeneralParser, CommentsAttachedToTheirNodes)
{
    const std::string in = "; head\n"
                           "VID = 0x1a2B\n"
                           "\n"
                           "; before an unrecognised value\n"
                           "BAD = zzz\n"
                           "; before a line without a value\n"
                           "NOKEY\n"
                           "; before a line of equals signs\n"
                           "===\n"
                           "EMPTY =  \n"
                           "; kept\n"
                           "====\n"
                           "TABLE   =   01 A0 ff\n"
                           "; after the last key\n"
                           "\n";
    TempDir dir;
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(dir.write("in.cfg", in)));
    ASSERT_EQ(p.nodes().size(), 2u);
    EXPECT_EQ(p.nodes()[0].key, "VID");
    EXPECT_EQ(p.nodes()[0].comments, std::vector<std::string>{"; head"});
    EXPECT_EQ(p.nodes()[1].key, "TABLE");
    EXPECT_EQ(p.nodes()[1].comments, std::vector<std::string>{"; kept"});
    EXPECT_EQ(written_after_read(in), in);
}

// Nothing set: the file comes back byte for byte, whatever the parser made of
// its lines.
TEST(GeneralParser, UnchangedFileWritesBackAsRead)
{
    const std::vector<std::string> texts = {
        "; c\r\nK = 1\r\n\r\nL = \"x y\"\r\n",
        "; one\n\n;two\n",
        "PRODUCT = My Enclosure\nNOTE = hello\nMANUFACTURE = Corp Inc\n; note",
        "H = 0X1F\nB = 01 A0 FF\nY  =  Yes\nD = 1.5\nT\t= 1\n",
        "\xef\xbb\xbfVID = 0x1a\r\n",
        "K = 1\r\r\nno line end at all",
        // 0x1A ends a file read in Windows' text mode; here it is a byte of a comment.
        "; end of text \x1a here\r\nK = 2\r\n",
        "",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(written_after_read(text), text);
    }
    for (const char *name : {"k27_default.cfg", "k27_hexserial.cfg", "k27_cdrom.cfg", "operator_notes.cfg",
                             "operator_windows.cfg"}) {
        SCOPED_TRACE(name);
        const std::string original = read_file(kFixtures + "/configure/" + name);
        ASSERT_FALSE(original.empty());
        EXPECT_EQ(written_after_read(original), original);
    }
}

// Reading an operator's file: unquoted texts are booleans, unknown keys are
// nodes like any other, and a byte-order mark does not hide the first key.
TEST(GeneralParser, OperatorFilesRead)
{
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(kFixtures + "/configure/operator_notes.cfg"));
    std::int64_t n = -1;
    std::string text;
    ASSERT_TRUE(p.Extract_KeyValue("PRODUCT", &n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(p.Extract_KeyValue("PRODUCT", text));
    EXPECT_FALSE(p.Extract_KeyValue("NOTE", &n));
    EXPECT_TRUE(p.Extract_KeyValue("LINE_OWNER", &n));
    ASSERT_TRUE(p.Extract_KeyValue("SERIAL", text));
    EXPECT_EQ(text, "SB3+000117");
    ASSERT_TRUE(p.Extract_KeyValue("PID", &n));
    EXPECT_EQ(n, 0); // digits are looked for after a lower-case x
    ASSERT_TRUE(p.Extract_KeyValue("U2_MAXPWR", &n));
    EXPECT_EQ(n, 0xfa);

    ASSERT_TRUE(p.Read_CfgFile(kFixtures + "/configure/operator_windows.cfg"));
    ASSERT_TRUE(p.Extract_KeyValue("SERIAL", text));
    EXPECT_EQ(text, "DSK+0x00ff");
    ASSERT_FALSE(p.nodes().empty());
    EXPECT_EQ(p.nodes()[0].key, "VID");
    EXPECT_EQ(p.nodes()[0].comments, (std::vector<std::string>{"; Written on the service desk PC", ""}));

    TempDir dir;
    ASSERT_TRUE(p.Read_CfgFile(dir.write("bom.cfg", "\xef\xbb\xbfVID = 0x1a\r\nPID = 0x2\r\n")));
    ASSERT_TRUE(p.Extract_KeyValue("VID", &n));
    EXPECT_EQ(n, 0x1a);
}

// Only the nodes that were given a new value take the written form; each
// keeps its line end.
TEST(GeneralParser, SetNodesTakeTheWrittenForm)
{
    TempDir dir;
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(dir.write("s.cfg", "\xef\xbb\xbfH=0X1F\r\n"
                                                  "; c\r\n"
                                                  "S =\"a\"  \r\n"
                                                  "D  =  12\r\n"
                                                  "Y = Yes\n"
                                                  "odd line\n"
                                                  "B = 01 A0\n"
                                                  "X = \"tail\"")));
    ASSERT_TRUE(p.Set_ParserNode("H", std::int64_t{0x1f}));
    ASSERT_TRUE(p.Set_ParserNode("S", std::string("b")));
    ASSERT_TRUE(p.Set_ParserNode("D", std::int64_t{12})); // the same value: the line stays
    ASSERT_TRUE(p.Set_ParserNode("Y", std::int64_t{0}));
    ASSERT_TRUE(p.Set_ParserNode("X", std::string("end")));
    EXPECT_EQ(p.Cfg_Text(), "\xef\xbb\xbfH = 0x1f\r\n"
                            "; c\r\n"
                            "S = \"b\"\r\n"
                            "D  =  12\r\n"
                            "Y = no\n"
                            "odd line\n"
                            "B = 01 A0\n"
                            "X = \"end\"");
}

// A first key that begins with the byte-order mark's bytes (behind a blank,
// so the file has no mark) keeps them when its line is written anew: at the
// start of the file they would be read back as the mark.
TEST(GeneralParser, AFirstKeyThatBeginsWithTheMarkKeepsItWhenWritten)
{
    const std::string key = "\xef\xbb\xbfK";
    GeneralParser p;
    std::istringstream in(" " + key + " = 1\n");
    p.Read_CfgStream(in);
    ASSERT_TRUE(p.Set_ParserNode(key, std::int64_t{2}));
    GeneralParser again;
    std::istringstream written(p.Cfg_Text());
    again.Read_CfgStream(written);
    ASSERT_EQ(again.nodes().size(), 1u);
    EXPECT_EQ(again.nodes()[0].key, key);
    EXPECT_EQ(again.nodes()[0].number, 2);
}

TEST(GeneralParser, DuplicateKeysUseTheFirst)
{
    TempDir dir;
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(dir.write("d.cfg", "K = 1\nK = 2\n")));
    std::int64_t n = 0;
    ASSERT_TRUE(p.Extract_KeyValue("K", &n));
    EXPECT_EQ(n, 1);
    ASSERT_TRUE(p.Set_ParserNode("K", std::int64_t{5}));
    EXPECT_EQ(p.Cfg_Text(), "K = 5\nK = 2\n");
}

TEST(GeneralParser, AccessorsByKind)
{
    TempDir dir;
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(dir.write("k.cfg", "S = \"My USB\"\n"
                                                  "B = 01 a0 ff\n"
                                                  "H = 0x1A\n"
                                                  "D = 12\n"
                                                  "Y = Yes\n")));
    struct Case {
        const char *key;
        bool text, bytes, number;
        std::int64_t value;
        bool set_text, set_number;
    };
    const Case cases[] = {
        {"S", true, false, true, 0, true, false},     {"B", false, true, true, 0, false, false},
        {"H", false, false, true, 0x1a, false, true}, {"D", false, false, true, 12, false, true},
        {"Y", false, false, true, 1, false, true},    {"s", false, false, false, 0, false, false},
        {"", false, false, false, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        std::string text = "stale";
        std::vector<std::uint8_t> bytes{9};
        std::int64_t number = -7;
        EXPECT_EQ(p.Extract_KeyValue(c.key, text), c.text);
        EXPECT_EQ(text.empty(), !c.text);
        EXPECT_EQ(p.Extract_KeyValue(c.key, bytes), c.bytes);
        EXPECT_EQ(bytes.empty(), !c.bytes);
        EXPECT_EQ(p.Extract_KeyValue(c.key, &number), c.number);
        if (c.number) {
            EXPECT_EQ(number, c.value);
        }
        EXPECT_FALSE(p.Extract_KeyValue(c.key, static_cast<std::int64_t *>(nullptr)));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        GeneralParser q(p);
        EXPECT_EQ(q.Set_ParserNode(c.key, std::string("new")), c.set_text);
        EXPECT_EQ(q.Set_ParserNode(c.key, std::int64_t{0}), c.set_number);
        EXPECT_EQ(q.nodes().size(), 5u);
    }

    // A text with a line break would split the line on writing.
    EXPECT_FALSE(p.Set_ParserNode("S", std::string("a\nB = 00 00")));
    EXPECT_FALSE(p.Set_ParserNode("S", std::string("a\rb")));
    ASSERT_TRUE(p.Set_ParserNode("S", std::string("a \"quoted\" b")));
    ASSERT_TRUE(p.Set_ParserNode("Y", std::int64_t{0}));
    ASSERT_TRUE(p.Set_ParserNode("H", std::int64_t{-1}));
    EXPECT_EQ(p.Cfg_Text(), "S = \"a \"quoted\" b\"\n"
                            "B = 01 a0 ff\n"
                            "H = 0xffffffffffffffff\n"
                            "D = 12\n"
                            "Y = no\n");
}

TEST(GeneralParser, UnreadableInput)
{
    TempDir dir;
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(dir.write("good.cfg", "K = 1\n")));
    ASSERT_EQ(p.nodes().size(), 1u);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.Read_CfgFile(dir.file("missing.cfg")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GeneralParser Error: Open cfg file failed.\n");
    EXPECT_TRUE(p.nodes().empty());

    ASSERT_TRUE(p.Read_CfgFile(dir.file("good.cfg")));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.Read_CfgFile(dir.path().string()));
    const std::string out = testing::internal::GetCapturedStdout();
#ifdef _WIN32
    // Windows does not open a folder as a file; Linux opens it and fails the read.
    EXPECT_EQ(out, "GeneralParser Error: Open cfg file failed.\n");
#else
    EXPECT_EQ(out.rfind("GeneralParser Error: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nError Code: "), std::string::npos) << out;
#endif
    EXPECT_TRUE(p.nodes().empty());
}

TEST(GeneralParser, HostileInput)
{
    TempDir dir;
    GeneralParser p;

    // A line beyond the length limit is dropped with the comments before it.
    // It is still written back as it was.
    std::string huge = "; c\nHUGE = \"" + std::string(3u << 20, 'a') + "\"\nAFTER = 1\n";
    ASSERT_TRUE(p.Read_CfgFile(dir.write("huge.cfg", huge)));
    ASSERT_EQ(p.nodes().size(), 1u);
    EXPECT_TRUE(p.nodes()[0].comments.empty());
    EXPECT_EQ(p.Cfg_Text(), huge);

    // A value of thousands of hex bytes is kept whole.
    std::string list = "T = ";
    for (int i = 0; i < 5000; ++i)
        list += "ab ";
    ASSERT_TRUE(p.Read_CfgFile(dir.write("list.cfg", list + "\n")));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(p.Extract_KeyValue("T", bytes));
    EXPECT_EQ(bytes.size(), 5000u);

    // Binary data: whatever is stored, the file writes back as it was read.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::string data;
        for (int i = 0; i < 4000; ++i) {
            const char pick[] = {'=', '\n', ' ', '"', ';', 'y', '0', 'x', '\0', '\r', '\xff'};
            data.push_back(rng() % 3 ? static_cast<char>(rng()) : pick[rng() % sizeof pick]);
        }
        ASSERT_TRUE(p.Read_CfgFile(dir.write("bin.cfg", data)));
        for (const ParserNode &n : p.nodes())
            ASSERT_NE(n.type, kValueNone);
        EXPECT_EQ(p.Cfg_Text(), data);
    }
}

TEST(GeneralParser, WriteFailureKeepsTheOldFile)
{
    TempDir dir;
    GeneralParser p;
#ifdef _WIN32
    // Linux only: the full disk is a file-size limit (RLIMIT_FSIZE), which
    // Windows lacks; the refused targets below are checked on both.
    ASSERT_TRUE(p.Read_CfgFile(dir.write("k.cfg", "K = 1\n")));
#else
    const std::string old = "; operator's file\nSERIAL = \"AB+0001\"\n";
    const std::string path = dir.write("keep.cfg", old);
    ASSERT_TRUE(p.Read_CfgFile(path));
    std::string big;
    for (int i = 0; i < 400; ++i)
        big += ";" + std::string(60, 'c') + "\n";
    ASSERT_TRUE(p.Read_CfgFile(dir.write("big.cfg", big + "K = 1\n")));

    // A disk that fills up after 1000 bytes.
    struct rlimit saved {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    const int rc = p.Write_CfgFile(path);
    const std::string out = testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(out, "Error Message: File too large\nError Code: system:27\n");
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u) << "a temporary file was left behind";
#endif

    // A folder that does not exist, and a folder in place of the file.
    EXPECT_EQ(p.Write_CfgFile(dir.file("no/such/folder.cfg")), -1);
    std::filesystem::create_directory(dir.file("sub"));
    EXPECT_EQ(p.Write_CfgFile(dir.file("sub")), -1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("sub")));
}

TEST(GeneralParser, WriteKeepsModeAndFollowsLinks)
{
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: mode bits, and links that any user may make (WriteRefusesAReadOnlyFile "
                    "is the Windows counterpart)";
#else
    TempDir dir;
    const std::string real = dir.write("real.cfg", "K = 1\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    std::filesystem::create_symlink("real.cfg", dir.file("link.cfg"));

    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(dir.file("link.cfg")));
    ASSERT_TRUE(p.Set_ParserNode("K", std::int64_t{2}));
    ASSERT_EQ(p.Write_CfgFile(dir.file("link.cfg")), 0);

    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.cfg")));
    EXPECT_EQ(read_file(real), "K = 2\n");
    struct stat st {
    };
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
}

#ifdef _WIN32
// A read-only file is the operator's "do not change": refused and kept.
TEST(GeneralParser, WriteRefusesAReadOnlyFile)
{
    TempDir dir;
    const std::string path = dir.write("ro.cfg", "K = 1\n");
    ASSERT_EQ(::_chmod(path.c_str(), _S_IREAD), 0);
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(path));
    ASSERT_TRUE(p.Set_ParserNode("K", std::int64_t{2}));
    EXPECT_EQ(p.Write_CfgFile(path), -1);
    EXPECT_EQ(read_file(path), "K = 1\n");
    ::_chmod(path.c_str(), _S_IREAD | _S_IWRITE);
}
#endif

// Paths are UTF-8 text: a configuration file in a folder, and under a name,
// beyond ASCII is read, replaced and found again under the same name (on
// Windows the C library's narrow calls would take the bytes in the ANSI code
// page and name another file).
TEST(GeneralParser, ReadsAndWritesUnderANameBeyondAscii)
{
    TempDir dir;
    const std::string folder = fileio::utf8(dir.path()) + "/Z\xc3\xbcrich";
    const std::string path = folder + "/\xc3\x9f\xe6\x9d\xb1.cfg";
    ASSERT_TRUE(std::filesystem::create_directory(fileio::path(folder)));
    {
        std::ofstream out(fileio::path(path), std::ios::binary);
        out << "K = 1\r\n";
    }
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(path));
    ASSERT_TRUE(p.Set_ParserNode("K", std::int64_t{2}));
    ASSERT_EQ(p.Write_CfgFile(path), 0);

    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(fileio::path(folder)))
        names.push_back(fileio::utf8(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"\xc3\x9f\xe6\x9d\xb1.cfg"});
    std::ifstream in(fileio::path(path), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "K = 2\r\n");
}

// The temporary file beside the target has a short name of its own, so a
// target whose name is near the system's limit can still be replaced.
TEST(GeneralParser, WriteNearTheNameLengthLimit)
{
    TempDir dir;
    const std::string name = std::string(246, 'n') + ".cfg";
    ASSERT_EQ(name.size(), 250u);
    const std::string path = dir.write(name, "K = 1\n");
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(path));
    ASSERT_TRUE(p.Set_ParserNode("K", std::int64_t{2}));
    ASSERT_EQ(p.Write_CfgFile(path), 0);
    EXPECT_EQ(read_file(path), "K = 2\n");
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// The replaced file keeps its owner; a new file gets the mode the process's
// file-creation mask allows.
TEST(GeneralParser, WriteKeepsOwnerAndGivesNewFilesTheUsualMode)
{
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: owners and the file-creation mask";
#else
    TempDir dir;
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(dir.write("k.cfg", "K = 1\n")));

    const mode_t saved = ::umask(027);
    const int rc = p.Write_CfgFile(dir.file("new.cfg"));
    ::umask(saved);
    ASSERT_EQ(rc, 0);
    struct stat st {
    };
    ASSERT_EQ(::stat(dir.file("new.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    const std::string owned = dir.write("owned.cfg", "K = 1\n");
    ASSERT_EQ(::chown(owned.c_str(), 4242, 4343), 0);
    ASSERT_EQ(p.Write_CfgFile(owned), 0);
    ASSERT_EQ(::stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
#endif
}

} // namespace
