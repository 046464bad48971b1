// The Opal operations end to end against the emulated bridge and its drive:
// a plain drive, cleaning an enabled shadow MBR, writing images into the
// shadow MBR table in chunks, a locked-out drive and the ownership failures.
// Every test also checks that the drive's MSID reached neither standard
// output nor any log line, the debug lines below the output threshold
// included (the test formats them, where the tool drops them).
#include "bridge/dhandle.h"
#include "bridge/sptiupdate.h"
#include "common/log.h"
#include "opal/opalsed.h"
#include "opal/opalsed_p.h"
#include "tests/emulator/testhost.h"
#include "tests/support/emudeviceio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Runs the Opal classes through a dHandle into an emulated enclosure and judges them by return
// codes, log lines and the enclosure's own state and command history. SetUp installs the backend
// and starts capturing standard output; a test then calls plug() with a drive configuration, which
// opens the handle, before it makes an Opal call. TearDown closes the handle and searches the
// collected output and log lines for the MSID that plug() noted. The parameterised fixtures derive
// from OpalFlow and so go through the same steps and the same search.
constexpr char kMsid[] = "opal-test-MSID-7Q2xK9";
// 1 MiB leaves room for the largest image written here, 3 * 65480 + 7 = 196447 bytes, and for the
// 4096 bytes read behind it.
constexpr std::uint32_t kTableSize = 1u << 20;

// Each byte becomes two upper-case digits and a space, so "op" gives "6F 70 ". The four bytes of
// the buffer hold exactly that and the terminator.
std::string hex_of(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof(b), "%02X ", c);
        out += b;
    }
    return out;
}

// Every log line below the output threshold, formatted.
std::mutex g_belowMutex;
// The hook function gets no context argument, so the lines have to be kept at file level.
// g_belowMutex guards each access.
std::vector<std::string> g_below;

void keep_below_threshold(const char *line, std::size_t length)
{
    std::lock_guard<std::mutex> lock(g_belowMutex);
    g_below.emplace_back(line, length);
}

// Reads the current hooks, changes one and writes them back, which leaves the others as they were.
// The kept lines are cleared when switching off as well as on, so they must be read before the
// hook is removed.
void format_below_threshold(bool on)
{
    {
        // The inner block releases the lock before the logger is called, so g_belowMutex is not
        // held during set_hooks.
        std::lock_guard<std::mutex> lock(g_belowMutex);
        g_below.clear();
    }
    mplog::Hooks hooks = mplog::hooks();
    hooks.below_threshold = on ? keep_below_threshold : nullptr;
    mplog::set_hooks(hooks);
}

