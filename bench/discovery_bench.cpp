// Device discovery on the simulated line, three figures:
//  1. a full search of 16 and of 64 emulated enclosures (fast and realistic
//     timing; goal: 64 on the realistic profile within 200 ms): wall time,
//     median and worst of 5, and the device commands' time summed over the
//     search's threads ("search [runs] [FILE]" runs these only);
//  2. arrival latency: from the disk-arrival message of a restarted
//     enclosure to its merged record being forwarded, median and worst over
//     50 restarts, with and without the device's own answer time;
//  3. the longest time the GUI event loop is blocked while 8 enclosures
//     restart at once, beside the same figure with the messages only
//     counted (the simulated line brings its devices back on the bus in the
//     GUI thread, which costs that thread time of its own), and the longest
//     single piece of GUI-thread work the tool does for one message.
// A program that prints its figures; nothing here is a pass / fail test.
#include "bridge/bridgetypes.h"
#include "bridge/sptiupdate.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "qtbridge/create_devlist.h"
#include "qtbridge/enum_device.h"

#include <QCoreApplication>
#include <QEvent>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
std::atomic<long long> g_deviceNs{0};
// The longest single piece of GUI-thread work of the tool for one message:
// taking it in, and delivering its identified record (merge and signals).
Clock::duration g_toolGuiMax{0};
QObject *g_listener = nullptr;

class TimedApp : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!g_listener || receiver != g_listener)
            return QCoreApplication::notify(receiver, event);
        const auto t0 = Clock::now();
        const bool r = QCoreApplication::notify(receiver, event);
        g_toolGuiMax = std::max(g_toolGuiMax, Clock::now() - t0);
        return r;
    }
};

// Device I/O of the line, with the time spent in it counted.
class TimedIo : public platform::DeviceIo
{
public:
    explicit TimedIo(platform::DeviceIo &io) : m_io(io) {}
    template <typename F> std::uint32_t timed(F f)
    {
        const auto t0 = Clock::now();
        const std::uint32_t rc = f();
        g_deviceNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        return rc;
    }
    std::uint32_t open(const std::string &p, platform::NativeHandle *h) override
    {
        return timed([&] { return m_io.open(p, h); });
    }
    std::uint32_t close(platform::NativeHandle h) override
    {
        return timed([&] { return m_io.close(h); });
    }
    std::uint32_t passThrough(platform::NativeHandle h, const platform::PassThroughRequest &r,
                              platform::PassThroughResult *res) override
    {
        return timed([&] { return m_io.passThrough(h, r, res); });
    }
    std::uint32_t queryAdapter(platform::NativeHandle h, platform::AdapterProperty *p) override
    {
        return timed([&] { return m_io.queryAdapter(h, p); });
    }
    std::uint32_t queryStorageNumber(const std::string &p, platform::StorageNumber *n) override
    {
        return m_io.queryStorageNumber(p, n);
    }
    std::uint32_t queryUsbIdentity(platform::NativeHandle h, platform::UsbDeviceIdentity *id) override
    {
        return m_io.queryUsbIdentity(h, id);
    }

private:
    platform::DeviceIo &m_io;
};

// The sim backend with timed device I/O and time-stamped messages.
class TimedBackend : public platform::Backend
{
public:
    explicit TimedBackend(std::unique_ptr<sim::SimBackend> sim)
        : m_sim(std::move(sim)), m_io(m_sim->deviceIo())
    {
    }
    const char *name() const override { return "timed sim"; }
    platform::DeviceIo &deviceIo() override { return m_io; }
    const platform::DevicePaths &paths() const override { return m_sim->paths(); }
    platform::UsbTree &usbTree() override { return m_sim->usbTree(); }
    platform::Volumes &volumes() override { return m_sim->volumes(); }
    platform::Notifications &notifications() override { return m_notes; }
    platform::DiskFormatter &formatter() override { return m_sim->formatter(); }
    platform::SystemServices &system() override { return m_sim->system(); }

    class Notes : public platform::Notifications
    {
    public:
        explicit Notes(platform::Notifications &n) : m_n(n) {}
        void setSink(Sink sink) override
        {
            if (!sink) {
                m_n.setSink({});
                return;
            }
            m_n.setSink([sink](const platform::DeviceChange &c) {
                const auto t0 = Clock::now();
                if (c.arrival && c.kind == platform::kNotifyDisk)
                    lastDiskArrival = t0;
                sink(c);
                g_toolGuiMax = std::max(g_toolGuiMax, Clock::now() - t0);
            });
        }
        bool start(std::uint32_t k, std::uint32_t *e) override { return m_n.start(k, e); }
        bool stop(std::uint32_t k, std::uint32_t *e) override { return m_n.stop(k, e); }
        static inline Clock::time_point lastDiskArrival;

