// Boot changes and the wait for the bridge to come back, on the simulated
// line with the enumerator reporting arrivals; and the format step's gate.
#include "app/engine/qformat_disk.h"
#include "bridge/bridgetypes.h"
#include "tests/bridge/capturedlog.h"
#include "tests/engine/runfixture.h"

#include <QCryptographicHash>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>

namespace
{

using runtest::RunTest;

const std::string kTwo = "profile fast\ncontroller r ports 2\n"
                         "enclosure a at r:1 model=12 firmware=current disk=16M%A\n"
                         "enclosure b at r:2 model=12 firmware=current disk=16M\n";

class BootChangeTest : public RunTest
{
protected:
    // The line with options for enclosure a; records a first.
    Dlist::DLIST_SEL two(const std::string &aOptions = "")
    {
        std::string text = kTwo;
        text.replace(text.find("%A"), 2, aOptions);
        Dlist::DLIST_SEL devs = begin(text);
        Dlist::DLIST_SEL out(2, nullptr);
        for (Dlist::DEVICE_INF *d : devs)
            out[d->roleValue(Dlist::RoleIcUuid) == enclosure("a").ic_uuid() ? 0 : 1] = d;
        EXPECT_TRUE(out[0] && out[1]);
        QObject::connect(&enumerator(), &ENUM_DEVICE::send_Device_Arrival, &m_receiver,
                         [this](const Dlist::DEVICE_INF &d) {
                             arrivals.push_back({d.roleValue(Dlist::RoleIcUuid),
                                                 d.roleValue(Dlist::RoleNotifyType),
                                                 watched && watched->isWaiting()});
                         });
        return out;
    }

    // A worker on `dev` that hears the enumerator's arrivals (in this thread).
    std::unique_ptr<QFwUpdateThread> worker(Dlist::DEVICE_INF *dev, int waitSeconds)
    {
        auto w = std::make_unique<QFwUpdateThread>();
        QFwUpdateData data;
        w->setRunData(data);
        w->setCurrentDevice(dev);
        w->setBootWaitSeconds(waitSeconds);
        w->setMatcher(&QFwUpdateThread::match_same_device);
        QObject::connect(&enumerator(), &ENUM_DEVICE::send_Device_Arrival, w.get(),
                         &QFwUpdateThread::RECEIVE_Device_Arrival);
        return w;
    }

    // Runs `body` in a thread of its own while this thread delivers events.
    int in_thread(const std::function<int()> &body, const std::function<void()> &meanwhile = {})
    {
        int rc = -99;
        std::unique_ptr<QThread> t(QThread::create([&] { rc = body(); }));
        t->start();
        if (meanwhile)
            meanwhile();
        EXPECT_TRUE(simtest::spin_until([&] { return t->isFinished(); }, 60000));
        t->wait();
        return rc;
    }

    bool arrived(std::uint32_t uuid, std::uint32_t kind) const { return find(uuid, kind) != nullptr; }

    struct Arrival {
        std::uint32_t uuid;
        std::uint32_t kind;
        bool waiting; // the watched worker was waiting when it came
    };
    const Arrival *find(std::uint32_t uuid, std::uint32_t kind) const
    {
        for (const Arrival &a : arrivals)
            if (a.uuid == uuid && a.kind == kind)
                return &a;
        return nullptr;
    }