class OpalFlow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fresh folder of this test's own under the system's temporary folder.
        static int serial = 0;
        // The process id keeps test processes that run side by side apart, and the serial number
        // does the same for the tests within one process.
        const auto folder = std::filesystem::temp_directory_path() /
                            ("opal_flow_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        // Process ids come round again, so a folder of the same name may be left from an earlier
        // run; its drive state would leak into this test.
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(std::filesystem::create_directories(folder));
        dir = folder.string();
        auto owned = std::make_unique<emutest::EmuBackend>();
        // The raw pointer has to be taken before the move, which leaves owned empty.
        be = owned.get();
        scope = std::make_unique<platform::ScopedBackend>(std::move(owned));
        format_below_threshold(true);
        ::testing::internal::CaptureStdout();
    }

    void TearDown() override
    {
        // Closing comes before the capture ends, so whatever closing prints is searched too.
        h.close();
        // Appended, because stdout_text() may already have moved earlier parts into output.
        output += ::testing::internal::GetCapturedStdout();
        // Standard output is captured, and gtest's failure reports with it.
        if (HasFailure())
            std::fputs(output.c_str(), stderr);
        // The MSID is a credential: never on standard output, never in a log
        // line, neither as text nor as the hex bytes of a dump.
        if (!msid.empty()) {
            // Only the start of the MSID is searched, so a copy that was cut short is found as
            // well: for kMsid the text "opal-test-MS" and the eight bytes "6F 70 61 6C 2D 74 65 73
            // ".
            const std::string hex = hex_of(msid.substr(0, 8));
            EXPECT_EQ(output.find(msid.substr(0, 12)), std::string::npos) << output;
            EXPECT_EQ(output.find(hex), std::string::npos) << output;
            std::vector<std::string> lines = be->sys.lines;
            {
                std::lock_guard<std::mutex> lock(g_belowMutex);
                // Without this check the search would pass for nothing if the hook had never been
                // called.
                EXPECT_FALSE(g_below.empty()) << "the debug lines were not formatted";
                lines.insert(lines.end(), g_below.begin(), g_below.end());
            }
            for (const std::string &l : lines) {
                EXPECT_EQ(l.find(msid.substr(0, 12)), std::string::npos) << l;
                EXPECT_EQ(l.find(hex), std::string::npos) << l;
            }
        }
        format_below_threshold(false);
        // be dangles from here on, which is why its lines were copied above. The folder goes last,
        // after the fixture has let go of the enclosure that keeps its state there.
        scope.reset();
        enclosure.reset();
        fs::remove_all(dir);
    }

    // Puts a fresh enclosure behind the path "emu0" and opens it. A test that calls this again has
    // to close h first, as the loop over unusable drives does.
    void plug(const emu::OpalConfig &opal)
    {
        emu::EnclosureConfig c = emutest::flashed_config();
        c.opal = opal;
        c.state_dir = dir;
        // A drive without Opal leaves msid empty, which turns off the search in TearDown.
        msid = opal.present ? opal.msid : std::string();
        enclosure = std::make_shared<emu::Enclosure>(c);
        be->io.devices["emu0"] = enclosure;
        ASSERT_EQ(h.open("emu0"), 0);
        SptiUpdate upd;
        // Chunk writes need hardware DMA off: with it on, mbr_write returns 3, as the busy test
        // shows.
        ASSERT_EQ(upd.hwdma_set_enable(h, 0), 0);
    }

    static emu::OpalConfig opal_drive()
    {
        emu::OpalConfig o;
        o.present = true;
        o.msid = kMsid;
        o.mbr_table_size = kTableSize;
        return o;
    }

    // What standard output received so far.
    std::string stdout_text()
    {
        // Fetching the text ends the capture, so a new one starts at once; TearDown relies on one
        // being active. The earlier text stays in output, and a second call returns it again.
        output += ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return output;
    }

    bool logged(const std::string &text) const
    {
        // Looks only at the backend's lines; those below the threshold are in g_below and are not
        // found here.
        return std::any_of(be->sys.lines.begin(), be->sys.lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    // Opal actions the bridge received, by request code.
    std::vector<int> actions_received() const
    {
        std::vector<int> codes;
        // Keeps 16-byte CDBs with 0xE3 in byte 0 and 0x27 in byte 4 and takes the request code
        // from byte 5. A clean with the MSID gives 11, 17, 7: the check, then the two reverts.
        for (const emu::CommandRecord &r : enclosure->history())
            if (r.cdb.size() == 16 && r.cdb[0] == 0xE3 && r.cdb[4] == 0x27)
                codes.push_back(r.cdb[5]);
        return codes;
    }

    std::vector<std::uint8_t> table_file(std::size_t n) const
    {
        std::ifstream in(dir + "/mbr.bin", std::ios::binary);
        std::vector<std::uint8_t> bytes(n);
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(n));
        // Cut to what was really read: a short file gives fewer than n bytes, and a missing one
        // gives an empty vector.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return bytes;
    }

    std::string dir;
    std::string msid;
    std::string output;
    emutest::EmuBackend *be = nullptr;
    std::unique_ptr<platform::ScopedBackend> scope;
    std::shared_ptr<emu::Enclosure> enclosure;
    dHandle h;
};

TEST_F(OpalFlow, PlainDriveIsNotSupportedAndCleanSendsNothing)
{
    plug(emu::OpalConfig{});
    OpalSed s;
    // Both flags start as true, so the test shows that a failing call clears them and does not
    // just leave them alone.
    bool supported = true, enabled = true;
    EXPECT_EQ(s.mbr_isEnabled(h, &supported, &enabled), 63);
    EXPECT_FALSE(supported);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(logged("Opal get ssidinfo failed. 63"));

    enclosure->clear_history();
    EXPECT_NE(s.mbr_clean_with_msid(h), 0);
    EXPECT_TRUE(actions_received().empty());
    const emu::OpalState st = enclosure->opal_state();
    EXPECT_FALSE(st.owned);
    EXPECT_FALSE(st.mbr_enabled);
}

