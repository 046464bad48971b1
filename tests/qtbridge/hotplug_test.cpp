// Hot-plug: arrivals and removals identified off the GUI thread, merged into
// the list and forwarded in order; what happens while a search runs.
#include "qtbridge/enum_device.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/qtbridge/linefixture.h"
#include "tests/support/fakebackend.h"

#include <QStandardItemModel>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using linetest::LineTest;

// What the enumerator emitted, in order.
struct Events {
    // The record is a copy made at the signal, so a later merge into the list does not change what
    // was noted.
    struct Event {
        std::string what; // "prepare", "ready", "arrival", "removal"
        Dlist::DEVICE_INF dev;
        bool searching = false; // the enumerator's state when it was emitted
    };
    std::vector<Event> list;

    // The lambdas keep this pointer, so the object must stay in place while the enumerator can
    // still emit. They have no receiver object and therefore run directly inside the emit, which
    // makes the noted order and search state those of that moment.
    explicit Events(ENUM_DEVICE &e)
    {
        QObject::connect(&e, &ENUM_DEVICE::send_search_prepare, [this, &e] { add("prepare", {}, e); });
        QObject::connect(&e, &ENUM_DEVICE::diskList_isReady, [this, &e] { add("ready", {}, e); });
        QObject::connect(&e, &ENUM_DEVICE::send_Device_Arrival,
                         [this, &e](const Dlist::DEVICE_INF &d) { add("arrival", d, e); });
        QObject::connect(&e, &ENUM_DEVICE::send_Device_Removal,
                         [this, &e](const Dlist::DEVICE_INF &d) { add("removal", d, e); });
    }
    void add(const char *what, const Dlist::DEVICE_INF &d, ENUM_DEVICE &e)
    {
        list.push_back({what, d, e.searching()});
    }
    // Adds the comparison itself, which counts as 1 when true and 0 when false.
    int count(const std::string &what) const
    {
        int n = 0;
        for (const auto &ev : list)
            n += ev.what == what;
        return n;
    }
    // Each name is followed by a space, the last one too, so expected strings end in a space.
    std::string names() const
    {
        std::string s;
        for (const auto &ev : list)
            s += ev.what + " ";
        return s;
    }
    // The first arrival after position `from` whose IC UUID is `uuid`; -1 when none.
    int arrival_of(std::uint32_t uuid, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < list.size(); ++i)
            if (list[i].what == "arrival" && list[i].dev.roleValue(Dlist::RoleIcUuid) == uuid)
                return static_cast<int>(i);
        return -1;
    }
};

class HotplugTest : public LineTest
{
protected:
    // Waits for one more "ready" than there was before, so it can be used repeatedly with the same
    // events. A failed ASSERT leaves only this helper; the calling test goes on.
    void search(ENUM_DEVICE &e, Events &ev)
    {
        const int before = ev.count("ready");
        e.on_searchDevice_triggered();
        ASSERT_TRUE(simtest::spin_until([&] { return ev.count("ready") > before; }));
    }
};

