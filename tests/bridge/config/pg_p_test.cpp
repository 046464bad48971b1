/*
 * Runs PG_p against small configuration files and hand-written byte pages, and checks the page
 * bytes, the record books, the rewritten files, the return codes and the log lines. The shared
 * fixture gives each test a temporary directory and diverts the log into a list that can be
 * searched. Encoding goes from file text to records to page, decoding walks a page back into
 * records, and the round trip test compares the two books. The last tests advance the serial
 * number in the file itself, including from two threads at once.
 */
#include "bridge/page/pg_p.h"

#include "common/log.h"
#include "tests/bridge/tempdir.h"
#include "tests/support/testpaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;
const std::string kFixtures = testpaths::fixtures();

// Collects the log lines of a test.
class PgTest : public ::testing::Test
{
protected:
    // The log hook is a lambda without captures, so it cannot reach a fixture object. The list is
    // therefore static, outlives each test and has to be emptied in SetUp.
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex &lines_lock()
    {
        static std::mutex m;
        return m;
    }
    // Keeps the current hooks before installing its own, because TearDown must put them back for
    // whatever runs next in the process.
    void SetUp() override
    {
        saved = mplog::hooks();
        lines().clear();
        mplog::Hooks h;
        h.debug_output = [](const char *l, std::size_t n) {
            // Tests may log from several threads, so appending to the shared list takes the lock.
            std::lock_guard<std::mutex> g(lines_lock());
            lines().emplace_back(l, n);
        };
        h.message_handler = [](const char *, std::size_t) {};
        mplog::set_hooks(h);
    }
    void TearDown() override { mplog::set_hooks(saved); }