TEST_F(OpalFlow, EnabledShadowMbrIsCleanedWithTheMsid)
{
    plug(opal_drive());
    {
        // An init with size 0 followed by done takes ownership and enables the shadow MBR without
        // writing a chunk. The object ends with this block, so the clean below has to fetch the
        // MSID by itself.
        OpalSed s;
        int size = 0;
        ASSERT_EQ(s.mbr_write_init(h, &size), 0);
        ASSERT_EQ(s.mbr_done(h), 0);
    }
    // Something the clean must overwrite in the bridge's password slot.
    OpalSed_p raw;
    std::vector<std::uint8_t> junk(32, 0x5A);
    ASSERT_EQ(raw.write_reg(h, kOpalPwdAddr, junk.data(), 32), 0);

    OpalSed s;
    bool supported = false, enabled = false;
    ASSERT_EQ(s.mbr_isEnabled(h, &supported, &enabled), 0);
    EXPECT_TRUE(supported);
    EXPECT_TRUE(enabled);

    enclosure->clear_history();
    EXPECT_EQ(s.mbr_clean_with_msid(h), 0);
    // Locking SP first, then the TPer.
    EXPECT_EQ(actions_received(), (std::vector<int>{11, 17, 7}));
    const emu::OpalState st = enclosure->opal_state();
    EXPECT_FALSE(st.owned);
    EXPECT_FALSE(st.locking_active);
    EXPECT_FALSE(st.mbr_enabled);

    // The password goes into bytes 0 to 31 and its little-endian length into bytes 32 to 35. After
    // the clean the password is all zero, but the length reads 32, not 0.
    std::uint8_t slot[36] = {};
    ASSERT_EQ(raw.read_mem(h, kOpalPwdAddr, slot, 32), 0);
    ASSERT_EQ(raw.read_mem(h, kOpalPwdLenAddr, slot + 32, 4), 0);
    EXPECT_TRUE(std::all_of(slot, slot + 32, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(opal::get_le32(slot + 32), 32u);

    ASSERT_EQ(s.mbr_isEnabled(h, &supported, &enabled), 0);
    EXPECT_TRUE(supported);
    EXPECT_FALSE(enabled);
}

TEST_F(OpalFlow, DriveWithoutAUsableShadowMbrGetsNoRevert)
{
    // Owned by someone else, or keeping its shadow MBR enabled by itself: a
    // revert with the MSID would only spend the owner's tries towards a
    // lock-out, or reset a drive the tool must not touch.
    // Nothing was disabled, so the result is a failure that says why.
    for (const bool foreign : {true, false}) {
        emu::OpalConfig o = opal_drive();
        o.foreign_owner = foreign;
        o.mbr_fixed = !foreign;
        // With a limit of one, a single counted failure would already lock the drive, so zero
        // failed tries and no lock-out show that no refused credential was spent.
        o.try_limit = 1;
        plug(o);
        OpalSed s;
        bool supported = true;
        // The pointer for the enabled flag may be null when the caller wants only the support
        // flag.
        ASSERT_EQ(s.mbr_isEnabled(h, &supported, nullptr), 0);
        EXPECT_FALSE(supported);
        enclosure->clear_history();
        be->sys.lines.clear();
        EXPECT_EQ(s.mbr_clean_with_msid(h), -1);
        EXPECT_TRUE(logged("[CRITICAL]OpalSed_p::mbr_clean_with_msid(")) << foreign;
        EXPECT_TRUE(
            logged(foreign ? "the drive is owned by someone else" : "the drive keeps it enabled by itself"))
            << foreign;
        EXPECT_EQ(actions_received(), (std::vector<int>{11})) << foreign;
        const emu::OpalState st = enclosure->opal_state();
        EXPECT_EQ(st.failed_tries, 0u);
        EXPECT_FALSE(st.locked_out);
        EXPECT_EQ(st.owned, foreign);
        h.close();
    }
}

struct WriteCase {
    const char *name;
    std::uint32_t property0; // first value of the properties reply
    std::uint32_t size;
};

class MbrWrite : public OpalFlow, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(MbrWrite, ImageLandsInTheTableByteForByte)
{
    const WriteCase c = GetParam();
    emu::OpalConfig o = opal_drive();
    // This value decides the chunk layout: from 65536 on, the chunks carry a header and hold less
    // data.
    o.max_packet = c.property0;
    plug(o);

    std::vector<std::uint8_t> image(c.size);
    // The product alone repeats every 256 bytes. Adding i >> 9 makes neighbouring 512-byte blocks
    // differ, so a chunk that lands one block off is noticed: byte 0 is 0xA5, byte 512 is 0xA4.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 131 + (i >> 9)) ^ 0xA5);

    OpalSed_p s;
    int size = static_cast<int>(c.size);
    ASSERT_EQ(s.mbr_write_init(h, &size), 0);
    // The header takes 30 bytes at offset 0 and 34 from offset 4096 on. The case several_flag
    // therefore goes out as 65442, 65438, 65438 and 123 bytes.
    const bool flag = c.property0 >= 65536;
    std::vector<unsigned> lengths;
    // An empty image skips the loop, so init is followed directly by done.
    for (std::uint32_t offset = 0; offset < c.size;) {
        void *data = nullptr;
        unsigned n = 0;
        s.mbr_write_prepare(offset, &data, &n);
        // A length of zero would leave offset where it is and the loop would not end.
        ASSERT_GT(n, 0u);
        // mbr_write_prepare picks the place in its own block and the number of bytes; the caller
        // fills that space before mbr_write sends the block.
        std::memcpy(data, image.data() + offset, n);
        lengths.push_back(n);
        // Only the chunk that reaches the end is marked last.
        EXPECT_EQ(s.transfer_block()[opal::xfer::kLastChunk], offset + n == c.size ? 1 : 0) << offset;
        ASSERT_EQ(s.mbr_write(h), 0) << "chunk at " << offset;
        offset += n;
    }
    ASSERT_EQ(s.mbr_done(h), 0);

    // Every chunk but the last is full: 65442 then 65438 with the header
    // flag, 65480 without.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
        EXPECT_EQ(lengths[i], flag ? (i == 0 ? 65442u : 65438u) : 65480u) << "chunk " << i;

    const emu::OpalState st = enclosure->opal_state();
    EXPECT_TRUE(st.owned);
    EXPECT_TRUE(st.mbr_enabled);
    EXPECT_TRUE(st.mbr_done);
    EXPECT_EQ(st.mbr_bytes_written, c.size);
    // Reads 4096 bytes more than the image has, to show that nothing but zeros follows it in the
    // table.
    const std::vector<std::uint8_t> table = table_file(c.size + 4096);
    ASSERT_GE(table.size(), c.size);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), table.begin()));
    EXPECT_TRUE(std::all_of(table.begin() + c.size, table.end(), [](std::uint8_t b) { return b == 0; }));
}