// A bridge restarting into its boot ROM and back leaves the bus and returns
// as a new disk; each time its listed record takes the new path and keeps
// its place in the view.
TEST_F(HotplugTest, RestartIsARemovalThenAnArrivalMergedIntoTheSameRecord)
{
    start("controller r ports 2\n"
          "enclosure a at r:1 model=12 firmware=current\n"
          "enclosure b at r:2 model=19 firmware=current\n");
    QStandardItemModel model;
    ENUM_DEVICE e(nullptr, &model);
    Events ev(e);
    search(e, ev);
    ASSERT_EQ(e.deviceList()->devices.size(), 2u);
    // A reference into the list, good only while no search replaces the records. Automatic search
    // is off here, so the arrivals change the record in place.
    Dlist::DEVICE_INF &rec = e.deviceList()->devices[0];
    QStandardItem *row = model.item(0);
    // A role that the test adds itself. No arrival carries it, so finding it afterwards shows that
    // the merge keeps roles the arrival lacks.
    rec.setUserData(Dlist::RoleRowItem, row);
    QModelIndex index;
    ASSERT_TRUE(rec.userData(Dlist::RoleModelIndex, index));
    const std::uint32_t uuid = enclosure("a").ic_uuid();
    ASSERT_EQ(rec.roleValue(Dlist::RoleIcUuid), uuid);
    const std::string otherPath = e.deviceList()->devices[1].userData(Dlist::RoleDevicePath);

    // The record is merged before the arrival is forwarded.
    std::string pathWhenForwarded;
    // Reads the listed record from inside the signal. Merging after forwarding would leave the old
    // path here.
    QObject::connect(&e, &ENUM_DEVICE::send_Device_Arrival, [&](const Dlist::DEVICE_INF &) {
        pathWhenForwarded = rec.userData(Dlist::RoleDevicePath);
    });

    std::string path = rec.userData(Dlist::RoleDevicePath);
    // The first pass goes into the boot ROM and the second back to the firmware. The listed path
    // changes in both, so each pass starts from the path the one before ended with.
    for (std::uint8_t mode : {std::uint8_t{BOOT_ROM}, std::uint8_t{BOOT_FLASH}}) {
        SCOPED_TRACE(int(mode));
        // Marks where this pass begins in the event list, so that the arrival of the first pass is
        // not taken for that of the second.
        const std::size_t from = ev.list.size();
        // Taken before the restart, so the report time of the arrival must be later.
        const auto restarted = std::chrono::steady_clock::now();
        restart(rec, mode);
        ASSERT_TRUE(simtest::spin_until([&] { return ev.arrival_of(uuid, from) >= 0; })) << ev.names();
        const int at = ev.arrival_of(uuid, from);
        // The removal came first and carries the listed record's identity.
        ASSERT_EQ(ev.list[from].what, "removal") << ev.names();
        EXPECT_EQ(ev.list[from].dev.roleValue(Dlist::RoleIcUuid), uuid);
        EXPECT_EQ(ev.list[from].dev.userData(Dlist::RoleDevicePath), path);

        // A reference into the event list; another noted event could move the storage, so no
        // waiting may come between here and its last use.
        const Dlist::DEVICE_INF &arrived = ev.list[at].dev;
        EXPECT_EQ(arrived.roleValue(Dlist::RoleNotifyType), platform::kNotifyDisk);
        std::chrono::steady_clock::time_point reportedAt{};
        EXPECT_TRUE(arrived.userData(Dlist::RoleReportedAt, reportedAt));
        EXPECT_GT(reportedAt, restarted);
        const std::string newPath = arrived.userData(Dlist::RoleDevicePath);
        EXPECT_NE(newPath, path);
        EXPECT_EQ(rec.userData(Dlist::RoleDevicePath), newPath);
        EXPECT_EQ(pathWhenForwarded, newPath);
        EXPECT_EQ(rec.userData(Dlist::RoleInterfacePath), arrived.userData(Dlist::RoleInterfacePath));
        // The index must equal the one from before the restart: the record gets a new path but
        // stays on its old row.
        QModelIndex now;
        EXPECT_TRUE(rec.userData(Dlist::RoleModelIndex, now));
        EXPECT_EQ(now, index);
        QStandardItem *item = nullptr;
        EXPECT_TRUE(rec.userData(Dlist::RoleRowItem, item));
        EXPECT_EQ(item, row);
        path = newPath;
    }
    EXPECT_EQ(enclosure("a").mode(), emu::BootMode::Normal);
    EXPECT_EQ(e.deviceList()->devices.size(), 2u);
    // The other bridge did not restart, so its record must not have taken over anything from the
    // arrivals.
    EXPECT_EQ(e.deviceList()->devices[1].userData(Dlist::RoleDevicePath), otherPath);
    EXPECT_EQ(ev.count("prepare"), 1); // automatic search is off
}

TEST_F(HotplugTest, DiskAndCdromOfOneBridgeArriveSeparately)
{
    start("controller r ports 1\nenclosure dual at r:1 model=12 firmware=current\n");
    ENUM_DEVICE e;
    Events ev(e);
    search(e, ev);
    // The search lists the bridge once, although its disk and its CD-ROM each send an arrival of
    // their own after the restart.
    ASSERT_EQ(e.deviceList()->devices.size(), 1u);
    const std::size_t from = ev.list.size();
    restart(e.deviceList()->devices[0], BOOT_FLASH);
    ASSERT_TRUE(simtest::spin_until([&] { return ev.count("arrival") == 2; })) << ev.names();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> arrivals; // kind, storage type
    // Starts after the search's events and skips the removals. What is left is one pair for each
    // arrival, in the order forwarded.
    for (std::size_t i = from; i < ev.list.size(); ++i) {
        if (ev.list[i].what != "arrival")
            continue;
        std::uint32_t type = 0;
        parseDevicePath(ev.list[i].dev.userData(Dlist::RoleDevicePath), &type);
        arrivals.emplace_back(ev.list[i].dev.roleValue(Dlist::RoleNotifyType), type);
        // Both arrivals are identified as the same bridge, whichever of the two drives was asked.
        EXPECT_EQ(ev.list[i].dev.roleValue(Dlist::RoleIcUuid), enclosure("dual").ic_uuid());
    }
    EXPECT_EQ(arrivals, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                            {platform::kNotifyDisk, platform::kStorageDisk},
                            {platform::kNotifyCdrom, platform::kStorageCdrom}}));
}

