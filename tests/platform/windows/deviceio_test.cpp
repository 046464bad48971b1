// Device I/O on replayed answers: the pass-through blocks the backend sends
// (the replay answers only the exact bytes), what it makes of the answers
// (status, sense, residual with the unmoved tail zeroed, the error codes the
// logic expects), the adapter and storage-number queries, and the USB
// identity of an open disk.
#include "replayfixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using namespace platform;

// One row of the pass-through table: the request down to dataOut, then what passThrough has to
// report for it. A row with a nonzero error expects status, residual and sense to be zero, and its
// dataIn is not compared.
struct PassCase {
    const char *what;
    std::vector<std::uint8_t> cdb;
    std::uint32_t length;
    std::uint8_t direction;
    bool direct;
    std::uint32_t timeout;
    // Becomes the buffer when direction is kDataOut, while length is passed on separately, so its
    // size must equal length: four bytes for the row with length 4, 512 for the direct write.
    std::vector<std::uint8_t> dataOut;
    std::uint32_t error;
    std::uint8_t status;
    std::uint32_t residual;
    std::vector<std::uint8_t> dataIn; // the whole buffer afterwards (data-in)
    std::uint8_t senseKey;            // byte 2 of the sense data
};

// Eight header bytes and 28 characters of text make the 36 bytes the INQUIRY row asks for. Byte 4
// is 31 because it counts the bytes after itself: 36 - 5.
std::vector<std::uint8_t> inquiry_data()
{
    std::vector<std::uint8_t> d = {0, 0x80, 6, 2, 31, 0, 0, 0};
    for (const char *p = "M2      BRIDGE          2.01"; *p; ++p)
        d.push_back(std::uint8_t(*p));
    return d;
}

// The first 256 bytes hold data and the other 256 are zero. The test fills the buffer with 0xAA
// beforehand, so the zeros must come from the call clearing what was not moved, in line with the
// row's residual of 256.
std::vector<std::uint8_t> half_read()
{
    std::vector<std::uint8_t> d(512, 0);
    std::memset(d.data(), 0x5A, 256);
    return d;
}

std::vector<std::uint8_t> pattern_512()
{
    std::vector<std::uint8_t> d(512);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = std::uint8_t(i);
    return d;
}