// The sizes sit around the chunk capacity: 65480 bytes fill one chunk without the header flag, and
// 65481 need a second chunk of a single byte.
INSTANTIATE_TEST_SUITE_P(Opal, MbrWrite,
                         ::testing::Values(WriteCase{"empty", 65536, 0},
                                           WriteCase{"one_chunk_flag", 65536, 1000},
                                           WriteCase{"one_chunk_clear", 4096, 1000},
                                           WriteCase{"boundary_flag", 65536, 65442},
                                           WriteCase{"boundary_clear", 4096, 65480},
                                           WriteCase{"boundary_plus_one_clear", 4096, 65481},
                                           WriteCase{"several_flag", 65536, 65442 + 2 * 65438 + 123},
                                           WriteCase{"several_clear", 4096, 3 * 65480 + 7},
                                           WriteCase{"several_exact_clear", 4096, 2 * 65480}),
                         emutest::CaseName());

TEST_F(OpalFlow, ChunkWrittenWhileHardwareDmaRunsReportsBusy)
{
    plug(opal_drive());
    SptiUpdate upd;
    // Undoes what plug() set. The init still succeeds in this state; the chunk write is the step
    // that fails.
    ASSERT_EQ(upd.hwdma_set_enable(h, 1), 0);
    OpalSed s;
    int size = 100;
    ASSERT_EQ(s.mbr_write_init(h, &size), 0);
    void *data = nullptr;
    unsigned n = 0;
    s.mbr_write_prepare(0, &data, &n);
    EXPECT_EQ(s.mbr_write(h), 3);
    EXPECT_TRUE(logged("Failed. SP is busy."));
}

