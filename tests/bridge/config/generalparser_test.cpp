#include "bridge/config/generalparser.h"

#include "tests/bridge/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace
{

const std::string kFixtures = MPTOOL_FIXTURES;

std::string written_after_read(const std::string &text)
{
    TempDir dir;
    GeneralParser p;
    EXPECT_TRUE(p.Read_CfgFile(dir.write("in.cfg", text)));
    EXPECT_EQ(p.Write_CfgFile(dir.file("out.cfg")), 0);
    return read_file(dir.file("out.cfg"));
}

// Construction puts the classic locale back in place for everything but the
// character types, whatever another part of the program set before.
TEST(GeneralParser, ConstructionSetsTheProcessLocale)
{
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
    ASSERT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), ',');
    GeneralParser p;
    EXPECT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), '.');
    std::locale::global(before);
}

TEST(GeneralParser, CommentsKeptAndDropped)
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
    EXPECT_EQ(written_after_read(in), "; head\n"
                                      "VID = 0x1a2b\n"
                                      "; kept\n"
                                      "TABLE = 01 a0 ff \n");
}

TEST(GeneralParser, CarriageReturnLineEnds)
{
    EXPECT_EQ(written_after_read("; c\r\nK = 1\r\n\r\nL = \"x y\"\r\n"), "; c\nK = 1\n\nL = \"x y\"\n");
}

TEST(GeneralParser, OnlyCommentsGiveAnEmptyFile)
{
    EXPECT_EQ(written_after_read("; one\n\n;two\n"), "");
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
                            "B = 01 a0 ff \n"
                            "H = 0xffffffffffffffff\n"
                            "D = 12\n"
                            "Y = no\n");
}

TEST(GeneralParser, RealisticFileRoundTrip)
{
    TempDir dir;
    GeneralParser p;
    ASSERT_TRUE(p.Read_CfgFile(kFixtures + "/configure/k27_default.cfg"));
    ASSERT_EQ(p.Write_CfgFile(dir.file("k27.cfg")), 0);
    EXPECT_EQ(read_file(dir.file("k27.cfg")), read_file(kFixtures + "/cfg_written/k27_default.cfg"));
}

// Written once, a file reads and writes back to the same bytes.
TEST(GeneralParser, WrittenFormIsStable)
{
    for (const char *name : {"k27_default.cfg", "k27_hexserial.cfg", "k27_cdrom.cfg"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        GeneralParser p;
        ASSERT_TRUE(p.Read_CfgFile(kFixtures + "/configure/" + name));
        EXPECT_GE(p.nodes().size(), 9u);
        ASSERT_EQ(p.Write_CfgFile(dir.file("a.cfg")), 0);
        ASSERT_TRUE(p.Read_CfgFile(dir.file("a.cfg")));
        ASSERT_EQ(p.Write_CfgFile(dir.file("b.cfg")), 0);
        EXPECT_EQ(read_file(dir.file("a.cfg")), read_file(dir.file("b.cfg")));
    }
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
    EXPECT_EQ(out.rfind("GeneralParser Error: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nError Code: "), std::string::npos) << out;
    EXPECT_TRUE(p.nodes().empty());
}

TEST(GeneralParser, HostileInput)
{
    TempDir dir;
    GeneralParser p;

    // A line beyond the length limit is dropped with the comments before it.
    std::string huge = "; c\nHUGE = \"" + std::string(3u << 20, 'a') + "\"\nAFTER = 1\n";
    ASSERT_TRUE(p.Read_CfgFile(dir.write("huge.cfg", huge)));
    EXPECT_EQ(p.Cfg_Text(), "AFTER = 1\n");

    // A value of thousands of hex bytes is kept whole.
    std::string list = "T = ";
    for (int i = 0; i < 5000; ++i)
        list += "ab ";
    ASSERT_TRUE(p.Read_CfgFile(dir.write("list.cfg", list + "\n")));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(p.Extract_KeyValue("T", bytes));
    EXPECT_EQ(bytes.size(), 5000u);

    // Binary data: whatever is stored must write back to a stable form.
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
        const std::string first = p.Cfg_Text();
        ASSERT_TRUE(p.Read_CfgFile(dir.write("bin2.cfg", first)));
        bool semicolon_key = false;
        for (const ParserNode &n : p.nodes())
            semicolon_key = semicolon_key || (!n.key.empty() && n.key[0] == ';');
        if (!semicolon_key) {
            EXPECT_EQ(p.Cfg_Text(), first);
        }
    }
}

TEST(GeneralParser, WriteFailureKeepsTheOldFile)
{
    TempDir dir;
    const std::string old = "; operator's file\nSERIAL = \"AB+0001\"\n";
    const std::string path = dir.write("keep.cfg", old);
    GeneralParser p;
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

    // A folder that does not exist, and a folder in place of the file.
    EXPECT_EQ(p.Write_CfgFile(dir.file("no/such/folder.cfg")), -1);
    std::filesystem::create_directory(dir.file("sub"));
    EXPECT_EQ(p.Write_CfgFile(dir.file("sub")), -1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("sub")));
}

TEST(GeneralParser, WriteKeepsModeAndFollowsLinks)
{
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
}

} // namespace