// Sends every row over one handle, which is not reopened after an error, so a failed request must
// leave it usable for the following rows and for close.
TEST(WindowsDeviceIo, PassThroughSendsTheBlockAndReadsTheAnswer)
{
    // Error and status are separate results: a check condition returns error 0 with status 2,
    // while a time-out or a lost device returns an error code with status 0.
    const std::vector<PassCase> cases = {
        {"buffered INQUIRY", {0x12, 0, 0, 0, 36, 0}, 36, kDataIn, false, 10, {}, 0, 0, 0, inquiry_data(), 0},
        {"check condition with sense",
         {0x1A, 0, 0x3F, 0, 16, 0},
         16,
         kDataIn,
         false,
         10,
         {},
         0,
         2,
         16,
         std::vector<std::uint8_t>(16, 0),
         0x05},
        {"short buffered read",
         {0x3C, 2, 0, 0, 0, 0, 0, 0, 16, 0},
         16,
         kDataIn,
         false,
         10,
         {},
         0,
         0,
         8,
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0},
         0},
        {"no data", {0, 0, 0, 0, 0, 0}, 0, kDataIn, false, 10, {}, 0, 0, 0, {}, 0},
        {"short data-out failing with an I/O error",
         {0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
         4,
         kDataOut,
         false,
         10,
         {0xDE, 0xAD, 0xBE, 0xEF},
         kErrorIoDevice,
         0,
         0,
         {},
         0},
        {"direct read moved in part",
         {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         512,
         kDataIn,
         true,
         10,
         {},
         0,
         0,
         256,
         half_read(),
         0},
        {"direct write",
         {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         512,
         kDataOut,
         true,
         10,
         pattern_512(),
         0,
         0,
         0,
         {},
         0},
        {"time-out",
         {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0},
         512,
         kDataIn,
         true,
         30,
         {},
         kErrorSemTimeout,
         0,
         0,
         {},
         0},
        {"device gone",
         {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0},
         512,
         kDataIn,
         true,
         10,
         {},
         kErrorDeviceNotConnected,
         0,
         0,
         {},
         0},
        {"general failure",
         {0x28, 0, 0, 0, 0, 24, 0, 0, 1, 0},
         512,
         kDataIn,
         true,
         10,
         {},
         kErrorGenFailure,
         0,
         0,
         {},
         0},
    };
    wintest::ReplayedBackend b("passthrough.replay");
    DeviceIo &io = b.backend->deviceIo();
    NativeHandle h = kInvalidHandle;
    ASSERT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    for (const PassCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> buffer =
            c.direction == kDataOut ? c.dataOut : std::vector<std::uint8_t>(c.length, 0xAA);
        PassThroughRequest r;
        r.cdb = c.cdb.data();
        r.cdbLength = std::uint8_t(c.cdb.size());
        // The zero-length row passes a null pointer, which is accepted because its length is 0
        // too; null with a nonzero length is refused in the next test.
        r.data = buffer.empty() ? nullptr : buffer.data();
        r.length = c.length;
        r.direction = c.direction;
        r.timeoutSeconds = c.timeout;
        r.direct = c.direct;
        PassThroughResult result;
        // No row expects 999, so passThrough has to write the residual itself, also when it fails.
        result.residual = 999;
        EXPECT_EQ(io.passThrough(h, r, &result), c.error) << wintest::misses(*b.replay);
        EXPECT_EQ(result.systemError, c.error);
        EXPECT_EQ(result.scsiStatus, c.status);
        EXPECT_EQ(result.residual, c.residual);
        EXPECT_EQ(result.sense[2], c.senseKey);
        if (c.error != 0) {
            EXPECT_EQ(std::vector<std::uint8_t>(result.sense, result.sense + kSenseLength),
                      std::vector<std::uint8_t>(kSenseLength, 0));
        }
        // Read rows that fail list no dataIn although their buffer has 512 bytes, and the
        // comparison covers the size of the vector as well.
        if (c.error == 0 && c.direction == kDataIn) {
            EXPECT_EQ(buffer, c.dataIn);
        }
    }
    EXPECT_TRUE(b.replay->misses().empty()) << wintest::misses(*b.replay);
    EXPECT_EQ(io.close(h), 0u);
    EXPECT_EQ(io.close(h), kErrorInvalidHandle);
}

// Both kinds of refusal have to come before any device request: first for a handle the backend did
// not hand out, then for bad command lengths and a missing buffer on an open one.
TEST(WindowsDeviceIo, RefusesRequestsOnHandlesItDidNotOpenAndMalformedOnes)
{
    wintest::ReplayedBackend b("passthrough.replay");
    DeviceIo &io = b.backend->deviceIo();
    const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    std::uint8_t data[36];
    PassThroughRequest r;
    r.cdb = cdb;
    r.cdbLength = 6;
    r.data = data;
    r.length = sizeof data;
    PassThroughResult result;
    EXPECT_EQ(io.passThrough(301, r, &result), kErrorInvalidHandle); // the replay's number, never opened here
    AdapterProperty adapter;
    EXPECT_EQ(io.queryAdapter(301, &adapter), kErrorInvalidHandle);
    EXPECT_EQ(io.close(301), kErrorInvalidHandle);

    NativeHandle h = kInvalidHandle;
    ASSERT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    // These lengths lie outside the accepted span: the table test gets through with 6, 10 and 16,
    // so 5 and 17 are one step past either end, and 0 is an empty command.
    for (std::uint8_t length : {0, 5, 17}) {
        r.cdbLength = length;
        EXPECT_EQ(io.passThrough(h, r, &result), kErrorInvalidParameter) << int(length);
    }
    // A valid length is restored so that the null buffer, with its length still 36, is the only
    // thing left to refuse.
    r.cdbLength = 6;
    r.data = nullptr;
    EXPECT_EQ(io.passThrough(h, r, &result), kErrorInvalidParameter);
    EXPECT_EQ(b.replay->count("DeviceIoControl"), 0u); // nothing reached the system
    io.close(h);
}

TEST(WindowsDeviceIo, OpensAndQueriesAdapters)
{
    wintest::ReplayedBackend b("passthrough.replay");
    DeviceIo &io = b.backend->deviceIo();
    NativeHandle h = kInvalidHandle;
    EXPECT_EQ(io.open("\\\\.\\PHYSICALDRIVE3", &h), kErrorBusy); // a sharing violation
    EXPECT_EQ(h, kInvalidHandle);
    struct AdapterCase {
        const char *path;
        std::uint32_t error, mask;
        std::uint8_t srb;
    };
    // Opening succeeds for all three; the third fails only the query, which then has to leave mask
    // 0 and type 0 beside the error.
    for (const AdapterCase &c :
         {AdapterCase{"\\\\.\\PHYSICALDRIVE1", 0, 3, 0}, AdapterCase{"\\\\.\\CDROM1", 0, 1, 1},
          AdapterCase{"\\\\.\\PHYSICALDRIVE7", kErrorNotSupported, 0, 0}}) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(io.open(c.path, &h), 0u);
        AdapterProperty a;
        // 77 is none of the expected masks, so the failing query passes only if it overwrites what
        // the caller had there.
        a.alignmentMask = 77;
        EXPECT_EQ(io.queryAdapter(h, &a), c.error);
        EXPECT_EQ(a.alignmentMask, c.mask);
        EXPECT_EQ(a.srbType, c.srb);
        EXPECT_EQ(io.close(h), 0u);
    }
    EXPECT_TRUE(b.replay->misses().empty()) << wintest::misses(*b.replay);
}

// The identity combines the device's instance and arrival in one text with an address. Comparing
// two of them tells whether two handles lead to the same device in the same arrival.
TEST(WindowsDeviceIo, TheUsbIdentityIsTheDeviceAboveTheDiskInItsPresentArrival)
{
    wintest::ReplayedBackend b("passthrough.replay");
    DeviceIo &io = b.backend->deviceIo();
    NativeHandle disk = kInvalidHandle, cdrom = kInvalidHandle;
    ASSERT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &disk), 0u);
    ASSERT_EQ(io.open("\\\\.\\CDROM1", &cdrom), 0u);
    UsbDeviceIdentity a, c;
    ASSERT_EQ(io.queryUsbIdentity(disk, &a), 0u) << wintest::misses(*b.replay);
    ASSERT_EQ(io.queryUsbIdentity(cdrom, &c), 0u) << wintest::misses(*b.replay);
    EXPECT_EQ(a.device, "USB\\VID_1234&PID_5678\\0001 (arrival 01dd6f2b3c4d5e6f)");
    EXPECT_EQ(a.address, 2u);
    EXPECT_EQ(a, c); // the disk and the CD-ROM of one bridge

    // Plugged in again: the same instance, a new arrival.
    b.replay->answer(platform::windows::Call("DeviceProperty")
                         .arg("instance", "USB\\VID_1234&PID_5678\\0001")
                         .arg("property", "arrival"),
                     platform::windows::Answer().add("value", "01dd6f2b3c4d7000"));
    // The disk handle was opened before the arrival changed, so the identity must be read afresh
    // by this query and not kept from open or from the first call.
    UsbDeviceIdentity again;
    ASSERT_EQ(io.queryUsbIdentity(disk, &again), 0u);
    EXPECT_NE(again, a);

    // A disk with no USB device above it.
    StorageNumber n;
    ASSERT_EQ(io.queryStorageNumber("\\\\?\\scsi#disk&ven_&prod_system#4&1&0&000000#"
                                    "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                                    &n),
              0u);
    EXPECT_EQ(n.deviceType, kStorageDisk);
    EXPECT_EQ(n.deviceNumber, 0u);
    EXPECT_EQ(io.queryUsbIdentity(12345, &again), kErrorInvalidHandle);
    io.close(disk);
    io.close(cdrom);
}

} // namespace