// With automatic search on, a bridge restarts while a search runs: the
// search's list is delivered first, every held message is forwarded after
// it and nothing while the worker owns the list; the search that the
// messages ask for finds the bridge at its new path.
TEST_F(HotplugTest, RestartDuringASearchIsHeldAndFollowedByOneMoreSearch)
{
    start("controller r ports 4\n"
          "enclosure a at r:1 model=12 firmware=current\n"
          "enclosure b at r:2 model=12 firmware=current\n"
          "enclosure c at r:3 model=12 firmware=current\n"
          "enclosure d at r:4 model=12 firmware=current\n");
    ENUM_DEVICE e;
    Events ev(e);
    search(e, ev);
    ASSERT_EQ(e.deviceList()->devices.size(), 4u);
    // A copy and not a reference: the search started below replaces the list, while the other
    // thread still works with this record.
    Dlist::DEVICE_INF a = e.deviceList()->devices[0];
    const std::string oldPath = a.userData(Dlist::RoleDevicePath);
    const std::uint32_t uuid = a.roleValue(Dlist::RoleIcUuid);

    // Switched on only after the first search, so that one ran without it.
    e.on_autoSearch_setEnabled(true);
    e.on_searchDevice_triggered();
    // Runs beside the search, as this thread has to go on waiting for the signals.
    std::thread restarter([&] { restart(a, BOOT_FLASH); });
    // The order of the conditions matters. The list is looked at only once no search is running,
    // because the worker owns it until then, and the lookup is tested for null before its path is
    // read. A changed path shows that the later search, and not the first, made the list.
    ASSERT_TRUE(simtest::spin_until([&] {
        return ev.arrival_of(uuid) >= 0 && !e.searching() && e.deviceList()->devices.size() == 4 &&
               e.deviceList()->findByRole(Dlist::RoleIcUuid, uuid) &&
               e.deviceList()->findByRole(Dlist::RoleIcUuid, uuid)->userData(Dlist::RoleDevicePath) !=
                   oldPath;
    })) << ev.names();
    restarter.join();

    // "prepare" is left out, as it announces the start of a search and is not bound to this rule.
    for (const auto &x : ev.list) {
        if (x.what == "arrival" || x.what == "removal" || x.what == "ready") {
            EXPECT_FALSE(x.searching) << x.what;
        }
    }
    // Searches never overlap: each prepare is followed by its ready.
    int open = 0;
    for (const auto &x : ev.list) {
        if (x.what == "prepare") {
            EXPECT_EQ(open++, 0) << ev.names();
        }
        if (x.what == "ready") {
            EXPECT_EQ(--open, 0) << ev.names();
        }
    }
    EXPECT_GE(ev.count("removal"), 1);
}

// The enumerator over the scripted double: merge rules, removals, volume
// messages and the behaviour while a search runs, without device I/O.
class GatedTree : public fake::FakeUsbTree
{
public:
    // Written by the test and read by the thread that runs the search, hence atomic.
    std::atomic<bool> open{true};
    std::vector<std::string> hostControllers() override
    {
        // Holds the search inside this call until the gate opens. A test that closes the gate must
        // open it again, or the search never ends.
        while (!open)
            std::this_thread::yield();
        return controllers;
    }
};

class GatedBackend : public fake::FakeBackend
{
public:
    GatedTree gated;
    // Hands out the gated tree in place of the base class's own, so anything scripted for the tree
    // has to be set on this member.
    platform::UsbTree &usbTree() override { return gated; }
};

class EnumeratorTest : public ::testing::Test
{
protected:
    EnumeratorTest() : scope(std::make_unique<GatedBackend>()) { simtest::app(); }
    // Valid because the constructor installs a GatedBackend.
    GatedBackend &fake() { return static_cast<GatedBackend &>(scope.get()); }