    std::vector<Arrival> arrivals;
    const QFwUpdateThread *watched = nullptr;

private:
    QObject m_receiver;
};

std::uint32_t e3_commands(const std::vector<emu::CommandRecord> &history)
{
    std::uint32_t n = 0;
    for (const emu::CommandRecord &r : history)
        n += !r.cdb.empty() && r.cdb[0] == 0xE3;
    return n;
}

// Asked for the mode it runs, without force, the bridge is left alone.
TEST_F(BootChangeTest, ChangeToTheCurrentModeSendsNothing)
{
    Dlist::DEVICE_INF &a = *two().at(0);
    auto w = worker(&a, 30);
    const std::uint64_t attaches = enclosure("a").attach_count();
    enclosure("a").clear_history();
    EXPECT_EQ(in_thread([&] { return w->Change_Boot(BOOT_FLASH, normal_image(), false, true, true); }), 0);
    EXPECT_EQ(e3_commands(enclosure("a").history()), 0u);
    EXPECT_EQ(enclosure("a").attach_count(), attaches);
}

// Forced, it restarts the bridge and waits until the same bridge is back:
// the record then names the new disk.
TEST_F(BootChangeTest, ForcedChangeRestartsAndWaitsForTheBridge)
{
    Dlist::DEVICE_INF &a = *two().at(0);
    auto w = worker(&a, 30);
    const std::string path = a.userData(Dlist::RoleDevicePath);
    const std::uint64_t attaches = enclosure("a").attach_count();
    const QString image = normal_image();
    // The bridge boots the image it is told of only when the flash holds it.
    ASSERT_EQ(in_thread([&] { return w->Update_binary(image); }), 0);
    CapturedLog log;
    EXPECT_EQ(in_thread([&] { return w->Change_Boot(BOOT_FLASH, image, true, true, true); }), 0);
    EXPECT_EQ(enclosure("a").attach_count(), attaches + 1);
    EXPECT_EQ(enclosure("a").mode(), emu::BootMode::Normal);
    EXPECT_NE(a.userData(Dlist::RoleDevicePath), path);
    EXPECT_FALSE(w->isWaiting());
}

// Without restart the request is only written: the bridge stays where it is
// until its next restart, which then brings it up in the requested mode.
TEST_F(BootChangeTest, ChangeWithoutRestartTakesEffectAtTheNextRestart)
{
    Dlist::DEVICE_INF &a = *two().at(0);
    auto w = worker(&a, 30);
    const std::uint64_t attaches = enclosure("a").attach_count();
    EXPECT_EQ(in_thread([&] { return w->Change_Boot(BOOT_ROM, QString(), false, true, false); }), 0);
    EXPECT_EQ(enclosure("a").attach_count(), attaches);
    EXPECT_EQ(enclosure("a").mode(), emu::BootMode::Normal);

    const std::uint32_t uuid = enclosure("a").ic_uuid();
    arrivals.clear();
    restart(a, 0);
    ASSERT_TRUE(simtest::spin_until([&] { return arrived(uuid, platform::kNotifyDisk); }));
    EXPECT_EQ(enclosure("a").mode(), emu::BootMode::Rom);
}

// Another bridge arriving during the wait does not end it: the wait runs out
// (a short wait here) and the change fails.
TEST_F(BootChangeTest, OtherBridgeArrivingDoesNotEndTheWait)
{
    Dlist::DLIST_SEL devs = two(" fault=restart:1:never");
    auto w = worker(devs[0], 2);
    const std::uint32_t other = enclosure("b").ic_uuid();
    CapturedLog log;
    const int rc =
        in_thread([&] { return w->Change_Boot(BOOT_FLASH, normal_image(), true, true, true); },
                  [&] {
                      ASSERT_TRUE(simtest::spin_until([&] { return w->isWaiting(); }));
                      restart(*devs[1], 0);
                      ASSERT_TRUE(simtest::spin_until([&] { return arrived(other, platform::kNotifyDisk); }));
                  });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains("connect timeout.")) << log.all();
    EXPECT_TRUE(log.contains("Wait boot ready failed."));
}

// A bridge that comes back in its boot ROM when flash mode was asked for.
TEST_F(BootChangeTest, BridgeBackInRomIsNotTheTargetMode)
{
    Dlist::DEVICE_INF &a = *two(" fault=restart:1:rom").at(0);
    auto w = worker(&a, 30);
    CapturedLog log;
    EXPECT_EQ(in_thread([&] { return w->Change_Boot(BOOT_FLASH, normal_image(), true, true, true); }), -1);
    EXPECT_TRUE(log.contains("Not target boot mode.")) << log.all();
    EXPECT_TRUE(log.contains("Wait boot ready failed."));
    EXPECT_EQ(enclosure("a").mode(), emu::BootMode::Rom);
}

// Before the preload step the wait ignores the disk's arrival and ends on
// its volume's; a disk without a volume therefore never ends it.
TEST_F(BootChangeTest, PreloadMatcherEndsOnTheVolume)
{
    Dlist::DLIST_SEL devs = two();
    qFormat_Disk formatter;
    ASSERT_EQ(formatter.format(devs[1], "GPT", "exFAT", "K27"), 0);
    enumerator().start_device_notify(platform::kNotifyVolume);
    const std::uint32_t uuid[2] = {enclosure("a").ic_uuid(), enclosure("b").ic_uuid()};

    const QString image = normal_image();
    for (int i : {1, 0}) {
        SCOPED_TRACE(i);
        auto w = worker(devs[i], i == 1 ? 30 : 2);
        ASSERT_EQ(in_thread([&] { return w->Update_binary(image); }), 0);
        w->setMatcher(&QFwUpdateThread::match_device_volume);
        arrivals.clear();
        watched = w.get();
        const int rc = in_thread([&] { return w->Change_Boot(BOOT_FLASH, image, true, true, true); });
        watched = nullptr;
        // The disk came while the worker waited, and it went on waiting.
        const Arrival *disk = find(uuid[i], platform::kNotifyDisk);
        ASSERT_NE(disk, nullptr);
        EXPECT_TRUE(disk->waiting);
        const Arrival *volume = find(uuid[i], platform::kNotifyVolume);
        if (i == 1) {
            EXPECT_EQ(rc, 0);
            ASSERT_NE(volume, nullptr);
            EXPECT_TRUE(volume->waiting);
            EXPECT_LT(disk, volume);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(volume, nullptr);
        }
    }
    enumerator().stop_device_notify(platform::kNotifyVolume);
}

