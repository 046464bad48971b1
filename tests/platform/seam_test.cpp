/*
 * Exercises the seam between host code and a platform backend: device paths built and parsed in
 * Windows form, errno values turned into Windows-style codes, a backend installed for one scope,
 * and the fake device I/O. The first two tests are tables over plain calls; the last two build a
 * FakeBackend and read back what it recorded. The install test changes process-wide state, so it
 * needs to begin with no backend installed.
 */
#include "platform/platform.h"
#include "tests/support/fakebackend.h"

#include "common/log.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{

using namespace platform;

TEST(DevicePathForm, MakeAndParse)
{
    WindowsDevicePaths p;
    EXPECT_EQ(p.makeDevicePath(kStorageDisk, 3), "\\\\.\\PHYSICALDRIVE3");
    EXPECT_EQ(p.makeDevicePath(kStorageCdrom, 0), "\\\\.\\CDROM0");
    EXPECT_EQ(p.makeDevicePath(5, 1), "");

    // A known prefix without a number is refused: a bare PHYSICALDRIVE gives -1, not drive 0.
    const struct {
        const char *path;
        std::uint32_t type;
        int number;
    } cases[] = {
        {"\\\\.\\PHYSICALDRIVE12", kStorageDisk, 12}, {"\\\\.\\CDROM0", kStorageCdrom, 0},
        {"\\\\?\\usbstor#disk", kStorageNone, -1},    {"", kStorageNone, -1},
        {"\\\\.\\PHYSICALDRIVE", kStorageNone, -1},
    };
    for (const auto &c : cases) {
        // Starts at a value no row expects, so a refused path must still write kStorageNone.
        std::uint32_t type = 99;
        EXPECT_EQ(p.parseDevicePath(c.path, &type), c.number) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
    }
}

TEST(ResultCodes, ErrnoMapsOntoTheCodesTheTransportKnows)
{
    const struct {
        int err;
        std::uint32_t code;
    } cases[] = {
        {0, 0},
        {EIO, kErrorGenFailure},
        {EBUSY, kErrorGenFailure},
        {EINTR, kErrorGenFailure},
        {ENODEV, kErrorDeviceNotConnected},
        {ENXIO, kErrorDeviceNotConnected},
        {EACCES, kErrorAccessDenied},
        {EPERM, kErrorAccessDenied},
        {EINVAL, kErrorInvalidParameter},
        {ENOTTY, kErrorNotSupported},
#ifdef ENOMEDIUM
        {ENOMEDIUM, kErrorNotReady},
#endif
        {EROFS, kErrorWriteProtect},
        {ENOENT, kErrorFileNotFound},
        {ETIMEDOUT, kErrorSemTimeout},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_from_errno(c.err), c.code) << c.err;
}

TEST(Install, RoutesTheLogThroughTheBackendAndRestores)
{
    ASSERT_FALSE(installed());
    {
        auto owned = std::make_unique<fake::FakeBackend>();
        // Taken before the move, which leaves `owned` empty; good until `scope` ends.
        fake::FakeBackend *fb = owned.get();
        ScopedBackend scope(std::move(owned));
        ASSERT_TRUE(installed());
        EXPECT_EQ(&backend(), fb);
        EXPECT_STREQ(backend().name(), "fake");

        write_log(LogLevel::Warning, "x.cpp", "A::b", 9, "Retry due to (0x%x) %s", 31u,
                  system_error_text(31).c_str());
        ASSERT_EQ(fb->sys.lines.size(), 1u);
        // 31 prints as 1f under %x, and the sentence after it is the backend's text for the same
        // code.
        EXPECT_EQ(
            fb->sys.lines[0],
            "[WARNING]A::b(9) Retry due to (0x1f) A device attached to the system is not functioning.\n");
        EXPECT_EQ(system_error_text(424242), "Format message failed.Error: 317");
    }
    EXPECT_FALSE(installed());
    // Code 31 had a text inside the block; with the backend gone it gets the same fallback as an
    // unknown code.
    EXPECT_EQ(system_error_text(31), "Format message failed.Error: 317");
}

TEST(FakeDeviceIo, RecordsRequestsAndRefusesClosedHandles)
{
    fake::FakeBackend b;
    b.io.present.insert("\\\\.\\PHYSICALDRIVE1");
    NativeHandle h = kInvalidHandle;
    EXPECT_EQ(b.io.open("\\\\.\\PHYSICALDRIVE2", &h), kErrorFileNotFound);
    ASSERT_EQ(b.io.open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    std::uint8_t cdb[16] = {0xE3, 0x11};
    std::uint8_t data[4] = {1, 2, 3, 4};
    PassThroughRequest rq;
    rq.cdb = cdb;
    rq.cdbLength = 16;
    rq.data = data;
    rq.length = 4;
    rq.direction = kDataOut;
    PassThroughResult r;
    EXPECT_EQ(b.io.passThrough(h, rq, &r), 0u);
    ASSERT_EQ(b.io.sent.size(), 1u);
    EXPECT_EQ(b.io.sent[0].dataOut, std::vector<std::uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(b.io.close(h), 0u);
    // The first close ends the handle, so closing or using it again is an error.
    EXPECT_EQ(b.io.close(h), kErrorInvalidHandle);
    EXPECT_EQ(b.io.passThrough(h, rq, &r), kErrorInvalidHandle);
}

} // namespace