    // An empty optional leaves its role unset. The interface path is derived from the device path,
    // so "L0" gives "if-L0", the key by which the removal test finds its record.
    static Dlist::DEVICE_INF record(std::optional<std::uint32_t> uuid, std::optional<std::uint32_t> track,
                                    const std::string &path)
    {
        Dlist::DEVICE_INF d;
        if (uuid)
            d.setUserData(Dlist::RoleIcUuid, *uuid);
        if (track)
            d.setUserData(Dlist::RoleTrackId, *track);
        d.setUserData(Dlist::RoleDevicePath, path);
        d.setUserData(Dlist::RoleInterfacePath, "if-" + path);
        return d;
    }

    platform::ScopedBackend scope;
};

// As in the arrival itself, an empty optional stands for a role that is not there, not for 0.
struct MergeCase {
    const char *name;
    std::optional<std::uint32_t> uuid, track;
    int merged; // index of the list record that takes the arrival, -1 none
};

void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Takes its parameter through the separate interface because the fixture is already a test class.
class MergeRules : public EnumeratorTest, public ::testing::WithParamInterface<MergeCase>
{
};

TEST_P(MergeRules, ArrivalIsMergedIntoTheMatchingRecordAndForwarded)
{
    const MergeCase &c = GetParam();
    ENUM_DEVICE e;
    Events ev(e);
    auto &list = e.deviceList()->devices;
    // The three records differ in what their UUID can do: a usual value, the unknown value, and 0,
    // which is a real value once the role is set.
    list.push_back(record(0x11u, 0xAu, "L0"));
    list.push_back(record(0xFFFFFFFFu, 0xBu, "L1"));
    list.push_back(record(0u, 0xCu, "L2"));

    // Called directly with no search running, so the arrival is merged and forwarded before the
    // call returns and nothing has to be waited for.
    e.receive_Device_Arrival(record(c.uuid, c.track, "new"));
    ASSERT_EQ(ev.names(), "arrival ");
    EXPECT_EQ(ev.list[0].dev.userData(Dlist::RoleDevicePath), "new");
    // Only the record at c.merged takes the new path. For 1 the list reads L0, new, L2; for -1 no
    // index matches and all three keep their own.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list[i].userData(Dlist::RoleDevicePath), i == c.merged ? "new" : "L" + std::to_string(i))
            << i;
}