    // Searches without taking the lock, so call it only when no other thread is logging.
    bool logged(const std::string &part) const
    {
        for (const std::string &l : lines()) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    // Pass pg to look at the records afterwards; otherwise a local object is used and dropped. A
    // failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    Bytes encode(const std::string &cfg, int major, int minor, int patch, PG_p *pg = nullptr)
    {
        PG_p local;
        PG_p &p = pg ? *pg : local;
        // The fill is nonzero so that bytes the encoder leaves unwritten show up in comparisons.
        Bytes page(PG_p::kPageLength, 0xaa);
        EXPECT_EQ(p.PGParam_Encode_Buf(dir.write("page.cfg", cfg), page.data(), static_cast<int>(page.size()),
                                       major, minor, patch),
                  0);
        return page;
    }

    // An id that was not encoded gives an empty vector, which then fails the size checks of the
    // callers.
    static Bytes record(const PG_p &p, int id)
    {
        for (const PGRecord &r : p.encoded_book()) {
            if (r.id == id)
                return r.bytes;
        }
        return {};
    }

    mplog::Hooks saved;
    TempDir dir;
};

TEST_F(PgTest, VidOnlyPage)
{
    Bytes page = encode("VID = 0x1234\n", 1, 20, 0);
    // The value is stored low byte first after its id, and the rest of the page must be zeroed
    // even though the buffer arrived filled with 0xaa.
    Bytes expected(PG_p::kPageLength, 0x00);
    expected[0] = 0x03;
    expected[1] = 0x34;
    expected[2] = 0x12;
    EXPECT_EQ(page, expected);
}

TEST_F(PgTest, ProductAndSerialSizeByFirmware)
{
    // Forty characters exceed every limit in the table, so the record size shows the limit that
    // was applied.
    const std::string forty(40, 'P');
    const std::string cfg = "PRODUCT = \"" + forty + "\"\nSERIAL = \"" + forty + "\"\n";
    struct Case {
        int major, minor, patch;
        std::size_t product_chars, serial_chars;
    };
    // The limit depends on the whole version: 1.19.5 cuts both texts to 15 characters and 1.20.0
    // only the serial, while 1.28.11 and the two versions with major 0 allow 31 for both.
    const Case cases[] = {
        {1, 20, 0, 31, 15},  {1, 19, 5, 15, 15}, {1, 29, 3, 31, 15},
        {1, 28, 11, 31, 31}, {0, 0, 0, 31, 31},  {0, 19, 0, 31, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
        PG_p p;
        encode(cfg, c.major, c.minor, c.patch, &p);
        Bytes product = record(p, kPgIdProduct);
        Bytes serial = record(p, kPgIdSerial);
        // A text record is id, length, type 0x03, then two bytes per character. The length counts
        // itself and the type but not the id, so 31 characters give 65 bytes with a length byte of
        // 64.
        ASSERT_EQ(product.size(), 3 + 2 * c.product_chars);
        EXPECT_EQ(product[1], 2 + 2 * c.product_chars);
        EXPECT_EQ(product[2], 0x03);
        EXPECT_EQ(product[3], 'P');
        EXPECT_EQ(product[4], 0x00);
        EXPECT_EQ(p.get_pg_str(kPgIdProduct), std::string(c.product_chars, 'P'));
        ASSERT_EQ(serial.size(), 3 + 2 * c.serial_chars);
        EXPECT_EQ(serial[1], 2 + 2 * c.serial_chars);
    }
}

TEST_F(PgTest, RecordsByType)
{
    struct Case {
        std::string line;
        int id;
        Bytes bytes;
        std::string text;
    };
    // Each type has its own way to fit a value. Vendor text is padded with blanks or cut to 8
    // characters, and the padding is left out of the text form. The serial loses its "+" and "0x",
    // leaving 8 characters and a length of 2 + 16 = 18. Numbers keep their low bytes, so 0x1ff
    // becomes 0xff in a one-byte key. A short byte list is filled up with zeros, and a quoted "on"
    // does not count as yes.
    const std::vector<Case> cases = {
        {"SCSI_VENDOR = \"ABC\"", 12, {12, 'A', 'B', 'C', ' ', ' ', ' ', ' ', ' '}, "ABC"},
        {"SCSI_VENDOR = \"ABCDEFGHIJ\"", 12, {12, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, "ABCDEFGH"},
        {"SERIAL = \"AB+0x00ff+CD\"",
         7,
         {7, 18, 3, 'A', 0, 'B', 0, '0', 0, '0', 0, 'f', 0, 'f', 0, 'C', 0, 'D', 0},
         "AB00ffCD"},
        {"MANUFACTURE = \"\"", 6, {6, 2, 3}, ""},
        {"DISK_IPS_THRES = 0x1ff", 21, {21, 0xff}, "0xff"},
        {"PINMUX1 = 0x12345678", 10, {10, 0x78, 0x56, 0x34, 0x12}, "0x12345678"},
        {"BCDDEVICE = 256", 48, {48, 0x00, 0x01}, "0x0100"},
        {"EN_U1U2 = yes", 29, {29, 0x01}, "0x01"},
        {"LED = \"on\"", 9, {9, 0x00}, "0x00"},
        {"PD = -1", 24, {24, 0xff, 0xff, 0xff, 0xff}, "0xffffffff"},
        {"CUSTOMIZED_FEATURE = 0x0102030405060708", 51, {51, 8, 7, 6, 5, 4, 3, 2, 1}, "0x0102030405060708"},
        {"CUSTOMIZED_LED = 0a 0b",
         25,
         {25, 0x0a, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "0a 0b 00 00 00 00 00 00 00 00 00 00 00 00 00 "},
        {"U3PHY = 01 10 20 30", 2, {2, 0x01, 0x10, 0x20, 0x30}, "01 10 20 30 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        PG_p p;
        Bytes page = encode(c.line + "\n", 1, 30, 0, &p);
        EXPECT_EQ(Bytes(page.begin(), page.begin() + static_cast<long>(c.bytes.size())), c.bytes);
        // With a single key in the file, a zero must follow its record, which is also where a
        // decoder stops.
        EXPECT_EQ(page[c.bytes.size()], 0x00);
        EXPECT_EQ(p.get_pg_str(c.id), c.text);
        Bytes value;
        ASSERT_EQ(p.get_pg_bytes(c.id, &value), 0);
        // Only the id is dropped, so for text the returned bytes still begin with the length and
        // the type.
        EXPECT_EQ(value, Bytes(c.bytes.begin() + 1, c.bytes.end()));
    }
}

TEST_F(PgTest, LongValuesAreCutToTheirKeys)
{
    std::string phy = "U2PHY =";
    for (int i = 0; i < 3000; ++i)
        phy += " 7f";
    std::string led = "CUSTOMIZED_LED =";
    for (int i = 0; i < 100; ++i)
        led += " 11";
    PG_p p;
    Bytes page = encode(phy + "\n" + led + "\nSERIAL = \"" + std::string(5000, '9') + "\"\n", 1, 30, 20, &p);
    // The 3000 values are cut to 256, plus one byte for the id.
    EXPECT_EQ(record(p, 1).size(), 257u);
    EXPECT_EQ(record(p, 25).size(), 16u);
    EXPECT_EQ(record(p, 7).size(), 3u + 62u);
    // Records do not follow the order of the file: the serial comes before the LED list although
    // it is written after it. The offsets add up as 257, then 257 + 65 = 322 for the LED record,
    // which ends at 338.
    EXPECT_EQ(page[257], 7);
    EXPECT_EQ(page[257 + 65], 25);
    EXPECT_EQ(page[257 + 65 + 16], 0x00);
}

TEST_F(PgTest, NumericAndAbsentQueries)
{
    PG_p p;
    encode("VID = 0x1234\nCDROM_CFG = 01 02 03 04 05 06 07 08 09\n", 1, 30, 0, &p);
    std::int64_t v = 0;
    ASSERT_EQ(p.get_pg_value(kPgIdVid, &v), 0);
    EXPECT_EQ(v, 0x1234);
    ASSERT_EQ(p.get_pg_value(kPgIdCdromCfg, &v), 0);
    // Nine bytes were given but only the first seven are kept, and they are read low byte first.
    EXPECT_EQ(v, 0x07060504030201);
    EXPECT_EQ(p.get_pg_value(kPgIdPid, &v), -2);
    EXPECT_EQ(p.get_pg_str(kPgIdPid), "n/a");
    Bytes b;
    EXPECT_EQ(p.get_pg_bytes(kPgIdPid, &b), -2);
}

TEST_F(PgTest, EncodeFailures)
{
    PG_p p;
    Bytes page(16, 0xaa);
    EXPECT_EQ(p.PGParam_Encode_Buf(dir.write("v.cfg", "VID = 0x1\n"), nullptr, 16, 1, 30, 0), -1);
    EXPECT_TRUE(logged("[CRITICAL]PG_p::PGParam_Encode_Buf("));
    EXPECT_TRUE(logged(") Invalid Buffer.\n"));
    EXPECT_EQ(p.PGParam_Encode_Buf(dir.file("v.cfg"), page.data(), -1, 1, 30, 0), -1);

    // Stdout is captured and discarded so that anything printed by the failing read stays out of
    // the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.PGParam_Encode_Buf(dir.file("none.cfg"), page.data(), 16, 1, 30, 0), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logged("PGParam_Read " + dir.file("none.cfg") + " Failed."));

    // VIDX shows that a key has to match in full, not just begin with a known name. With no known
    // key, encoding fails instead of producing an empty page.
    EXPECT_EQ(
        p.PGParam_Encode_Buf(dir.write("u.cfg", "UNKNOWN = 1\nVIDX = 0x2\n"), page.data(), 16, 1, 30, 0), -1);
    EXPECT_TRUE(logged("Read_Book is Empty."));
    // None of the failed calls above may have written to the buffer.
    EXPECT_EQ(page, Bytes(16, 0xaa));

    // A buffer shorter than the page gets the first bytes only.
    Bytes small(8, 0xaa);
    // The length passed is 5 although the vector holds 8, so the PID record is cut after its first
    // value byte and the last three bytes must stay 0xaa.
    ASSERT_EQ(p.PGParam_Encode_Buf(dir.write("s.cfg", "VID = 0x1234\nPID = 0x5678\nLED = 1\n"), small.data(),
                                   5, 1, 30, 0),
              0);
    EXPECT_EQ(small, (Bytes{3, 0x34, 0x12, 4, 0x78, 0xaa, 0xaa, 0xaa}));
}

TEST_F(PgTest, DecodeWalk)
{
    struct Case {
        const char *what;
        Bytes page;
        std::vector<int> ids;
    };
    // A malformed page is no error: the walk ends and the records found so far are kept. In {6, 0,
    // 4, 1, 2} the descriptor takes no bytes beyond its id, so the 0 is read next as an id and
    // stops the walk before id 4.
    const std::vector<Case> cases = {
        {"starts with zero", {0, 3, 0x34, 0x12}, {}},
        {"stops at zero", {3, 0x34, 0x12, 0, 4, 0x78, 0x56}, {3}},
        {"stops at an unknown id", {3, 0x34, 0x12, 14, 4, 0x78, 0x56}, {3}},
        {"record past the end", {3, 0x34, 0x12, 4, 0x78}, {3}},
        {"descriptor past the end", {7, 10, 3, 'A', 0}, {}},
        {"phy table past the end", {2, 2, 1, 2, 3, 4, 5}, {}},
        {"id at the very end", {3, 0x34, 0x12, 7}, {3}},
        {"empty text", {6, 2, 3, 4, 1, 2}, {6, 4}},
        // A descriptor shorter than its header takes as many bytes as its
        // length byte says, and the walk goes on after them.
        {"descriptor of length 1", {3, 1, 0, 6, 1, 4, 1, 2}, {3, 6, 4}},
        {"descriptor of length 0", {6, 0, 4, 1, 2}, {6}},
        {"descriptor of length 1 at the end", {5, 1}, {5}},
        {"consecutive", {3, 0x34, 0x12, 4, 0x78, 0x56, 1, 1, 0xaa, 0xbb, 8, 1}, {3, 4, 1, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PG_p p;
        ASSERT_EQ(p.PGParam_Decode_Buf(c.page.data(), static_cast<int>(c.page.size()), 1, 30, 0), 0);
        std::vector<int> ids;
        for (const PGRecord &r : p.decoded_book())
            ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids);
    }

    PG_p p;
    // The first descriptor is just {6, 1}; the second has length 4, which covers the 4 itself, the
    // type and one character.
    Bytes short_descriptor{6, 1, 7, 4, 3, 'A', 0};
    ASSERT_EQ(p.PGParam_Decode_Buf(short_descriptor.data(), 7, 1, 30, 0), 0);
    ASSERT_EQ(p.decoded_book().size(), 2u);
    EXPECT_EQ(p.decoded_book()[0].bytes, (Bytes{6, 1}));
    EXPECT_EQ(p.decoded_book()[0].text, "");
    EXPECT_EQ(p.decoded_book()[1].text, "A");

    EXPECT_EQ(p.PGParam_Decode_Buf(nullptr, 10, 1, 30, 0), -1);
    Bytes page{3, 0x34, 0x12};
    EXPECT_EQ(p.PGParam_Decode_Buf(page.data(), -1, 1, 30, 0), -1);
    ASSERT_EQ(p.PGParam_Decode_Buf(page.data(), 3, 1, 30, 0), 0);
    Bytes value;
    ASSERT_EQ(p.get_decoded_pg_bytes(kPgIdVid, &value), 0);
    EXPECT_EQ(value, (Bytes{0x34, 0x12}));
    ASSERT_NE(p.find_decoded(kPgIdVid), nullptr);
    EXPECT_EQ(p.find_decoded(kPgIdVid)->value, 0x1234);
    EXPECT_EQ(p.find_decoded(kPgIdVid)->text, "0x1234");
    EXPECT_EQ(p.get_decoded_pg_bytes(kPgIdPid, &value), -2);
}

// A page built from a realistic file decodes to the same records.
TEST_F(PgTest, EncodeThenDecode)
{
    for (const char *name : {"k27_default.cfg", "k27_hexserial.cfg", "k27_cdrom.cfg"}) {
        SCOPED_TRACE(name);
        PG_p p;
        Bytes page(PG_p::kPageLength, 0);
        ASSERT_EQ(
            p.PGParam_Encode_Buf(kFixtures + "/configure/" + name, page.data(), PG_p::kPageLength, 1, 30, 12),
            0);
        // Guards against a nearly empty book, with which the loop below would pass without
        // comparing much.
        ASSERT_GE(p.encoded_book().size(), 9u);
        ASSERT_EQ(p.PGParam_Decode_Buf(page.data(), PG_p::kPageLength, 1, 30, 12), 0);
        ASSERT_EQ(p.decoded_book().size(), p.encoded_book().size());
        for (std::size_t i = 0; i < p.encoded_book().size(); ++i) {
            const PGRecord &e = p.encoded_book()[i];
            const PGRecord &d = p.decoded_book()[i];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(d.bytes, e.bytes);
            EXPECT_EQ(d.value, e.value);
            // Blank-padded text may come back with its padding, so only the part that was encoded
            // is compared.
            if (e.type == kPgTextBlank) {
                EXPECT_EQ(d.text.substr(0, e.text.size()), e.text);
            } else {
                EXPECT_EQ(d.text, e.text);
            }
        }
    }
    PG_p p;
    Bytes page(PG_p::kPageLength, 0);
    ASSERT_EQ(p.PGParam_Encode_Buf(kFixtures + "/configure/k27_default.cfg", page.data(), PG_p::kPageLength,
                                   1, 30, 12),
              0);
    EXPECT_EQ(p.get_pg_str(kPgIdSerial), "PK27000001");
    EXPECT_EQ(p.get_pg_str(kPgIdProduct), "NXB4550 M.2 Enclosure");
    EXPECT_EQ(p.get_pg_str(kPgIdScsiVendor), "Corvane");
}

TEST_F(PgTest, SettersById)
{
    PG_p p;
    const std::string path =
        dir.write("set.cfg", "VID = 0x1234\nSERIAL = \"A1\"\nDISK_IPS_THRES = 10\nLED = y\n");
    // The setters change only values that were read before, so the file has to be loaded first and
    // written back at the end.
    ASSERT_EQ(p.PGParam_Read(path, 1, 30, 0), 0);
    EXPECT_EQ(p.set_pg_str(kPgIdSerial, "B2"), 0);
    EXPECT_EQ(p.set_pg_value(kPgIdVid, 0xabcd), 0);
    EXPECT_EQ(p.set_pg_value(kPgIdDiskIpsThres, 20), 0);
    EXPECT_EQ(p.set_pg_value(9, 0), 0);
    EXPECT_EQ(p.set_pg_str(kPgIdVid, "x"), -2);    // not a string
    EXPECT_EQ(p.set_pg_value(kPgIdSerial, 1), -2); // not a number
    EXPECT_EQ(p.set_pg_value(kPgIdPid, 1), -2);    // not in the file
    EXPECT_EQ(p.set_pg_value(14, 1), -2);          // no such id
    ASSERT_EQ(p.Write_CfgFile(path), 0);
    // Each value keeps its notation: VID stays hexadecimal, the threshold decimal, and the flag
    // goes from y to n.
    EXPECT_EQ(read_file(path), "VID = 0xabcd\nSERIAL = \"B2\"\nDISK_IPS_THRES = 20\nLED = n\n");
}

TEST_F(PgTest, SerialIncrementInTheFile)
{
    struct Case {
        std::string serial;
        int increment;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"AB+0099", 1, "AB+0100"},
        {"AB+0x00ff", 1, "AB+0x0100"},
        {"NOFIELD", 1, "NOFIELD"},
        {"AB+0010", -3, "AB+0007"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        // The extra blanks around "=" tell a rewritten line, which comes out with single blanks,
        // from one left alone.
        const std::string before = "; serial\nSERIAL   =   \"" + c.serial + "\"\nVID = 0x01\n";
        const std::string path = dir.write("inc.cfg", before);
        PG_p p;
        ASSERT_EQ(p.write_inc_serial_str(path, c.increment, kPgIdSerial), 0);
        // A serial without a numeric field stays as it was, line and all.
        EXPECT_EQ(read_file(path), c.expected == c.serial
                                       ? before
                                       : "; serial\nSERIAL = \"" + c.expected + "\"\nVID = 0x01\n");
    }

    // The page then carries the serial without its separators.
    PG_p p;
    Bytes page(PG_p::kPageLength, 0);
    const std::string path = dir.write("inc.cfg", "SERIAL = \"AB+0099\"\n");
    ASSERT_EQ(p.write_inc_serial_str(path, 1, kPgIdSerial), 0);
    ASSERT_EQ(p.PGParam_Encode_Buf(path, page.data(), PG_p::kPageLength, 1, 30, 0), 0);
    EXPECT_EQ(p.get_pg_str(kPgIdSerial), "AB0100");
}

TEST_F(PgTest, SerialIncrementFailures)
{
    struct Case {
        const char *what;
        std::string content; // empty: no file
        int rc;
        const char *log;
    };
    // The code tells the stage that failed: -1 reading the file, -3 finding a quoted serial, -4
    // advancing its numeric field.
    const std::vector<Case> cases = {
        {"no file", "", -1, "[Error]Read_CfgFile "},
        {"unquoted serial", "SERIAL = AB0001\n", -3, "[Error]Extract_KeyValue 7 Failed."},
        {"no serial", "VID = 0x1\n", -3, "[Error]Extract_KeyValue 7 Failed."},
        {"field above 64 bits", "SERIAL = \"AB+18446744073709551616\"\n", -4,
         "[Error]Serial field \"18446744073709551616\" of key 7 does not fit 64 bits."},
        {"increment past 64 bits", "SERIAL = \"0xffffffffffffffff\"\n", -4, "does not fit 64 bits."},
        {"hex field without digits", "SERIAL = \"AB+0x\"\n", -4, "[Error]Serial field \"0x\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so lines of the previous case must be removed or
        // they could satisfy this one.
        lines().clear();
        const std::string path = c.content.empty() ? dir.file("absent.cfg") : dir.write("bad.cfg", c.content);
        PG_p p;
        testing::internal::CaptureStdout();
        EXPECT_EQ(p.write_inc_serial_str(path, 1, kPgIdSerial), c.rc);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(logged(c.log));
        if (!c.content.empty()) {
            EXPECT_EQ(read_file(path), c.content);
        }
    }
}

// Parallel workers share one configuration file: every device gets its own serial.
TEST_F(PgTest, ConcurrentIncrementsGiveConsecutiveSerials)
{
    const std::string path = dir.write("shared.cfg", "SERIAL = \"SN+0000\"\nVID = 0x1234\n");
    constexpr int kPerThread = 25;
    // Each thread appends only to its own vector, so no lock is needed here.
    std::vector<std::string> seen[2];
    auto worker = [&](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            PG_p p;
            ASSERT_EQ(p.write_inc_serial_str(path, 1, kPgIdSerial), 0);
            std::string serial;
            // The value comes from this thread's own object, since the other thread may already
            // have advanced the file again.
            ASSERT_TRUE(p.Extract_KeyValue("SERIAL", serial));
            seen[t].push_back(serial);
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();

    std::set<std::string> all(seen[0].begin(), seen[0].end());
    all.insert(seen[1].begin(), seen[1].end());
    // The set drops duplicates, so 50 entries mean that no serial was handed out twice. All have
    // four digits, so text order is numeric order, and the range 0001 to 0050 leaves no gap.
    EXPECT_EQ(all.size(), 2u * kPerThread);
    EXPECT_EQ(*all.begin(), "SN+0001");
    EXPECT_EQ(*all.rbegin(), "SN+0050");
    EXPECT_EQ(read_file(path), "SERIAL = \"SN+0050\"\nVID = 0x1234\n");
}

} // namespace
