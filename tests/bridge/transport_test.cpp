// The pass-through transport and the vendor command layer against the
// scripted double of the device I/O seam.
#include "bridge/dhandle.h"
#include "bridge/dhandle_p.h"
#include "bridge/sptiperiph.h"
#include "bridge/spti.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb_p.h"
#include "tests/support/fakebackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

using platform::PassThroughRequest;
using platform::PassThroughResult;

namespace
{

// Installs the scripted backend for one test and opens dev0 on it. The scope owns the backend; fb
// is a borrowed pointer for scripting answers and reading what was sent, and is valid only until
// TearDown resets the scope.
class Transport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<fake::FakeBackend>();
        // The pointer must be taken before the unique_ptr is moved into the scope.
        fb = owned.get();
        scope = std::make_unique<platform::ScopedBackend>(std::move(owned));
        fb->io.present = {"dev0", "dev1"};
        ASSERT_EQ(h.open("dev0"), 0);
        // The copy counters are not part of the handle or the backend, so they are reset to keep
        // counts of earlier transfers out of this test.
        spti::reset_copy_stats();
    }
    void TearDown() override { scope.reset(); }

    bool logged(const std::string &text) const
    {
        return std::any_of(fb->sys.lines.begin(), fb->sys.lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    // A minimal vendor read command. Byte 0 holds the command length and is not sent; the command
    // itself starts at byte 1, so the device sees 0xE2 first.
    static ScsiCdb readCdb()
    {
        ScsiCdb cdb;
        cdb.bytes[0] = 16;
        cdb.bytes[1] = 0xE2;
        return cdb;
    }

    fake::FakeBackend *fb = nullptr;
    std::unique_ptr<platform::ScopedBackend> scope;
    dHandle h;
};

// Fills data-in requests with a pattern derived from the position.
std::uint32_t pattern_responder(const PassThroughRequest &r, PassThroughResult *)
{
    // Only data-in requests are filled; for data-out the buffer belongs to the sender and must
    // stay as it is. The + 1 makes the first byte nonzero, so an untouched zeroed buffer is
    // noticed.
    if (r.direction == platform::kDataIn)
        for (std::uint32_t i = 0; i < r.length; ++i)
            static_cast<std::uint8_t *>(r.data)[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return 0;
}

// One transfer and the form expected for it. The flag fromCallerBuffer says whether the device
// works on the caller's memory itself, and copiedBytes is the total the copy counter must show.
struct FormCase {
    const char *name;
    std::uint32_t length;
    std::uint8_t direction;
    std::size_t misalign; // bytes added to an 8-aligned buffer address
    bool direct;
    bool fromCallerBuffer;
    std::uint64_t copiedBytes;
};

class TransferForm : public Transport, public ::testing::WithParamInterface<FormCase>
{
};

// Transfers below 4096 bytes go in the buffered form, from 4096 on in the direct form. A direct
// transfer uses the caller's buffer if its address fits the adapter's alignment, and otherwise an
// aligned substitute that costs copies.
TEST_P(TransferForm, ChoosesBufferedOrDirectAndCopiesOnlyWhereNeeded)
{
    const FormCase c = GetParam();
    // The adapter is asked at the first command and not at open, so setting the mask after SetUp
    // still takes effect.
    fb->io.adapter.alignmentMask = 7; // 8-byte alignment
    fb->io.responder = pattern_responder;
    // Storage of 64-bit words gives an 8-aligned start, and the two extra words leave room for the
    // rounding and the shift. For 4095 bytes that is 511 + 2 = 513 words, or 4104 bytes.
    std::vector<std::uint64_t> storage(c.length / 8 + 2);
    std::uint8_t *buf = reinterpret_cast<std::uint8_t *>(storage.data()) + c.misalign;
    // The fill differs from the responder's pattern. A read must replace it, and a write must
    // deliver it and leave it unchanged.
    for (std::uint32_t i = 0; i < c.length; ++i)
        buf[i] = static_cast<std::uint8_t>(i * 3);

    ScsiCdb cdb = readCdb();
    cdb.bytes[1] = c.direction == platform::kDataIn ? 0xE2 : 0xE3;
    ASSERT_EQ(scsi_pass_through(h, cdb, buf, c.length, c.direction, 10, false, nullptr), 0);

    ASSERT_EQ(fb->io.sent.size(), 1u);
    const fake::SentCommand &s = fb->io.sent[0];
    EXPECT_EQ(s.direct, c.direct);
    EXPECT_EQ(s.length, c.length);
    // Compares two truth values: the addresses must be equal exactly where the case expects the
    // caller's buffer to be used.
    EXPECT_EQ(s.dataAddress == reinterpret_cast<std::uintptr_t>(buf), c.fromCallerBuffer);
    if (c.direct) {
        // Holds for the substitute buffer as well, which is the point of using one.
        EXPECT_EQ(s.dataAddress % 8, 0u);
    }
    for (std::uint32_t i = 0; i < c.length; ++i) {
        std::uint8_t want = c.direction == platform::kDataIn ? static_cast<std::uint8_t>(i * 7 + 1)
                                                             : static_cast<std::uint8_t>(i * 3);
        if (c.direction == platform::kDataOut) {
            ASSERT_EQ(s.dataOut[i], want) << i;
        }
        ASSERT_EQ(buf[i], want) << i;
    }
    spti::CopyStats st = spti::copy_stats();
    // The payload counts once as moved, however often it was copied on the way.
    EXPECT_EQ(st.bytesMoved, c.length);
    EXPECT_EQ(st.bytesCopied, c.copiedBytes);
}

// The pair 4095 and 4096 brackets the change of form. A read through a substitute buffer counts
// two copies (2 * 4095 = 8190) and a write counts one. The address offsets 1 and 4 both break
// 8-byte alignment, and the one-byte read shows that offset 3 does not matter in the buffered
// form.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TransferForm,
    ::testing::Values(FormCase{"BufferedIn4095", 4095, platform::kDataIn, 0, false, false, 2 * 4095},
                      FormCase{"BufferedOut4095", 4095, platform::kDataOut, 0, false, false, 4095},
                      FormCase{"BufferedInOneByte", 1, platform::kDataIn, 3, false, false, 2},
                      FormCase{"DirectIn4096", 4096, platform::kDataIn, 0, true, true, 0},
                      FormCase{"DirectOut64K", 65536, platform::kDataOut, 0, true, true, 0},
                      FormCase{"DirectInUnaligned", 4096, platform::kDataIn, 1, true, false, 2 * 4096},
                      FormCase{"DirectOutUnaligned", 8192, platform::kDataOut, 4, true, false, 8192}),
    [](const ::testing::TestParamInfo<FormCase> &i) { return std::string(i.param.name); });

// A null buffer is accepted when the length is 0. The command is still sent, in the buffered form.
TEST_F(Transport, ZeroLengthCommandMovesNothing)
{
    ScsiCdb cdb = readCdb();
    EXPECT_EQ(scsi_pass_through(h, cdb, nullptr, 0, platform::kDataIn, 10, false, nullptr), 0);
    ASSERT_EQ(fb->io.sent.size(), 1u);
    EXPECT_FALSE(fb->io.sent[0].direct);
    EXPECT_EQ(fb->io.sent[0].length, 0u);
}

TEST_F(Transport, RefusesMalformedRequestsWithoutSending)
{
    std::uint8_t buf[8];
    ScsiCdb tooLong = readCdb();
    // The longest command is 16 bytes, so a length byte of 17 must be refused before anything is
    // copied or sent.
    tooLong.bytes[0] = 17;
    EXPECT_EQ(scsi_pass_through(h, tooLong, buf, 8, platform::kDataIn, 10, false, nullptr), -1);
    ScsiCdb ok = readCdb();
    // The null buffer is refused here because the length is not 0.
    EXPECT_EQ(scsi_pass_through(h, ok, nullptr, 8, platform::kDataIn, 10, false, nullptr), -1);
    EXPECT_TRUE(fb->io.sent.empty());
}

TEST_F(Transport, CheckConditionFillsSenseAndIsReturnedUnlessIgnored)
{
    fb->io.responder = [](const PassThroughRequest &, PassThroughResult *r) {
        r->scsiStatus = 0x02;
        // Consecutive values starting at 0x70 reveal a shifted or truncated copy of the sense
        // data.
        for (std::size_t i = 0; i < platform::kSenseLength; ++i)
            r->sense[i] = static_cast<std::uint8_t>(0x70 + i);
        return 0u;
    };
    // Ignoring errors changes only the result, from 2 to 0. The sense bytes reach the caller in
    // both cases.
    for (bool ignore : {true, false}) {
        SCOPED_TRACE(ignore);
        std::uint8_t sense[kSenseBytes] = {};
        std::uint8_t data[4] = {};
        int rc = scsi_pass_through(h, readCdb(), data, 4, platform::kDataIn, 10, ignore, sense);
        EXPECT_EQ(rc, ignore ? 0 : 2);
        for (std::size_t i = 0; i < kSenseBytes; ++i)
            ASSERT_EQ(sense[i], 0x70 + i);
    }
    EXPECT_TRUE(logged("[CRITICAL]scsi_pass_through("));
    EXPECT_TRUE(logged(") Error(0x2) Check condition.\n"));
}

// The last two rows take the fallback. Status 0 is among them, so the function must not be used to
// describe success.
TEST(StatusText, TableAndFallback)
{
    const std::pair<std::uint8_t, const char *> cases[] = {
        {0x02, "Check condition."},      {0x04, "Condition met."},   {0x08, "Busy."},
        {0x18, "Reservation conflict."}, {0x28, "Task set full."},   {0x30, "ACA active."},
        {0x40, "Task aborted."},         {0x22, "Unhandled error."}, {0x00, "Unhandled error."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(spti::status_text(c.first), c.second) << int(c.first);
}

TEST(SenseDump, EveryByteInHex)
{
    std::uint8_t sense[kSenseBytes] = {};
    sense[0] = 0x70;
    sense[2] = 0x05;
    sense[31] = 0xAB;
    // The text needs 12 characters for the label, 32 * 3 for the bytes and one for the newline,
    // 109 in all, so 128 leaves room for the terminator.
    char out[128];
    spti::format_sense_dump(sense, out, sizeof(out));
    std::string want = "Sense Info: 70 00 05 ";
    for (int i = 3; i < 31; ++i)
        want += "00 ";
    want += "AB \n";
    EXPECT_EQ(out, want);
}

// A status without a text of its own is still returned unchanged and still logged with its number.
TEST_F(Transport, UnhandledStatusIsLoggedWithFallbackText)
{
    fb->io.responder = [](const PassThroughRequest &, PassThroughResult *r) {
        r->scsiStatus = 0x22;
        return 0u;
    };
    EXPECT_EQ(scsi_pass_through(h, readCdb(), nullptr, 0, platform::kDataIn, 10, false, nullptr), 0x22);
    EXPECT_TRUE(logged("Error(0x22) Unhandled error.\n"));
}

// A device that ends the data phase early with good status: only a vendor
// read, whose length is fixed by its command, fails, in both transfer forms;
// nothing is retried, and the vendor layer reports the code.
TEST_F(Transport, AShortVendorReadFailsWithItsOwnText)
{
    struct Case {
        const char *name;
        std::uint8_t opcode;
        std::uint8_t direction;
        std::uint32_t length;
        bool ignore;
        int result;
    };
    const Case cases[] = {
        {"vendor read, buffered form", 0xE2, platform::kDataIn, 4, false, platform::kErrorShortTransfer},
        {"vendor read, direct form", 0xE2, platform::kDataIn, 8192, false, platform::kErrorShortTransfer},
        {"the other vendor read", 0xE4, platform::kDataIn, 16, false, platform::kErrorShortTransfer},
        {"vendor read with errors ignored", 0xE2, platform::kDataIn, 4, true, 0},
        {"standard INQUIRY may answer less", 0x12, platform::kDataIn, 36, false, 0},
        {"vendor write", 0xE3, platform::kDataOut, 4, false, 0},
    };
    fb->io.responder = [](const PassThroughRequest &r, PassThroughResult *res) {
        // Half of the data is reported as not transferred while the status stays good, so only the
        // residual tells that the transfer was short.
        res->residual = r.length / 2;
        return 0u;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are cleared so that the count and the text search below see this case
        // alone.
        fb->io.sent.clear();
        fb->sys.lines.clear();
        ScsiCdb cdb;
        cdb.bytes[0] = 16;
        cdb.bytes[1] = c.opcode;
        std::vector<std::uint8_t> data(c.length);
        EXPECT_EQ(scsi_pass_through(h, cdb, data.data(), c.length, c.direction, 10, c.ignore, nullptr),
                  c.result);
        EXPECT_EQ(fb->io.sent.size(), 1u);
        char text[96];
        // For 4 bytes the residual is 2 and the text says 2 of 4; for 8192 it says 4096 of 8192.
        std::snprintf(text, sizeof text, "Short read: the device sent %u of %u bytes.",
                      c.length - c.length / 2, c.length);
        // The text must appear exactly where the call fails, so an ignored short read leaves no
        // such line.
        EXPECT_EQ(logged(text), c.result != 0);
    }
    // The same responder is still installed, so this register read comes up short as well. The
    // vendor layer passes the code on unchanged and adds a line with the command code 0xa2.
    std::uint8_t reg[4];
    EXPECT_EQ(SptiUsb_p().read_reg(h, 0xB35000C8, reg, 4), int(platform::kErrorShortTransfer));
    EXPECT_TRUE(logged("Error: 0x18. (QNZ_CMD = 0xa2)"));
}

// A file descriptor is a handle, and 0 is a descriptor like any other once
// the standard input is closed.
TEST(DeviceHandle, ZeroIsAValidHandle)
{
    auto owned = std::make_unique<fake::FakeBackend>();
    fake::FakeBackend *fb = owned.get();
    platform::ScopedBackend scope(std::move(owned));
    fb->io.present = {"dev0"};
    // Makes the double hand out 0 for the next open, a value that a test such as "handle != 0"
    // would take for a failure.
    fb->io.nextHandle = 0;
    dHandle h;
    ASSERT_EQ(h.open("dev0"), 0);
    EXPECT_FALSE(h.is_invalid());
    std::uint8_t inquiry[kInquiryLength];
    EXPECT_EQ(InquiryProperty(h, inquiry, 10), 0);
    // The command must really go out: a transport that took 0 for an invalid handle would stop
    // before sending.
    EXPECT_EQ(fb->io.sent.size(), 1u);
    EXPECT_EQ(h.close(), 0);
    // The double's list of open handles shows that the close reached the backend and did not
    // merely reset the record.
    EXPECT_TRUE(fb->io.open_handles.empty()) << "handle 0 was closed";
    EXPECT_TRUE(h.is_invalid());
}

// One failure script and its expected outcome. The attempts field counts the commands sent in all,
// so 2 means one retry, and result is the value the caller gets after the last attempt.
struct RetryCase {
    const char *name;
    std::uint32_t error;
    std::uint8_t direction;
    std::uint32_t length;
    int failures; // attempts that fail before the device succeeds
    bool ignore;
    std::size_t attempts;
    int result;
};

class Retry : public Transport, public ::testing::WithParamInterface<RetryCase>
{
};

// Error 31 is retried in both directions, error 1117 only for data-out of fewer than 8 bytes, and
// other errors are not. There is one retry at most, and none when the caller ignores errors.
TEST_P(Retry, OnlyTheTwoTransientErrorsAreRetriedOnce)
{
    const RetryCase c = GetParam();
    int failuresLeft = c.failures;
    fb->io.responder = [&](const PassThroughRequest &, PassThroughResult *) {
        // Each attempt uses up one failure. With failures = 1 the first attempt gets the error and
        // the second gets 0; with 2 the retry fails as well and its error is final.
        return failuresLeft-- > 0 ? c.error : 0u;
    };
    std::vector<std::uint8_t> data(c.length, 0x5A);
    ScsiCdb cdb = readCdb();
    int rc = scsi_pass_through(h, cdb, data.data(), c.length, c.direction, 10, c.ignore, nullptr);
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(fb->io.sent.size(), c.attempts);
    // The warning line belongs to the retry and must not show up when the first attempt was the
    // only one.
    EXPECT_EQ(logged("[WARNING]scsi_pass_through("), c.attempts == 2);
    if (c.attempts == 2) {
        // The retry must repeat the very same command.
        EXPECT_EQ(fb->io.sent[1].cdb, fb->io.sent[0].cdb);
    }
    if (c.result > 0) {
        char line[32];
        // The log shows errors in hexadecimal, so 31 appears as 0x1f and 1117 as 0x45d.
        std::snprintf(line, sizeof(line), ") Error(0x%x) ", c.result);
        EXPECT_TRUE(logged(line));
    }
}

// Lengths 7 and 8 bracket the limit for error 1117. IgnoredFailure uses an error that would
// otherwise be retried, which shows that ignoring errors also suppresses the second attempt.
INSTANTIATE_TEST_SUITE_P(
    Errors, Retry,
    ::testing::Values(RetryCase{"GenFailureOnceRecovers", 31, platform::kDataIn, 36, 1, false, 2, 0},
                      RetryCase{"GenFailureTwiceIsFinal", 31, platform::kDataIn, 36, 2, false, 2, 31},
                      RetryCase{"GenFailureDirectRetried", 31, platform::kDataOut, 8192, 1, false, 2, 0},
                      RetryCase{"IoDeviceShortDataOut", 1117, platform::kDataOut, 4, 1, false, 2, 0},
                      RetryCase{"IoDeviceSevenBytesOut", 1117, platform::kDataOut, 7, 2, false, 2, 1117},
                      RetryCase{"IoDeviceEightBytesOut", 1117, platform::kDataOut, 8, 1, false, 1, 1117},
                      RetryCase{"IoDeviceDataIn", 1117, platform::kDataIn, 4, 1, false, 1, 1117},
                      RetryCase{"Timeout", 121, platform::kDataOut, 4, 1, false, 1, 121},
                      RetryCase{"DeviceGone", 1167, platform::kDataIn, 4, 1, false, 1, 1167},
                      RetryCase{"IgnoredFailure", 31, platform::kDataIn, 4, 1, true, 1, 0}),
    [](const ::testing::TestParamInfo<RetryCase> &i) { return std::string(i.param.name); });

TEST_F(Transport, AdapterIsAskedOncePerHandleAndCopiesShareTheAnswer)
{
    std::uint8_t data[4];
    EXPECT_EQ(scsi_pass_through(h, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr), 0);
    EXPECT_EQ(scsi_pass_through(h, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr), 0);
    EXPECT_EQ(fb->io.adapterQueries, 1);

    dHandle copy;
    // A copied handle refers to the same record, so the answer found through the original serves
    // the copy without another query.
    copy = h;
    EXPECT_EQ(scsi_pass_through(copy, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr), 0);
    EXPECT_EQ(fb->io.adapterQueries, 1);

    // A handle opened separately has its own record and must ask for itself, which raises the
    // count to 2.
    dHandle other;
    ASSERT_EQ(other.open("dev1"), 0);
    EXPECT_EQ(scsi_pass_through(other, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr), 0);
    EXPECT_EQ(fb->io.adapterQueries, 2);
    // The cache outlives close.
    EXPECT_EQ(h.close(), 0);
    // The value 1 is the cached alignment; 0 would mean that the adapter has not been asked yet.
    EXPECT_EQ(h.d_ptr()->alignment, 1u);
}

TEST_F(Transport, AlignmentTable)
{
    // The mask names the address bits that must be zero, so the alignment in bytes is the mask
    // plus one.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 2}, {3, 4}, {7, 8}};
    for (const auto &c : cases) {
        dHandle fresh;
        ASSERT_EQ(fresh.open("dev0"), 0);
        fb->io.adapter.alignmentMask = c.first;
        std::uint32_t alignment = 0;
        // Starts with a value the double does not report, so the 0 below proves that the output
        // was written.
        std::uint8_t srb = 9;
        EXPECT_EQ(QueryPropertyForDevice(fresh, &alignment, &srb), 0);
        EXPECT_EQ(alignment, c.second) << c.first;
        EXPECT_EQ(srb, 0);
    }
}

TEST_F(Transport, MaskOutsideTheTableFailsAndLeavesTheCacheEmpty)
{
    // 2 is not a run of low bits, 15 would mean 16 bytes, which the table does not hold, and
    // adding one to 0xFFFFFFFF would wrap to 0.
    for (std::uint32_t mask : {2u, 15u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mask);
        dHandle fresh;
        ASSERT_EQ(fresh.open("dev0"), 0);
        fb->io.adapter.alignmentMask = mask;
        const int before = fb->io.adapterQueries;
        std::uint8_t data[4];
        EXPECT_EQ(scsi_pass_through(fresh, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr), -1);
        EXPECT_EQ(fresh.d_ptr()->alignment, 0u);
        EXPECT_EQ(scsi_pass_through(fresh, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr), -1);
        // A failed query stores nothing, so the alignment stays 0 and the second command asks
        // again: two more queries for two commands.
        EXPECT_EQ(fb->io.adapterQueries, before + 2);
    }
    // The alignment must be known before a transfer form can be chosen, so no command goes out
    // without it.
    EXPECT_TRUE(fb->io.sent.empty());
    EXPECT_TRUE(logged("[CRITICAL]QueryPropertyForDevice("));
    EXPECT_TRUE(logged("invalid map<K, T> key"));
}

// The ignore flag covers errors of a command that was sent. An unsupported adapter is found before
// that, so the call returns -1 with the flag set as well.
TEST_F(Transport, StorageRequestBlockAdapterIsRefused)
{
    fb->io.adapter.srbType = 1;
    std::uint8_t data[4];
    EXPECT_EQ(scsi_pass_through(h, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr), -1);
    EXPECT_EQ(scsi_pass_through(h, readCdb(), data, 4, platform::kDataIn, 10, true, nullptr), -1);
    EXPECT_TRUE(fb->io.sent.empty());
    EXPECT_TRUE(logged("SRB_TYPE_STORAGE_REQUEST_BLOCK not support."));
}

TEST_F(Transport, ClosedOrNeverOpenedHandle)
{
    dHandle never;
    EXPECT_TRUE(never.is_invalid());
    // Closing a handle that was never opened reports -1 and leaves it invalid.
    EXPECT_EQ(never.close(), -1);
    EXPECT_TRUE(never.is_invalid());
    std::uint8_t data[4];
    EXPECT_EQ(scsi_pass_through(never, readCdb(), data, 4, platform::kDataIn, 10, false, nullptr),
              static_cast<int>(platform::kErrorInvalidHandle));

    dHandle missing;
    // The open error is returned to the caller, and the handle stays invalid, not half open.
    EXPECT_EQ(missing.open("nope"), static_cast<int>(platform::kErrorFileNotFound));
    EXPECT_TRUE(missing.is_invalid());
}

TEST_F(Transport, InquiryCdb)
{
    std::uint8_t buf[kInquiryLength];
    ASSERT_EQ(InquiryProperty(h, buf, 10), 0);
    ASSERT_EQ(fb->io.sent.size(), 1u);
    // INQUIRY goes out as a 12-byte command, unlike the 16-byte vendor commands. Byte 4 is the
    // allocation length and must match the 36 bytes of the transfer.
    std::vector<std::uint8_t> want(12, 0);
    want[0] = 0x12;
    want[4] = 36;
    EXPECT_EQ(fb->io.sent[0].cdb, want);
    EXPECT_EQ(fb->io.sent[0].length, 36u);
    EXPECT_EQ(fb->io.sent[0].direction, platform::kDataIn);
}

// ---- the vendor command layer over the double ----

TEST_F(Transport, VendorCdbLayoutAndDirection)
{
    SptiUsb_p cmd;
    std::vector<std::uint8_t> buf(0x1000);
    // The code goes to byte 4 and the sub-command to byte 5. Address and length follow from bytes
    // 8 and 12 with the low byte first: 0x12345678 becomes 78 56 34 12, and 0x1000 becomes 00 10
    // 00 00.
    ASSERT_EQ(cmd.read_flash(h, CmdDescriptor(0x92, 0x05, 0x12345678), 0x1000, buf.data(), 10), 0);
    const std::uint8_t b1 = 0xAB;
    ASSERT_EQ(cmd.write_flash(h, CmdDescriptor(0x4B, 0, 0xA1B2C3D4), 1, &b1, 10), 0);
    ASSERT_EQ(fb->io.sent.size(), 2u);
    const std::vector<std::uint8_t> read = {0xE2, 0,    0,    0,    0x92, 0x05, 0, 0,
                                            0x78, 0x56, 0x34, 0x12, 0x00, 0x10, 0, 0};
    const std::vector<std::uint8_t> write = {0xE3, 0,    0,    0,    0x4B, 0, 0, 0,
                                             0xD4, 0xC3, 0xB2, 0xA1, 1,    0, 0, 0};
    EXPECT_EQ(fb->io.sent[0].cdb, read);
    EXPECT_EQ(fb->io.sent[0].direction, platform::kDataIn);
    EXPECT_EQ(fb->io.sent[1].cdb, write);
    EXPECT_EQ(fb->io.sent[1].direction, platform::kDataOut);
    EXPECT_EQ(fb->io.sent[1].dataOut, std::vector<std::uint8_t>{0xAB});

    // Of these opcodes only 0xE2 and 0xE4 read from the device. Others, including ones that are
    // not vendor commands, give 0.
    const std::pair<std::uint8_t, std::uint8_t> directions[] = {{0xE2, 1}, {0xE3, 0}, {0xE4, 1},
                                                                {0xE5, 0}, {0x12, 0}, {0x00, 0}};
    for (const auto &d : directions)
        EXPECT_EQ(vendor_direction(d.first), d.second) << int(d.first);
}

TEST_F(Transport, FailedCommandsAreLoggedWithTheirCodeAndRestartIgnoresErrors)
{
    // Each command ends with a check condition, so any difference in result or log below comes
    // from the command layer.
    fb->io.responder = [](const PassThroughRequest &, PassThroughResult *r) {
        r->scsiStatus = 0x02;
        return 0u;
    };
    SptiUsb_p cmd;
    std::uint8_t b = 0;
    EXPECT_EQ(cmd.read_flash(h, CmdDescriptor(0xCB, 0, 0), 1, &b, 10), 2);
    EXPECT_TRUE(logged("[CRITICAL]SptiUsb_p::read_flash("));
    EXPECT_TRUE(logged("Error: 0x2. (QNZ_CMD = 0xcb)\n"));
    // With a sub-command of 0x07 the log line names it next to the code, which tells apart
    // commands that share code 0x23.
    EXPECT_EQ(cmd.write_flash(h, CmdDescriptor(0x23, 0x07, 0), 1, &b, 10), 2);
    EXPECT_TRUE(logged("Error: 0x2. (QNZ_CMD = 0x23, subcmd = 0x07)\n"));
    // Empties the log so that the check after the restart command sees only what that command
    // wrote.
    fb->sys.lines.clear();
    // The device reports status 2 here too, yet command 0x30 returns 0 and logs nothing at either
    // layer.
    EXPECT_EQ(cmd.write_flash(h, CmdDescriptor(0x30, 0x01, 0), 1, &b, 10), 0);
    EXPECT_TRUE(fb->sys.lines.empty());
    // Check condition of the boot query is expected from a boot ROM: the
    // command layer adds no line of its own.
    EXPECT_EQ(cmd.read_flash(h, CmdDescriptor(0xA6, 0, 0), 1, &b, 10), 2);
    EXPECT_FALSE(logged("SptiUsb_p::read_flash"));
}

// The restart: the force-USB2 bit goes into the boot-control register
// first, then command 0x30 with the restart mode as sub-command and one data
// byte 0, and the handle is closed.
TEST_F(Transport, RestartCommandAndForceUsb2Bit)
{
    // Only bit 0 may change: 0x41 becomes 0x40 when the force is off, and 0x40 becomes 0x41 when
    // it is on, with bit 6 kept both times.
    const struct {
        bool force;
        std::uint8_t mode;
        std::uint8_t before; // low byte of the register as read
        std::uint8_t after;  // as written back
    } cases[] = {
        {false, 0, 0x41, 0x40}, {true, 0, 0x40, 0x41}, {true, 2, 0x00, 0x01}, {false, 1, 0x01, 0x00}};
    for (const auto &c : cases) {
        // fw_restart closes the handle, so each round has to open it again.
        ASSERT_EQ(h.open("dev0"), 0);
        fb->io.sent.clear();
        const std::uint8_t before = c.before;
        // The value is captured by copy because the responder stays installed in the backend after
        // this round's variables are gone.
        fb->io.responder = [before](const PassThroughRequest &r, PassThroughResult *) {
            // The length test comes before the memset because a request without data may carry a
            // null pointer. Reads of other lengths get zeros.
            if (r.direction == platform::kDataIn && r.length) {
                std::memset(r.data, 0, r.length);
                if (r.length == 4) // the register
                    static_cast<std::uint8_t *>(r.data)[0] = before;
            }
            return 0u;
        };
        SptiUpdate up;
        EXPECT_EQ(up.fw_restart(h, c.force, c.mode), 0);
        EXPECT_TRUE(h.is_invalid());
        // Fatal, because the index size() - 2 below would wrap with fewer than two commands.
        ASSERT_GE(fb->io.sent.size(), 2u);
        // The register write must be the last command before the restart; earlier commands, such
        // as the read of the register, are not pinned here.
        const fake::SentCommand &reg = fb->io.sent[fb->io.sent.size() - 2];
        const fake::SentCommand &restart = fb->io.sent.back();
        ASSERT_EQ(reg.cdb[4], 0x23) << c.force;
        ASSERT_EQ(reg.dataOut.size(), 4u);
        EXPECT_EQ(reg.dataOut[0], c.after) << c.force;
        // Byte 5 carries the restart mode, and byte 12 is the length of the single data byte.
        const std::vector<std::uint8_t> cdb = {0xE3, 0, 0, 0, 0x30, c.mode, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        EXPECT_EQ(restart.cdb, cdb) << int(c.mode);
        EXPECT_EQ(restart.direction, platform::kDataOut);
        EXPECT_EQ(restart.dataOut, std::vector<std::uint8_t>{0}) << int(c.mode);
    }
}

// A size the firmware reports, whether the command then fails, and the size the caller must end up
// with.
struct BufSizeCase {
    std::uint32_t reported;
    bool fails;
    std::uint32_t size;
};

class MaxBufSize : public Transport, public ::testing::WithParamInterface<BufSizeCase>
{
};

// The result is held between 4096 and 65536 even when the command fails, so a caller that
// overlooks the error still gets a usable size.
TEST_P(MaxBufSize, IsClampedWhateverTheResult)
{
    const BufSizeCase c = GetParam();
    fb->io.responder = [&](const PassThroughRequest &r, PassThroughResult *res) {
        // The data is delivered in the failing cases too, which is why 0x100000 with a failure
        // still ends as 65536.
        std::memcpy(r.data, &c.reported, 4);
        if (c.fails)
            res->scsiStatus = 0x02;
        return 0u;
    };
    SptiUsb_p cmd;
    // The start value 1 lies outside the allowed range, so it cannot be mistaken for a result.
    std::uint32_t size = 1;
    EXPECT_EQ(cmd.get_fw_max_bufSize(h, &size), c.fails ? 2 : 0);
    EXPECT_EQ(size, c.size);
    ASSERT_EQ(fb->io.sent.size(), 1u);
    EXPECT_EQ(fb->io.sent[0].cdb[4], 0xCA);
    // This query passes the number 2 in the address field of command 0xCA.
    EXPECT_EQ(fb->io.sent[0].cdb[8], 2);
}

// Covers values above, at, between and below the limits. 512 and 0 are both raised to 4096, and
// 0x100000 is cut to 65536.
INSTANTIATE_TEST_SUITE_P(Sizes, MaxBufSize,
                         ::testing::Values(BufSizeCase{0x100000, false, 65536},
                                           BufSizeCase{65536, false, 65536}, BufSizeCase{32768, false, 32768},
                                           BufSizeCase{4096, false, 4096}, BufSizeCase{512, false, 4096},
                                           BufSizeCase{0, false, 4096}, BufSizeCase{0, true, 4096},
                                           BufSizeCase{0x100000, true, 65536}));

// A register value and the speed constant it must be decoded to.
struct SpeedCase {
    std::uint32_t reg;
    std::uint8_t speed;
};

class LinkSpeed : public Transport, public ::testing::WithParamInterface<SpeedCase>
{
};

// Only the low three bits count: 0xF5 & 7 = 5 gives the same speed as a plain 5.
TEST_P(LinkSpeed, LowThreeBitsMapToTheSpeed)
{
    const SpeedCase c = GetParam();
    fb->io.responder = [&](const PassThroughRequest &r, PassThroughResult *) {
        std::memcpy(r.data, &c.reg, 4);
        return 0u;
    };
    SptiUsb_p cmd;
    std::uint8_t speed = 0xEE;
    EXPECT_EQ(cmd.get_usb3_lnkspeed(h, &speed), 0);
    EXPECT_EQ(speed, c.speed);
    // A four-byte read with code 0xA2 of register 0xB300C70C, low address byte first. Only these
    // 13 bytes are compared.
    const std::vector<std::uint8_t> cdbHead = {0xE2, 0, 0, 0, 0xA2, 0, 0, 0, 0x0C, 0xC7, 0x00, 0xB3, 4};
    EXPECT_TRUE(std::equal(cdbHead.begin(), cdbHead.end(), fb->io.sent.at(0).cdb.begin()));
}

// Goes through the eight values that three bits can take. 1 and 3 share one speed, and 6 and 7
// have none assigned.
INSTANTIATE_TEST_SUITE_P(Register, LinkSpeed,
                         ::testing::Values(SpeedCase{0, USB_SPEED_HIGH}, SpeedCase{1, USB_SPEED_FULL},
                                           SpeedCase{2, USB_SPEED_LOW}, SpeedCase{3, USB_SPEED_FULL},
                                           SpeedCase{4, USB_SPEED_SUPER},
                                           SpeedCase{0xF5, USB_SPEED_SUPER_PLUS},
                                           SpeedCase{6, USB_SPEED_UNKNOWN}, SpeedCase{7, USB_SPEED_UNKNOWN}));

TEST_F(Transport, WriteMemRefusesWindowsThatCannotMakeProgress)
{
    SptiUsb_p cmd;
    std::vector<std::uint8_t> data(8192);
    // A window of 2048 bytes is refused just like a window of 0, while 4096 is accepted further
    // down.
    EXPECT_EQ(cmd.write_mem(h, 0, data.data(), 8192, 2048), -1);
    EXPECT_EQ(cmd.write_mem(h, 0, data.data(), 8192, 0), -1);
    // 0xFFFFF000 + 8192 runs past the end of the 32-bit address space, so the write would wrap to
    // low addresses.
    EXPECT_EQ(cmd.write_mem(h, 0xFFFFF000, data.data(), 8192, 4096), -1);
    EXPECT_EQ(cmd.write_mem(h, 0, nullptr, 16, 4096), -1);
    EXPECT_TRUE(fb->io.sent.empty());
    // With nothing to write, the null pointer is acceptable and the call succeeds.
    EXPECT_EQ(cmd.write_mem(h, 0, nullptr, 0, 4096), 0);
}

TEST_F(Transport, CdromIsPeripheralTypeFiveOfASuccessfulInquiry)
{
    struct Case {
        std::uint8_t byte0;
        std::uint8_t status;
        bool cdrom;
    };
    // The type is the low five bits of byte 0: 0x25 & 0x1F = 5 is a CD-ROM, while 0x0D is 13 and
    // would pass only if three bits were compared. In the last row the byte fits but the command
    // failed, so it must not count.
    const Case cases[] = {
        {0x05, 0, true}, {0x25, 0, true}, {0x00, 0, false}, {0x0D, 0, false}, {0x05, 2, false}};
    for (const Case &c : cases) {
        fb->io.responder = [&](const PassThroughRequest &r, PassThroughResult *res) {
            std::memset(r.data, 0, r.length);
            static_cast<std::uint8_t *>(r.data)[0] = c.byte0;
            res->scsiStatus = c.status;
            return 0u;
        };
        SptiUpdate up;
        EXPECT_EQ(up.is_cdrom(h), c.cdrom) << int(c.byte0) << " " << int(c.status);
    }
}

TEST_F(Transport, PageAccessRefusesMoreThanThePage)
{
    SptiUpdate up;
    // One byte more than the 2048-byte page, in a buffer that really has that size, so the refusal
    // concerns the length alone.
    std::vector<std::uint8_t> buf(2049);
    EXPECT_EQ(up.read_pg(h, buf.data(), 2049), -1);
    EXPECT_EQ(up.write_pg(h, buf.data(), 2049), -1);
    EXPECT_TRUE(fb->io.sent.empty());
}

// The eFuse byte reads unprogrammed, then programmed on the second look (a
// flaky read, or another writer in between): nothing may be written, and the
// write must not report the byte as burned.
TEST_F(Transport, EfuseWriteRefusesAByteWhoseSecondReadSaysProgrammed)
{
    // Counts the one-byte reads, which are the looks at the eFuse byte; the responder uses the
    // count to change its answer after the first.
    int reads = 0;
    fb->io.responder = [&reads](const PassThroughRequest &r, PassThroughResult *) {
        if (r.direction == platform::kDataIn && r.length == 1)
            *static_cast<std::uint8_t *>(r.data) = ++reads == 1 ? 0xFF : 0x5A;
        return 0u;
    };
    const std::uint8_t data[] = {0x11};
    EXPECT_EQ(SptiPeriph().efuse_write(h, 0x80, data, 1), -1);
    // Exactly two looks: the first finds the byte blank, and the second, made before the burn,
    // finds 0x5a and stops it.
    EXPECT_EQ(reads, 2);
    // Searches all commands sent for a data-out one, so a write under any command code would be
    // noticed.
    for (const fake::SentCommand &s : fb->io.sent)
        EXPECT_NE(s.direction, platform::kDataOut) << "an eFuse write went out";
    // The logged value is the one from the second read, the look that caused the refusal.
    EXPECT_TRUE(logged("0x80 was written.(val = 0x5a)"));
}

} // namespace