// In "ByUuid" the track ID belongs to L1, yet L0 is taken, so the UUID goes first.
// "UnknownUuidTrackZero" matches nothing although L1 has the same unknown UUID, so that value
// never identifies a bridge. "ForeignDevice" must not land on L2 just because its absent UUID
// reads as 0: the merge has to tell an absent role from a zero one.
INSTANTIATE_TEST_SUITE_P(Cases, MergeRules,
                         ::testing::Values(MergeCase{"ByUuid", 0x11u, 0xBu, 0},
                                           MergeCase{"ByUuidZero", 0u, {}, 2},
                                           MergeCase{"UnknownUuidFallsBackToTrack", 0xFFFFFFFFu, 0xBu, 1},
                                           MergeCase{"OtherUuidFallsBackToTrack", 0x99u, 0xAu, 0},
                                           MergeCase{"UnknownUuidTrackZero", 0xFFFFFFFFu, 0u, -1},
                                           MergeCase{"NoMatch", 0x99u, 0x99u, -1},
                                           // A device that failed the target test holds neither role.
                                           MergeCase{"ForeignDevice", {}, {}, -1}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(EnumeratorTest, RemovalForwardsTheListedRecordOfItsInterfacePath)
{
    ENUM_DEVICE e;
    Events ev(e);
    e.deviceList()->devices.push_back(record(0x11u, 0xAu, "L0"));
    // The message knows only the interface path; the device path is empty. What is forwarded must
    // therefore come from the list, with its UUID and the path L0.
    Dlist::DEVICE_INF gone;
    gone.setUserData(Dlist::RoleInterfacePath, std::string("if-L0"));
    gone.setUserData(Dlist::RoleDevicePath, std::string());
    e.receive_Device_Removal(gone);
    // No listed record has this interface path. The removal is still forwarded, but without an
    // identity.
    Dlist::DEVICE_INF unknown;
    unknown.setUserData(Dlist::RoleInterfacePath, std::string("if-other"));
    e.receive_Device_Removal(unknown);
    ASSERT_EQ(ev.names(), "removal removal ");
    EXPECT_EQ(ev.list[0].dev.roleValue(Dlist::RoleIcUuid), 0x11u);
    EXPECT_EQ(ev.list[0].dev.userData(Dlist::RoleDevicePath), "L0");
    EXPECT_FALSE(ev.list[1].dev.hasRole(Dlist::RoleIcUuid));
}

TEST_F(EnumeratorTest, VolumeMessagesArriveOnlyWhileTheirKindIsStarted)
{
    const std::string volume = "\\\\?\\STORAGE#Volume#X", disk = "\\\\?\\USBSTOR#Disk#X";
    platform::StorageNumber number;
    number.deviceType = platform::kStorageDisk;
    number.deviceNumber = 3;
    // The keys are in lower case while the messages use mixed case, so the disk number is found
    // only if the path is lowered before it is looked up.
    fake().io.numbers["\\\\?\\storage#volume#x"] = number;
    fake().io.numbers["\\\\?\\usbstor#disk#x"] = number;
    auto deliver = [&](std::uint32_t kind, const std::string &path) {
        fake().notes.deliver({true, kind, path});
    };
    // Held by pointer so that the test can destroy the enumerator itself and then look at what is
    // still started.
    auto e = std::make_unique<ENUM_DEVICE>();
    Events ev(*e);
    EXPECT_EQ(fake().notes.started, 3u);
    auto kinds = [&] {
        std::vector<std::uint32_t> k;
        for (const auto &x : ev.list)
            k.push_back(x.dev.roleValue(Dlist::RoleNotifyType));
        return k;
    };
    // A disk message after each volume message: messages are forwarded in
    // order, so its arrival shows the volume's went before it or never came.
    deliver(platform::kNotifyVolume, volume);
    deliver(platform::kNotifyDisk, disk);
    ASSERT_TRUE(simtest::spin_until([&] { return ev.count("arrival") == 1; }));
    e->start_device_notify(platform::kNotifyVolume);
    deliver(platform::kNotifyVolume, volume);
    deliver(platform::kNotifyDisk, disk);
    ASSERT_TRUE(simtest::spin_until([&] { return ev.count("arrival") == 3; }));
    e->stop_device_notify(platform::kNotifyVolume);
    deliver(platform::kNotifyVolume, volume);
    deliver(platform::kNotifyDisk, disk);
    ASSERT_TRUE(simtest::spin_until([&] { return ev.count("arrival") == 4; }));
    // The result reads disk, volume, disk, disk. The volume message between start and stop came
    // through; the ones before and after it were dropped.
    EXPECT_EQ(kinds(), (std::vector<std::uint32_t>{1, 4, 1, 1}));

    // A volume message names its disk: the record carries the disk's path
    // and the message's interface path in lower case.
    EXPECT_EQ(ev.list[1].dev.userData(Dlist::RoleDevicePath), "\\\\.\\PHYSICALDRIVE3");
    EXPECT_EQ(ev.list[1].dev.userData(Dlist::RoleInterfacePath), "\\\\?\\storage#volume#x");
    EXPECT_FALSE(ev.list[1].dev.hasRole(Dlist::RoleIcUuid)); // not a bridge here

    // Started once more so that the destructor has a kind to stop that was asked for later,
    // besides those started at construction.
    e->start_device_notify(platform::kNotifyVolume);
    e.reset(); // stops every kind it started
    EXPECT_EQ(fake().notes.started, 0u);
}

TEST_F(EnumeratorTest, MessagesAndRequestsDuringASearchWaitForItsEnd)
{
    ENUM_DEVICE e;
    Events ev(e);
    // Closed before the search is asked for, so the search cannot finish while the messages below
    // come in.
    fake().gated.open = false;
    e.on_searchDevice_triggered();
    e.receive_Device_Arrival(record(0x11u, 0xAu, "new"));
    e.receive_Device_Removal(record(0x22u, 0xBu, "gone"));
    // Two requests during the running search lead to one more search, not two.
    e.on_searchDevice_triggered();
    e.on_searchDevice_triggered();
    // Only "prepare" is sent within the trigger call itself; the messages and the further requests
    // have left no trace yet.
    EXPECT_EQ(ev.names(), "prepare ");
    fake().gated.open = true;
    ASSERT_TRUE(simtest::spin_until([&] { return ev.count("ready") == 2; }));
    // The first search delivers its list, then the held messages follow in the order they came,
    // and only then does the next search begin.
    EXPECT_EQ(ev.names(), "prepare ready arrival removal prepare ready ");
    // The held arrival keeps its own data although the list was replaced in the meantime.
    EXPECT_EQ(ev.list[2].dev.userData(Dlist::RoleDevicePath), "new");
}

} // namespace
