/*
 * Checks the device record and the device list: who may open and close a record, how its role
 * values are stored, copied and compared, and how a list is searched. The record tests run on a
 * fake backend whose set of open handles shows what was really opened and closed. Ownership goes
 * by thread, so several tests open or close from a second thread while the test's own thread holds
 * the record. The last test reads and merges one record at the same time from two threads.
 */
#include "qtbridge/disklist.h"

#include "tests/support/fakebackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace
{

using Dlist::DEVICE_INF;

// The path the fixture marks as present, so that opening it succeeds.
const std::string kPath = "\\\\.\\PHYSICALDRIVE1";

// Puts a fake backend in place for the length of a test and starts each test with a lock timeout
// of ten seconds.
class DeviceRecordTest : public ::testing::Test
{
protected:
    DeviceRecordTest() : scope(std::make_unique<fake::FakeBackend>())
    {
        fake().io.present.insert(kPath);
        Dlist::setDeviceLockTimeout(std::chrono::seconds(10));
    }
    // The timeout is set by a free function and not on a record, so a short value left by one test
    // would carry over to later ones.
    ~DeviceRecordTest() override { Dlist::setDeviceLockTimeout(std::chrono::seconds(10)); }
    // The downcast holds because the constructor put exactly this type into the scope.
    fake::FakeBackend &fake() { return static_cast<fake::FakeBackend &>(scope.get()); }

    // open_fd in another thread; true when it got the device (it closes it again).
    static bool open_elsewhere(DEVICE_INF &dev)
    {
        // The lock belongs to a thread, so trying again from the caller's thread would not show
        // whether others are kept out. The get() waits for the result, so the call lasts as long
        // as the open does, up to the lock timeout.
        return std::async(std::launch::async,
                          [&dev] {
                              const bool got = !dev.open_fd().is_invalid();
                              if (got) {
                                  dev.close_fd();
                              }
                              return got;
                          })
            .get();
    }

    platform::ScopedBackend scope;
};

// The holder keeps the record until the second opener is seen waiting for it
// (or seen returning without having waited), then closes: the waiter gets the
// device, and only after the close.
TEST_F(DeviceRecordTest, SecondOpenerWaitsForTheHolderToClose)
{
    DEVICE_INF dev;
    dev.setUserData(Dlist::RoleDevicePath, kPath);
    ASSERT_FALSE(dev.open_fd().is_invalid());
    // Set just before the holder closes. A waiter that reads false after its open returned before
    // the close had begun.
    std::atomic<bool> closing{false};
    auto waiter = std::async(std::launch::async, [&] {
        const bool got = !dev.open_fd().is_invalid();
        const bool afterClose = closing.load();
        if (got) {
            EXPECT_EQ(dev.close_fd(), 0);
        }
        return std::make_pair(got, afterClose);
    });
    // Ends in either case: the waiter is counted as waiting, or it has already returned. The
    // second condition keeps a lock that does not block from hanging the test.
    while (dev.waiting() == 0 && waiter.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::yield();
    closing = true;
    EXPECT_EQ(dev.close_fd(), 0);
    const auto [got, afterClose] = waiter.get();
    EXPECT_TRUE(got) << "the second opener did not get the device";
    EXPECT_TRUE(afterClose) << "the second opener returned before the holder closed";
    EXPECT_EQ(dev.waiting(), 0);
    EXPECT_TRUE(fake().io.open_handles.empty());
}

TEST_F(DeviceRecordTest, SecondOpenerFailsAfterTheDeadlineAndANonOwnerCannotClose)
{
    // The refused opens below wait out the whole timeout, so it is cut to 30 ms.
    Dlist::setDeviceLockTimeout(std::chrono::milliseconds(30));
    DEVICE_INF dev;
    dev.setUserData(Dlist::RoleDevicePath, kPath);
    ASSERT_FALSE(dev.open_fd().is_invalid());

    EXPECT_FALSE(open_elsewhere(dev));
    // Another thread's close is ignored: the device stays open and locked.
    EXPECT_EQ(std::async(std::launch::async, [&] { return dev.close_fd(); }).get(), 0);
    // The answer depends on who asks: the owner sees the device as open, while another thread sees
    // the same record as invalid.
    EXPECT_FALSE(dev.is_invalid());
    EXPECT_TRUE(std::async(std::launch::async, [&] { return dev.is_invalid(); }).get());
    EXPECT_FALSE(open_elsewhere(dev));

    EXPECT_EQ(dev.close_fd(), 0);
    EXPECT_TRUE(dev.is_invalid());
    EXPECT_TRUE(open_elsewhere(dev));
}

TEST_F(DeviceRecordTest, FailedOpenLeavesTheLockFree)
{
    // If the failed open kept the lock, the other thread would give up after 30 ms and the last
    // check would fail.
    Dlist::setDeviceLockTimeout(std::chrono::milliseconds(30));
    DEVICE_INF dev; // no device path
    EXPECT_TRUE(dev.open_fd().is_invalid());
    dev.setUserData(Dlist::RoleDevicePath, kPath);
    EXPECT_TRUE(open_elsewhere(dev));
}

TEST_F(DeviceRecordTest, CopyOfAnOpenRecordHasAFreeLockAndCannotCloseTheDevice)
{
    Dlist::setDeviceLockTimeout(std::chrono::milliseconds(30));
    DEVICE_INF dev;
    dev.setUserData(Dlist::RoleDevicePath, kPath);
    ASSERT_FALSE(dev.open_fd().is_invalid());
    DEVICE_INF copy(dev);
    // The cast reads the handle in the base class and so goes around the record's own test for an
    // owner.
    EXPECT_FALSE(static_cast<dHandle &>(copy).is_invalid()); // the same system handle
    EXPECT_TRUE(copy.is_invalid());                          // but nobody holds the copy open
    EXPECT_EQ(copy.userData(Dlist::RoleDevicePath), kPath);
    EXPECT_EQ(copy.close_fd(), 0); // no owner: nothing happens
    EXPECT_EQ(fake().io.open_handles.size(), 1u);
    // Opening the copy opens the device anew and leaves the source's open.
    EXPECT_FALSE(copy.open_fd().is_invalid());
    // One handle belongs to the source and one to the copy. Closing the copy takes the count from
    // 2 back to 1, which shows that the source's handle was left alone.
    EXPECT_EQ(fake().io.open_handles.size(), 2u);
    EXPECT_EQ(copy.close_fd(), 0);
    EXPECT_EQ(fake().io.open_handles.size(), 1u);
    EXPECT_EQ(dev.close_fd(), 0);
    EXPECT_TRUE(fake().io.open_handles.empty());
}

TEST_F(DeviceRecordTest, WrongTypeReadFailsAndLogsTheBadCast)
{
    DEVICE_INF dev;
    dev.setUserData(Dlist::RoleIcUuid, std::uint32_t{0x1234});
    std::string text = "preset";
    // A failed read reports false and leaves the caller's variable as it was, so a preset put
    // there beforehand survives. The same holds for an absent role, checked further down.
    EXPECT_FALSE(dev.userData(Dlist::RoleIcUuid, text));
    EXPECT_EQ(text, "preset");
    ASSERT_FALSE(fake().sys.lines.empty());
    const std::string &line = fake().sys.lines.back();
    EXPECT_NE(line.find("[CRITICAL]"), std::string::npos) << line;
    EXPECT_NE(line.find("Dlist::DEVICE_INF::userData"), std::string::npos) << line;
    EXPECT_NE(line.find("bad any_cast"), std::string::npos) << line;

    std::uint32_t absent = 7;
    EXPECT_FALSE(dev.userData(Dlist::RoleTrackId, absent));
    EXPECT_EQ(absent, 7u);
    EXPECT_EQ(dev.userData(Dlist::RoleIcUuid), ""); // string form of a non-string role
}

TEST_F(DeviceRecordTest, CopyUserDataReplacesValuesAndTypesAndKeepsOwnRoles)
{
    DEVICE_INF source, target;
    source.setUserData(Dlist::RoleDevicePath, std::string("new"));
    source.setUserData(Dlist::RoleTrackId, std::uint32_t{5});
    target.setUserData(Dlist::RoleDevicePath, std::string("old"));
    target.setUserData(Dlist::RoleTrackId, std::string("text"));
    target.setUserData(Dlist::RoleModelIndex, 42);

    // With a list of roles only those are copied, so the track ID keeps its old text.
    DEVICE_INF some(target);
    some.copyUserData(source, {Dlist::RoleDevicePath});
    EXPECT_EQ(some.userData(Dlist::RoleDevicePath), "new");
    EXPECT_EQ(some.userData(Dlist::RoleTrackId), "text");

    // Without a list every role of the source is copied. The track ID changes from a string to a
    // number, and the model index stays because the source has none.
    target.copyUserData(source);
    EXPECT_EQ(target.userData(Dlist::RoleDevicePath), "new");
    EXPECT_EQ(target.roleValue(Dlist::RoleTrackId), 5u);
    int kept = 0;
    EXPECT_TRUE(target.userData(Dlist::RoleModelIndex, kept));
    EXPECT_EQ(kept, 42);
}

// An empty optional means that the role is never set, which differs from setting it to 0.
struct EqualityCase {
    const char *name;
    std::optional<std::uint32_t> uuidA, trackA, uuidB, trackB;
    bool equal;
};

// Found by the test framework through the type's namespace; failures then show the case name
// instead of raw bytes.
void PrintTo(const EqualityCase &c, std::ostream *os)
{
    *os << c.name;
}

class RecordEquality : public ::testing::TestWithParam<EqualityCase>
{
};

TEST_P(RecordEquality, MatchesByIcUuidThenTrackId)
{
    const EqualityCase &c = GetParam();
    DEVICE_INF a, b;
    if (c.uuidA)
        a.setUserData(Dlist::RoleIcUuid, *c.uuidA);
    if (c.trackA)
        a.setUserData(Dlist::RoleTrackId, *c.trackA);
    if (c.uuidB)
        b.setUserData(Dlist::RoleIcUuid, *c.uuidB);
    if (c.trackB)
        b.setUserData(Dlist::RoleTrackId, *c.trackB);
    // Compared both ways, since the operator must give the same answer whichever record is on the
    // left.
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
}

// Equal UUIDs decide unless they are 0xFFFFFFFF; after that an equal track ID decides unless it is
// 0. An absent role reads as 0, so a record without roles equals one with UUID 0. Against UUID
// 0x11 it differs: 0 is not 0x11, and both track IDs are 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordEquality,
    ::testing::Values(EqualityCase{"SameUuid", 0x11u, 1u, 0x11u, 2u, true},
                      EqualityCase{"OtherUuidOtherTrack", 0x11u, 1u, 0x22u, 2u, false},
                      EqualityCase{"OtherUuidSameTrack", 0x11u, 7u, 0x22u, 7u, true},
                      EqualityCase{"UnknownUuidSameTrack", 0xFFFFFFFFu, 7u, 0xFFFFFFFFu, 7u, true},
                      EqualityCase{"UnknownUuidOtherTrack", 0xFFFFFFFFu, 7u, 0xFFFFFFFFu, 8u, false},
                      EqualityCase{"UnknownUuidTrackZero", 0xFFFFFFFFu, 0u, 0xFFFFFFFFu, 0u, false},
                      EqualityCase{"BothWithoutRoles", {}, {}, {}, {}, true},
                      EqualityCase{"AbsentAgainstUuidZero", {}, {}, 0u, 0u, true},
                      EqualityCase{"AbsentAgainstUuid", {}, {}, 0x11u, {}, false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(DeviceList, FindByRoleTakesTheFirstMatchAndReadsAbsentAsZero)
{
    Dlist::list l;
    l.devices.resize(3);
    l.devices[1].setUserData(Dlist::RoleTrackId, std::uint32_t{9});
    l.devices[2].setUserData(Dlist::RoleTrackId, std::uint32_t{9});
    EXPECT_EQ(l.findByRole(Dlist::RoleTrackId, 9), &l.devices[1]);
    // The first record has no track ID at all and is found because absent reads as 0.
    EXPECT_EQ(l.findByRole(Dlist::RoleTrackId, 0), &l.devices[0]);
    EXPECT_EQ(l.findByRole(Dlist::RoleTrackId, 5), nullptr);
}

// A worker reads a record while the GUI thread merges arrivals into it: each
// read sees one whole value, never a mix or a freed one.
TEST(DeviceRecordConcurrency, ReadsDuringAMergeSeeWholeValues)
{
    // The two values differ in both length and letter, so a torn read matches neither.
    const std::string a(200, 'a'), b(300, 'b');
    DEVICE_INF record, fromA, fromB;
    // Set before the reader starts, so even its first read finds one of the two values.
    record.setUserData(Dlist::RoleDevicePath, a);
    fromA.setUserData(Dlist::RoleDevicePath, a);
    fromB.setUserData(Dlist::RoleDevicePath, b);
    std::atomic<bool> stop{false};
    auto reader = std::async(std::launch::async, [&] {
        int bad = 0;
        while (!stop) {
            const std::string s = record.userData(Dlist::RoleDevicePath);
            if (s != a && s != b)
                ++bad;
        }
        return bad;
    });
    // Even rounds write b and odd rounds a, so each merge changes the value.
    for (int i = 0; i < 5000; ++i)
        record.copyUserData(i % 2 ? fromA : fromB);
    stop = true;
    EXPECT_EQ(reader.get(), 0);
}

} // namespace