// An arrival that comes once the worker is ready for it but before its wait
// has begun still ends the wait at once.
TEST_F(BootChangeTest, ArrivalBeforeTheWaitBeginsIsKept)
{
    Dlist::DEVICE_INF &a = *two().at(0);
    auto w = worker(&a, 20);
    w->prepare_wait();
    Dlist::DEVICE_INF arrival;
    arrival.setUserData(Dlist::RoleIcUuid, enclosure("a").ic_uuid());
    arrival.setUserData(Dlist::RoleNotifyType, std::uint32_t{platform::kNotifyDisk});
    arrival.setUserData(Dlist::RoleReportedAt, std::chrono::steady_clock::now());
    w->RECEIVE_Device_Arrival(arrival);
    CapturedLog log;
    EXPECT_EQ(in_thread([&] { return w->Wait_Boot_Ready(BOOT_FLASH, 20); }), 0);
    EXPECT_FALSE(log.contains("connect timeout.")) << log.all();
    // Not ready: the same arrival is ignored, and an expired wait fails.
    w->RECEIVE_Device_Arrival(arrival);
    EXPECT_EQ(in_thread([&] { return w->Wait_Boot_Ready(BOOT_FLASH, 0); }), -1);
    EXPECT_TRUE(log.contains("connect timeout."));
}

// An arrival of the awaited bridge that was reported before the restart (a
// message from its previous return, identified and forwarded late) reaches
// the worker while it waits. It says nothing of the restarted bridge: the
// wait goes on until the bridge comes back, and runs out when it never does,
// instead of reading the mode while the bridge is away.
struct StaleCase {
    const char *name;
    const char *options; // enclosure a; its second restart is the one awaited
    int rc;
    const char *logged; // besides the ignored arrival; null: nothing more
};

void PrintTo(const StaleCase &c, std::ostream *os)
{
    *os << c.name;
}

class StaleArrivalTest : public BootChangeTest, public ::testing::WithParamInterface<StaleCase>
{
};

TEST_P(StaleArrivalTest, ArrivalReportedBeforeTheRestartDoesNotEndTheWait)
{
    const StaleCase &c = GetParam();
    Dlist::DEVICE_INF &a = *two(c.options).at(0);
    const std::uint32_t uuid = enclosure("a").ic_uuid();
    std::vector<Dlist::DEVICE_INF> seen;
    QObject::connect(&enumerator(), &ENUM_DEVICE::send_Device_Arrival, &enumerator(),
                     [&](const Dlist::DEVICE_INF &d) {
                         if (d.roleValue(Dlist::RoleIcUuid) == uuid)
                             seen.push_back(d);
                     });
    auto w = worker(&a, 3);
    const QString image = normal_image();
    ASSERT_EQ(in_thread([&] { return w->Update_binary(image); }), 0);
    ASSERT_EQ(in_thread([&] { return w->Change_Boot(BOOT_FLASH, image, true, true, true); }), 0);
    ASSERT_FALSE(seen.empty());
    const Dlist::DEVICE_INF stale = seen.back();

    CapturedLog log;
    const int rc = in_thread([&] { return w->Change_Boot(BOOT_FLASH, image, true, true, true); },
                             [&] {
                                 ASSERT_TRUE(simtest::spin_until([&] { return w->isWaiting(); }));
                                 emit enumerator().send_Device_Arrival(stale);
                             });
    EXPECT_EQ(rc, c.rc) << log.all();
    EXPECT_TRUE(log.contains("reported before this wait, ignored.")) << log.all();
    if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << log.all();
    }
    EXPECT_FALSE(log.contains("Not target boot mode.")) << log.all();
    EXPECT_FALSE(w->isWaiting());
}

const StaleCase kStale[] = {
    {"BridgeComesBack", "", 0, nullptr},
    {"BridgeNeverComesBack", " fault=restart:2:never", -1, "connect timeout."},
};