TEST_F(OpalFlow, LockedOutDriveGivesEighteenWithTheReplugMessage)
{
    emu::OpalConfig o = opal_drive();
    o.try_limit = 3;
    plug(o);
    {
        OpalSed s;
        int size = 0;
        ASSERT_EQ(s.mbr_write_init(h, &size), 0);
        ASSERT_EQ(s.mbr_done(h), 0);
    }
    // Wrong credentials until the drive locks its authority out.
    OpalSed_p raw;
    const std::uint8_t wrong[] = {'w', 'r', 'o', 'n', 'g'};
    // The third try reaches the limit but still returns 1 like the others; 18 appears only with
    // the next request that uses the credential.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(raw.pwd_remove(h, wrong, sizeof(wrong)), 1) << i;
    EXPECT_TRUE(logged("Failed. Not have authorization."));
    ASSERT_TRUE(enclosure->opal_state().locked_out);

    OpalSed s;
    enclosure->clear_history();
    EXPECT_EQ(s.mbr_clean_with_msid(h), 18);
    EXPECT_TRUE(logged("Failed. Authority locked out."));
    EXPECT_TRUE(logged("Reach max fail tries. Device has locked out. Re-plug to retry."));
    EXPECT_TRUE(logged("opal_revert_locking_sp failed. 18"));
    EXPECT_TRUE(logged("pwd remove msid failed. 18"));
    // Nothing after the refused revert.
    EXPECT_EQ(actions_received(), (std::vector<int>{11, 17}));
    // The refused revert changed nothing, so the shadow MBR is still enabled.
    EXPECT_TRUE(enclosure->opal_state().mbr_enabled);

    // A re-plug ends the lock-out and the MSID works again.
    h.close();
    enclosure->unplug();
    ASSERT_TRUE(enclosure->plug());
    // The handle has to be opened anew after the re-plug, while the same OpalSed object goes on
    // working.
    ASSERT_EQ(h.open("emu0"), 0);
    EXPECT_EQ(s.mbr_clean_with_msid(h), 0);
    EXPECT_FALSE(enclosure->opal_state().mbr_enabled);
}

TEST_F(OpalFlow, DriveLockedOutAtPowerUpRefusesTheRevert)
{
    emu::OpalConfig o = opal_drive();
    // The lock-out exists before this test sends a credential. The check (11) still goes out, and
    // the locking SP revert (17) is refused.
    o.locked_out = true;
    plug(o);
    OpalSed s;
    EXPECT_EQ(s.mbr_clean_with_msid(h), 18);
    EXPECT_TRUE(logged("Reach max fail tries. Device has locked out. Re-plug to retry."));
    EXPECT_EQ(actions_received(), (std::vector<int>{11, 17}));
}

struct OwnershipCase {
    const char *name;
    bool foreignOwner;
    std::string msid;
    int result;
};

class Ownership : public OpalFlow, public ::testing::WithParamInterface<OwnershipCase>
{
};

TEST_P(Ownership, RefusedOwnershipStopsTheInitWithItsText)
{
    const OwnershipCase c = GetParam();
    emu::OpalConfig o = opal_drive();
    o.foreign_owner = c.foreignOwner;
    // plug() takes its MSID from this configuration, so TearDown searches for the one of this case
    // and not for kMsid.
    o.msid = c.msid;
    plug(o);
    OpalSed s;
    int size = 4096;
    EXPECT_EQ(s.mbr_write_init(h, &size), c.result);
    // Comparing with c.result tests both directions: the text has to appear on a refusal and has
    // to be missing on success. The same holds for the log line below.
    EXPECT_EQ(stdout_text().find("take_ownership fail\n") != std::string::npos, c.result != 0);
    EXPECT_EQ(logged("Opal initial failed. 1"), c.result != 0);
    EXPECT_EQ(enclosure->opal_state().mbr_enabled, c.result == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Opal, Ownership,
    ::testing::Values(OwnershipCase{"factory", false, kMsid, 0},
                      OwnershipCase{"msid_32", false, std::string(32, 'M'), 0},
                      // An MSID of 33 bytes cannot be passed: the drive refuses the empty credential.
                      OwnershipCase{"msid_33", false, std::string(33, 'M'), 1},
                      OwnershipCase{"foreign_owner", true, kMsid, 1}),
    emutest::CaseName());

} // namespace