    private:
        platform::Notifications &m_n;
    };

private:
    std::unique_ptr<sim::SimBackend> m_sim;
    TimedIo m_io;
    Notes m_notes{m_sim->notifications()};
};

// Hubs of 4 ports on one root hub of 4 ports up to 16 enclosures; beyond,
// hubs of 8 ports on a root hub of 8 ports (up to 64).
std::string line_text(const char *profile, int enclosures, bool memory = false)
{
    const int ports = enclosures > 16 ? 8 : 4;
    std::string t =
        std::string("profile ") + profile + "\ncontroller r0 ports " + std::to_string(ports) + "\n";
    const int hubs = (enclosures + ports - 1) / ports;
    for (int h = 0; h < hubs; ++h)
        t += "hub h" + std::to_string(h) + " at r0:" + std::to_string(h + 1) + " ports " +
             std::to_string(ports) + "\n";
    for (int i = 0; i < enclosures; ++i)
        t += "enclosure e" + std::to_string(i) + " at h" + std::to_string(i / ports) + ":" +
             std::to_string(i % ports + 1) + " model=12 firmware=current" + (memory ? " state=memory" : "") +
             "\n";
    return t;
}

std::unique_ptr<platform::ScopedBackend> install(const std::string &text, const std::string &folder)
{
    std::string error;
    auto sim = sim::SimBackend::create(text, folder, sim::emulated_device_factory(), &error);
    if (!sim) {
        std::fprintf(stderr, "line: %s\n", error.c_str());
        std::exit(1);
    }
    return std::make_unique<platform::ScopedBackend>(std::make_unique<TimedBackend>(std::move(sim)));
}