INSTANTIATE_TEST_SUITE_P(Stale, StaleArrivalTest, ::testing::ValuesIn(kStale),
                         [](const ::testing::TestParamInfo<StaleCase> &i) {
                             return std::string(i.param.name);
                         });

QByteArray file_hash(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

struct GateCase {
    const char *name;
    // Turns a's record into the one handed to the formatter.
    std::function<void(Dlist::DEVICE_INF &a, Dlist::DEVICE_INF &b)> tamper;
    const char *reason;
};

void PrintTo(const GateCase &c, std::ostream *os)
{
    *os << c.name;
}

class FormatGateTest : public BootChangeTest, public ::testing::WithParamInterface<GateCase>
{
};

// The formatter takes only the disk of the bridge it is given, and nothing
// on the line changes when it refuses.
TEST_P(FormatGateTest, RefusesAnyOtherDisk)
{
    const GateCase &c = GetParam();
    Dlist::DLIST_SEL devs = two();
    const std::string imageA = lineFolder() + "/a/disk.img", imageB = lineFolder() + "/b/disk.img";
    const QByteArray beforeA = file_hash(imageA), beforeB = file_hash(imageB);
    qFormat_Disk formatter;
    CapturedLog log;
    formatter.set_params(devs[0], "GPT", "exFAT", "K27");
    c.tamper(*devs[0], *devs[1]);
    EXPECT_EQ(formatter.Format_disk_using_diskpart(), -1);
    EXPECT_TRUE(log.contains(std::string("Refused: ") + c.reason)) << log.all();
    EXPECT_EQ(file_hash(imageA), beforeA);
    EXPECT_EQ(file_hash(imageB), beforeB);
}

const GateCase kGate[] = {
    {"StationDisk",
     [](Dlist::DEVICE_INF &a, Dlist::DEVICE_INF &) {
         a.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE0"));
     },
     "the path is no longer the bridge's"},
    {"OtherBridgesDisk",
     [](Dlist::DEVICE_INF &a, Dlist::DEVICE_INF &b) {
         a.setUserData(Dlist::RoleDevicePath, b.userData(Dlist::RoleDevicePath));
     },
     "the path is no longer the bridge's"},
    {"UnknownIcUuid",
     [](Dlist::DEVICE_INF &a, Dlist::DEVICE_INF &) {
         a.setUserData(Dlist::RoleIcUuid, Dlist::kIcUuidUnknown);
     },
     "the bridge's IC UUID is unknown"},
    {"RecordOfAnotherBridge",
     [](Dlist::DEVICE_INF &a, Dlist::DEVICE_INF &b) {
         a.setUserData(Dlist::RoleIcUuid, b.roleValue(Dlist::RoleIcUuid));
     },
     "the device at the path is another bridge"},
};

INSTANTIATE_TEST_SUITE_P(Gate, FormatGateTest, ::testing::ValuesIn(kGate),
                         [](const ::testing::TestParamInfo<GateCase> &i) {
                             return std::string(i.param.name);
                         });

// Paths that are never a bridge's disk, taken as the record's own path.
TEST_F(BootChangeTest, FormatGateRefusesPathsThatAreNoBridgesDisk)
{
    Dlist::DEVICE_INF &a = *two().at(0);
    struct {
        const char *path;
        const char *reason;
    } cases[] = {
        // The simulated station's own disk: the backend does not open it for
        // the tool (the number alone refuses nothing).
        {"\\\\.\\PHYSICALDRIVE0", "the disk does not open"},
        {"\\\\.\\CDROM0", "not a disk"},
        {"/tmp/elsewhere.img", "not a disk"},
        {"\\\\.\\PHYSICALDRIVE9", "the disk does not open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        a.setUserData(Dlist::RoleDevicePath, std::string(c.path));
        EXPECT_EQ(qFormat_Disk::gate(a, c.path), c.reason);
    }
}

// The bridge's own disk is formatted, labelled and shows its volume.
TEST_F(BootChangeTest, FormatOfTheBridgesOwnDisk)
{
    Dlist::DEVICE_INF &a = *two().at(0);
    const QByteArray beforeB = file_hash(lineFolder() + "/b/disk.img");
    qFormat_Disk formatter;
    bool pass = false;
    QObject::connect(&formatter, &qFormat_Disk::send_qFormat_Disk_status, [&](bool p) { pass = p; });
    formatter.set_params(&a, "MBR", "exFAT", "K27");
    formatter.start();
    formatter.wait();
    EXPECT_TRUE(pass);
    std::string drive;
    ASSERT_TRUE(platform::backend().volumes().driveOfDisk(a.userData(Dlist::RoleDevicePath), &drive));
    platform::VolumeInfo info;
    ASSERT_TRUE(platform::backend().volumes().volumeInfo(drive, &info));
    EXPECT_EQ(info.label, "K27");
    EXPECT_EQ(info.fileSystem, "exFAT");
    EXPECT_EQ(info.partitionStyle, platform::kStyleMbr);
    EXPECT_EQ(file_hash(lineFolder() + "/b/disk.img"), beforeB);
}

// A station that boots from NVMe numbers its first enclosure's disk 0: the
// simulated line seen through paths that count disks from 0.
class FirstEnclosureIsDiskZero : public platform::Backend
{
public:
    explicit FirstEnclosureIsDiskZero(platform::Backend &line) : m_line(line) {}
    const char *name() const override { return "first-disk-zero"; }
    platform::DeviceIo &deviceIo() override { return m_line.deviceIo(); }
    const platform::DevicePaths &paths() const override { return m_paths; }
    platform::UsbTree &usbTree() override { return m_line.usbTree(); }
    platform::Volumes &volumes() override { return m_line.volumes(); }
    platform::Notifications &notifications() override { return m_line.notifications(); }
    platform::DiskFormatter &formatter() override { return m_line.formatter(); }
    platform::SystemServices &system() override { return m_line.system(); }

private:
    struct Paths : platform::DevicePaths {
        platform::WindowsDevicePaths windows;
        std::string makeDevicePath(std::uint32_t type, std::uint32_t number) const override
        {
            return windows.makeDevicePath(type, type == platform::kStorageDisk ? number + 1 : number);
        }
        int parseDevicePath(const std::string &path, std::uint32_t *type) const override
        {
            const int n = windows.parseDevicePath(path, type);
            return *type == platform::kStorageDisk && n > 0 ? n - 1 : n;
        }
    };
    platform::Backend &m_line;
    Paths m_paths;
};

// Whether a disk is the station's own is the backend's to decide from what
// the disk is; the engine passes a bridge's disk 0 on, with its identity.
TEST_F(BootChangeTest, TheBridgesDiskIsFormattedWhenItIsDiskZero)
{
    Dlist::DLIST_SEL devs = two();
    const QByteArray beforeB = file_hash(lineFolder() + "/b/disk.img");
    platform::ScopedBackend zero(std::make_unique<FirstEnclosureIsDiskZero>(platform::backend()));
    std::uint32_t type = 0;
    ASSERT_EQ(platform::backend().paths().parseDevicePath(devs[0]->userData(Dlist::RoleDevicePath), &type),
              0);
    CapturedLog log;
    EXPECT_EQ(qFormat_Disk().format(devs[0], "GPT", "exFAT", "ZERO"), 0) << log.all();
    std::string drive;
    ASSERT_TRUE(platform::backend().volumes().driveOfDisk(devs[0]->userData(Dlist::RoleDevicePath), &drive));
    platform::VolumeInfo info;
    ASSERT_TRUE(platform::backend().volumes().volumeInfo(drive, &info));
    EXPECT_EQ(info.label, "ZERO");
    EXPECT_EQ(file_hash(lineFolder() + "/b/disk.img"), beforeB);
}

} // namespace

namespace
{

// The controller's format run: one formatter per device, each reporting its
// result as an update status; a record that names another bridge's disk is
// refused and that disk is left alone.
TEST_F(BootChangeTest, FormatRunFormatsEachBridgesOwnDisk)
{
    Dlist::DLIST_SEL devs = two();
    Dlist::DEVICE_INF stray(*devs[1]);
    stray.setUserData(Dlist::RoleIcUuid, devs[0]->roleValue(Dlist::RoleIcUuid));
    QFwUpdate *c = &controller();
    const Dlist::DLIST_SEL run = {devs[0], &stray};
    QMetaObject::invokeMethod(
        c, [c, run] { c->Start_FormatDV_Thread(run, "GPT", "exFAT", "K27"); }, Qt::QueuedConnection);
    ASSERT_TRUE(simtest::spin_until([&] { return statuses.size() == 2; }, 60000));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), true), 1);
    std::string drive;
    EXPECT_TRUE(platform::backend().volumes().driveOfDisk(devs[0]->userData(Dlist::RoleDevicePath), &drive));
    EXPECT_FALSE(platform::backend().volumes().driveOfDisk(devs[1]->userData(Dlist::RoleDevicePath), &drive));
    EXPECT_EQ(finished, 0);
}

} // namespace
