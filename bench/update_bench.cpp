// Whole updates through the controller on the simulated line with the
// realistic timing profile, two figures:
//  1. parallel scaling: the wall time of a full update (golden, normal, LED
//     and parameter page) of 1, 2, 4 and 8 enclosures in parallel mode, as
//     the ratio to one enclosure (goal: 8 enclosures within 1.15 x one);
//  2. host overhead for one enclosure: the run's wall time and the process's
//     CPU time beside the device time that the emulator models for the same
//     run (its commands plus its re-enumerations; goal: wall within
//     1.05 x the modelled time).
// A program that prints its figures; nothing here is a pass / fail test.
#include "app/engine/qfwupdate.h"
#include "app/engine/qfwupdatethread.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "qtbridge/enum_device.h"
#include "tools/imagewriter/imagewriter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace
{

namespace iw = imagewriter;
using Clock = std::chrono::steady_clock;

// The device time the emulator models: every command's duration and every
// re-enumeration delay, summed over the line.
std::atomic<long long> g_modelledNs{0};
std::atomic<long long> g_commands{0};

class TimedDevice : public sim::BusDevice
{
public:
    explicit TimedDevice(std::unique_ptr<sim::BusDevice> inner) : m_inner(std::move(inner)) {}
    sim::UsbIdentity usbIdentity() override { return m_inner->usbIdentity(); }
    std::vector<sim::LunIdentity> units() override { return m_inner->units(); }
    sim::CommandOutcome execute(std::size_t unit, const std::uint8_t *cdb, std::size_t n, void *data,
                                std::uint32_t length, std::uint8_t direction) override
    {
        sim::CommandOutcome out = m_inner->execute(unit, cdb, n, data, length, direction);
        g_modelledNs += out.duration.count();
        ++g_commands;
        return out;
    }
    bool onBus() override { return m_inner->onBus(); }
    std::optional<std::chrono::nanoseconds> returnDelay() override
    {
        auto d = m_inner->returnDelay();
        if (d && !m_counted) {
            g_modelledNs += d->count();
            m_counted = true;
        }
        return d;
    }
    void comeBack() override
    {
        m_counted = false;
        m_inner->comeBack();
    }

private:
    std::unique_ptr<sim::BusDevice> m_inner;
    bool m_counted = false;
};

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop until `done` holds (checked whenever `sender` emits
// `signal`) or the deadline passes; the loop sleeps while nothing happens,
// so that the process's CPU time is the tool's and the line's.
template <typename Sender, typename Signal>
bool wait_for(Sender *sender, Signal signal, const std::function<bool()> &done, int deadlineMs)
{
    QEventLoop loop;
    QTimer::singleShot(deadlineMs, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    if (!done())
        loop.exec();
    return done();
}

QString save(const QTemporaryDir &dir, const char *name, const iw::Bytes &bytes)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
    return f.fileName();
}

struct Figures {
    bool ok = false;
    double wall = 0;     // s
    double cpu = 0;      // s
    double modelled = 0; // s
    long long commands = 0;
};

// One full update of `count` enclosures in parallel mode.
Figures full_update(int count)
{
    Figures f;
    QTemporaryDir dir;
    std::string line = "profile realistic\ncontroller r ports 1\nhub h at r:1 ports 8\n";
    for (int i = 1; i <= count; ++i)
        line +=
            "enclosure e" + std::to_string(i) + " at h:" + std::to_string(i) + " model=12 firmware=current\n";
    const sim::DeviceFactory emulated = sim::emulated_device_factory();
    sim::DeviceFactory factory = [emulated](const sim::LineDevice &d, const sim::DeviceContext &c,
                                            std::string *e) -> std::unique_ptr<sim::BusDevice> {
        auto dev = emulated(d, c, e);
        return dev ? std::make_unique<TimedDevice>(std::move(dev)) : nullptr;
    };
    std::string error;
    auto backend = sim::SimBackend::create(line, dir.filePath("line").toStdString(), factory, &error);
    if (!backend) {
        std::fprintf(stderr, "line: %s\n", error.c_str());
        return f;
    }
    platform::ScopedBackend scope(std::move(backend));

    QFwUpdateData data;
    data.options.UpdateSettings =
        tsbits::Update_Parallel | tsbits::BinGD | tsbits::Step_Fwupdate | tsbits::Step_LED | tsbits::Step_PG;
    iw::FirmwareSpec normal = iw::normal_spec(3);
    normal.major = 2;
    normal.minor = 5;
    normal.patch = 1;
    normal.segments = {iw::Segment{0x20000, iw::pattern(192 * 1024, 3)}};
    data.options.binFlashFile = save(dir, "normal.bin", iw::build_firmware(normal));
    iw::FirmwareSpec golden = iw::golden_spec(3);
    golden.major = 1;
    golden.segments = {iw::Segment{0x10000, iw::pattern(48 * 1024, 11)}};
    data.options.goldenFile = save(dir, "golden.bin", iw::build_firmware(golden));
    data.options.ledFile = save(dir, "led.bin", iw::build_led(0x7C000, iw::pattern(6000, 5)));
    const QString cfg = dir.filePath("k27.cfg");
    QFile::copy(QStringLiteral(MPTOOL_SOURCE_DIR "/tests/fixtures/configure/k27_default.cfg"), cfg);
    QFile::setPermissions(cfg, QFile::ReadOwner | QFile::WriteOwner);
    data.options.cfgFile = cfg;

    ENUM_DEVICE enumerator;
    bool ready = false;
    QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, [&] { ready = true; });
    enumerator.on_searchDevice_triggered();
    if (!wait_for(
            &enumerator, &ENUM_DEVICE::diskList_isReady, [&] { return ready; }, 60000))
        return f;
    Dlist::DLIST_SEL devs;
    for (Dlist::DEVICE_INF &d : enumerator.deviceList()->devices)
        devs.push_back(&d);

    QThread thread;
    auto *controller = new QFwUpdate;
    controller->setWorkDir(dir.path());
    controller->moveToThread(&thread);
    QObject::connect(&enumerator, &ENUM_DEVICE::send_Device_Arrival, controller,
                     &QFwUpdate::RECEIVE_Device_Arrival);
    int passed = 0;
    bool finished = false;
    QObject::connect(controller, &QFwUpdate::Update_status, [&](bool pass) { passed += pass; });
    QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, [&] { finished = true; });
    thread.start();

    g_modelledNs = 0;
    g_commands = 0;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    QMetaObject::invokeMethod(
        controller, [controller, devs, data] { controller->Start_FwUpdate_Thread(devs, data); },
        Qt::QueuedConnection);
    const bool done = wait_for(
        controller, &QFwUpdate::send_qfwupdate_finished, [&] { return finished; }, 600000);
    f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = cpu_seconds() - cpu0;
    f.modelled = static_cast<double>(g_modelledNs.load()) / 1e9;
    f.commands = g_commands.load();
    f.ok = done && passed == count && static_cast<int>(devs.size()) == count;

    thread.quit();
    thread.wait();
    delete controller;
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    register_qfwupdatethread_metatypes();
    Dlist::setDeviceLockTimeout(std::chrono::seconds(30));

    std::printf("Full update (golden 48 KiB, normal 192 KiB, LED, page), realistic timing, parallel mode\n");
    std::printf("%11s %10s %10s %14s %12s %10s\n", "enclosures", "wall [s]", "vs one", "modelled [s]",
                "cpu [s]", "commands");
    double one = 0;
    Figures single;
    for (int n : {1, 2, 4, 8}) {
        const Figures f = full_update(n);
        if (n == 1) {
            one = f.wall;
            single = f;
        }
        std::printf("%11d %10.3f %9.3fx %14.3f %12.3f %10lld%s\n", n, f.wall, one > 0 ? f.wall / one : 0.0,
                    f.modelled, f.cpu, f.commands, f.ok ? "" : "  (not every device passed)");
    }
    std::printf("\nHost overhead, one enclosure: wall %.3f s, modelled device time %.3f s, wall / modelled "
                "%.3fx, host CPU %.3f s (%.1f%% of the wall time, the emulator's share included)\n",
                single.wall, single.modelled, single.modelled > 0 ? single.wall / single.modelled : 0.0,
                single.cpu, single.wall > 0 ? 100.0 * single.cpu / single.wall : 0.0);
    return 0;
}