bool spin_until(const std::function<bool()> &done, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// `runs` full searches of `enclosures` (median and worst); with `out`, the
// figures as "search <profile> <enclosures> <run> <wall ms> <device ms>".
void full_search(const QString &dir, const char *profile, int enclosures, int runs, std::FILE *out)
{
    auto scope = install(line_text(profile, enclosures, true),
                         (dir + "/search-" + profile + "-" + QString::number(enclosures)).toStdString());
    CREATE_DEVLIST worker;
    std::vector<double> wall, device;
    std::size_t found = 0;
    for (int run = 0; run < runs; ++run) {
        Dlist::list l;
        g_deviceNs = 0;
        const auto t0 = Clock::now();
        worker.EnumDevice(&l);
        wall.push_back(ms(Clock::now() - t0));
        device.push_back(g_deviceNs / 1e6);
        found = l.devices.size();
        if (out)
            std::fprintf(out, "search %s %d %d %.3f %.3f %zu\n", profile, enclosures, run, wall.back(),
                         device.back(), found);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(device.begin(), device.end());
    const double median = wall[wall.size() / 2];
    std::printf(
        "full search, %2d enclosures, %-9s: %zu found, wall %.1f ms median, %.1f ms worst of %d; device "
        "commands %.1f ms (summed over the threads)\n",
        enclosures, profile, found, median, wall.back(), runs, device[device.size() / 2]);
}

void restart(Dlist::DEVICE_INF dev)
{
    dev.open_fd();
    if (!dev.is_invalid()) {
        SptiUpdate().fw_restart(dev, false, BOOT_FLASH);
        dev.close_fd();
    }
}

void arrival_latency(const QString &dir, const char *profile, int restarts)
{
    auto scope = install(line_text(profile, 1), (dir + "/latency-" + profile).toStdString());
    ENUM_DEVICE e;
    bool ready = false;
    QObject::connect(&e, &ENUM_DEVICE::diskList_isReady, [&] { ready = true; });
    e.on_searchDevice_triggered();
    spin_until([&] { return ready; });
    if (e.deviceList()->devices.size() != 1) {
        std::printf("arrival latency: the enclosure was not found\n");
        return;
    }
    Dlist::DEVICE_INF &rec = e.deviceList()->devices[0];
    const std::uint32_t uuid = rec.roleValue(Dlist::RoleIcUuid);
    std::vector<double> total, beyond;
    Clock::time_point forwarded;
    long long deviceAtForward = 0;
    bool got = false;
    QObject::connect(&e, &ENUM_DEVICE::send_Device_Arrival, [&](const Dlist::DEVICE_INF &d) {
        if (d.roleValue(Dlist::RoleIcUuid) == uuid &&
            d.roleValue(Dlist::RoleNotifyType) == platform::kNotifyDisk) {
            forwarded = Clock::now();
            deviceAtForward = g_deviceNs;
            got = true;
        }
    });
    for (int i = 0; i < restarts; ++i) {
        got = false;
        std::thread t(restart, rec);
        t.join();
        g_deviceNs = 0;
        if (!spin_until([&] { return got; })) {
            std::printf("arrival latency: restart %d did not come back\n", i);
            return;
        }
        const double all = ms(forwarded - TimedBackend::Notes::lastDiskArrival);
        total.push_back(all);
        beyond.push_back(all - deviceAtForward / 1e6);
    }
    std::sort(total.begin(), total.end());
    std::sort(beyond.begin(), beyond.end());
    std::printf("arrival latency, %-9s over %d restarts: median %.2f ms, worst %.2f ms; beyond the device's "
                "answer time: median %.2f ms, worst %.2f ms\n",
                profile, restarts, total[total.size() / 2], total.back(), beyond[beyond.size() / 2],
                beyond.back());
}

// With `tool`, the enumerator handles the messages; without it, the messages
// are only counted, which shows what the simulated line itself costs the
// GUI thread (its devices come back on the bus in that thread).
void gui_stall(const QString &dir, const char *profile, bool tool)
{
    auto scope = install(line_text(profile, 8),
                         (dir + "/stall-" + profile + (tool ? "-tool" : "-line")).toStdString());
    ENUM_DEVICE e;
    bool ready = false;
    QObject::connect(&e, &ENUM_DEVICE::diskList_isReady, [&] { ready = true; });
    e.on_searchDevice_triggered();
    spin_until([&] { return ready; });
    int arrivals = 0;
    QObject::connect(&e, &ENUM_DEVICE::send_Device_Arrival, [&](const Dlist::DEVICE_INF &) { ++arrivals; });
    if (!tool)
        platform::backend().notifications().setSink([&](const platform::DeviceChange &c) {
            arrivals += c.arrival && c.kind == platform::kNotifyDisk;
        });

    Clock::time_point last = Clock::now();
    Clock::duration worst{0};
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        worst = std::max(worst, now - last);
        last = now;
    });
    std::vector<std::thread> threads;
    g_listener = &e.notifyObject().widget();
    g_toolGuiMax = Clock::duration{0};
    last = Clock::now();
    tick.start();
    for (const Dlist::DEVICE_INF &d : e.deviceList()->devices)
        threads.emplace_back(restart, d);
    const bool all = spin_until([&] { return arrivals >= 8; });
    tick.stop();
    g_listener = nullptr;
    for (auto &t : threads)
        t.join();
    std::printf("GUI-thread stall, 8 enclosures restarting at once, %-9s, %s: longest event-loop gap %.2f ms "
                "(%d arrivals%s)",
                profile, tool ? "with the tool      " : "the line's own cost", ms(worst), arrivals,
                all ? "" : ", not all came back");
    if (tool)
        std::printf("; longest GUI-thread step of the tool %.3f ms", ms(g_toolGuiMax));
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    TimedApp app(argc, argv);
    QTemporaryDir dir;
    const bool stallOnly = argc > 1 && std::string(argv[1]) == "stall";
    const bool searchOnly = argc > 1 && std::string(argv[1]) == "search";
    // "search [runs] [FILE]": the full searches only, figures also into FILE.
    int runs = 5;
    std::FILE *out = nullptr;
    if (searchOnly && argc > 2)
        runs = std::max(1, std::atoi(argv[2]));
    if (searchOnly && argc > 3)
        out = std::fopen(argv[3], "w");
    if (!stallOnly) {
        for (int n : {16, 64}) {
            full_search(dir.path(), "fast", n, runs, out);
            full_search(dir.path(), "realistic", n, runs, out);
        }
        if (out)
            std::fclose(out);
        if (searchOnly)
            return 0;
        arrival_latency(dir.path(), "fast", 50);
        arrival_latency(dir.path(), "realistic", 50);
    }
    for (const char *profile : {"fast", "realistic"}) {
        gui_stall(dir.path(), profile, false);
        gui_stall(dir.path(), profile, true);
    }
    return 0;
}
