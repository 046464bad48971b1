// Whole updates through the controller on the simulated line with the
// realistic timing profile: golden, normal, LED and parameter page with
// serial increment, CSV rows and the results store on. Three hubs of 8
// ports carry up to 24 enclosures. Figures:
//  1. parallel scaling: the wall time of a full update of 1, 2, 4, 8, 16 and
//     24 enclosures in parallel mode, as the ratio to one enclosure (goals:
//     24 within 1.10 x one, 8 within 1.03 x);
//  2. host overhead for one enclosure: the run's wall time beside the device
//     time that the emulator models for the same run (its commands plus its
//     re-enumerations; goal: wall within 1.01 x the modelled time);
//  3. memory: the peak resident memory the run adds per enclosure over the
//     line at rest (whose emulated flash images are resident already; goal
//     at most 4 MiB at 24 enclosures);
//  4. where one enclosure's device time goes: per step of the sequence, the
//     modelled time split into command round trips and transfers, erase,
//     program, read-back of written flash, other flash reads, restart waits
//     and eFuse, beside the flash's own limits from the timing profile.
// Each figure is the median and the worst of --runs runs (default 5).
// --out FILE writes the raw figures as "key value..." lines for
// tools/bench-report.sh. A program that prints its figures; nothing here is
// a pass / fail test.
#include "app/engine/qfwupdate.h"
#include "app/engine/qfwupdatethread.h"
#include "emulator/config.h"
#include "emulator/device.h"
#include "emulator/timing.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "qtbridge/enum_device.h"
#include "tools/imagewriter/imagewriter.h"
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace iw = imagewriter;
using Clock = std::chrono::steady_clock;

// The device time the emulator models: every command's duration and every
// re-enumeration delay, summed over the line.
std::atomic<long long> g_modelledNs{0};
std::atomic<long long> g_commands{0};

// Where one enclosure's device time goes, by step of the sequence and kind
// of work. Filled only while `g_steps` is set (one enclosure at a time).
struct StepTime {
    long long commands = 0;
    double transferMs = 0; // round trips and data phases
    double eraseMs = 0;
    double programMs = 0;
    double readbackMs = 0; // reading back flash just written
    double readMs = 0;     // other flash and signature-sector reads
    double restartMs = 0;  // from leaving the bus to being back
    double otherMs = 0;    // eFuse bursts and the rest
    long long programmed = 0;
    double total() const
    {
        return transferMs + eraseMs + programMs + readbackMs + readMs + restartMs + otherMs;
    }
};

struct StepTable {
    std::mutex mutex;
    std::string step = "setup";
    std::vector<std::string> order{"setup"};
    std::map<std::string, StepTime> steps;
    // The flash range written since the last flash read, to tell a read-back.
    std::uint32_t writtenFrom = 0, writtenTo = 0;
    std::uint32_t pendingAddress = 0;

    void enter(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        step = name;
        if (std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(name);
    }
};
StepTable *g_steps = nullptr;

std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void account(const std::uint8_t *cdb, std::size_t n, const void *data, std::uint32_t length,
             std::chrono::nanoseconds duration)
{
    if (!g_steps)
        return;
    static const emu::TimingProfile t = emu::TimingProfile::realistic();
    std::lock_guard<std::mutex> lock(g_steps->mutex);
    StepTime &s = g_steps->steps[g_steps->step];
    ++s.commands;
    const double total = duration.count() / 1e6;
    const double transfer = static_cast<double>(emu::command_us(t, emu::LinkSpeed::Super, length)) / 1e3;
    double extra = std::max(0.0, total - transfer);
    s.transferMs += std::min(total, transfer);
    const bool vendor = n >= 12 && (cdb[0] == 0xE2 || cdb[0] == 0xE3);
    const std::uint8_t code = vendor ? cdb[4] : 0;
    const std::uint32_t address = vendor ? le32(cdb + 8) : 0;
    if (vendor && cdb[0] == 0xE3 && code == 0x10 && data && length >= 4) {
        g_steps->pendingAddress = address;
    } else if (vendor && cdb[0] == 0xE3 && code == 0x11) {
        const std::uint32_t at = g_steps->pendingAddress;
        const bool flash = at >= emu::Device::kFlashWindow;
        const std::uint32_t offset = flash ? at - emu::Device::kFlashWindow : 0;
        emu::TimingProfile eraseOnly = t;
        eraseOnly.flash_page_program_us = 0;
        const double erase = static_cast<double>(emu::flash_write_us(eraseOnly, offset, length)) / 1e3;
        s.eraseMs += std::min(extra, erase);
        s.programMs += std::max(0.0, extra - erase);
        s.programmed += length;
        extra = 0;
        if (flash) {
            if (g_steps->writtenFrom == g_steps->writtenTo) {
                g_steps->writtenFrom = at;
                g_steps->writtenTo = at + length;
            } else {
                g_steps->writtenFrom = std::min(g_steps->writtenFrom, at);
                g_steps->writtenTo = std::max(g_steps->writtenTo, at + length);
            }
        }
    } else if (vendor && cdb[0] == 0xE2 && code == 0x92) {
        const bool back = address >= g_steps->writtenFrom && address + length <= g_steps->writtenTo &&
                          g_steps->writtenFrom != g_steps->writtenTo;
        (back ? s.readbackMs : s.readMs) += extra;
        extra = 0;
        if (address >= emu::Device::kFlashWindow)
            g_steps->writtenFrom = g_steps->writtenTo = 0;
    }
    s.otherMs += extra;
}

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
        account(cdb, n, data, length, out.duration);
        return out;
    }
    bool onBus() override { return m_inner->onBus(); }
    std::optional<std::chrono::nanoseconds> returnDelay() override
    {
        auto d = m_inner->returnDelay();
        if (d && !m_counted) {
            g_modelledNs += d->count();
            m_counted = true;
            if (g_steps) {
                std::lock_guard<std::mutex> lock(g_steps->mutex);
                g_steps->steps[g_steps->step].restartMs += d->count() / 1e6;
            }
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

// VmRSS or VmHWM of this process in MiB.
double status_mib(const char *field)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(f, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stod(line.substr(n + 1)) / 1024.0;
    }
    return 0;
}

// Makes VmHWM start again from the present resident size.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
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
    double restMib = 0; // resident size of the line at rest, searched
    double peakMib = 0; // peak resident size during the run
    double imageBytes = 0;
};

// The line: three 8-port hubs on one controller, enclosures filling them in
// turn. Unless `persist`, the bridges keep their state in memory: saving
// every 8 MiB flash image at every restart is the simulation's own work,
// and 24 of them at once measure the disk of the machine.
bool persist = false;
std::string line_text(int count)
{
    std::string line = "profile realistic\ncontroller r ports 3\n";
    for (int h = 1; h <= 3; ++h)
        line += "hub h" + std::to_string(h) + " at r:" + std::to_string(h) + " ports 8\n";
    for (int i = 0; i < count; ++i)
        line += "enclosure e" + std::to_string(i + 1) + " at h" + std::to_string(i / 8 + 1) + ":" +
                std::to_string(i % 8 + 1) + " model=12 firmware=current" + (persist ? "" : " state=memory") +
                "\n";
    return line;
}

QFwUpdateData run_data(const QTemporaryDir &dir, Figures *f)
{
    QFwUpdateData data;
    data.options.UpdateSettings =
        tsbits::Update_Parallel | tsbits::BinGD | tsbits::Step_Fwupdate | tsbits::Step_LED | tsbits::Step_PG;
    data.options.PGSettings = tsbits::Serial_inc;
    data.options.CSV = tsbits::Gen_csv;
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
    QFile::copy(QString::fromUtf8(testpaths::fixtures()) + QStringLiteral("/configure/k27_default.cfg"), cfg);
    QFile::setPermissions(cfg, QFile::ReadOwner | QFile::WriteOwner);
    data.options.cfgFile = cfg;
    // The bytes the images put into the flash, and the page.
    f->imageBytes = 48 * 1024 + 192 * 1024 + 6000 + 2048;
    return data;
}

// One full update of `count` enclosures in parallel mode, through the
// controller as the window runs it; with `steps`, one enclosure's steps are
// timed instead (its worker driven directly, so that each step is known
// when its commands run).
Figures full_update(int count, StepTable *steps = nullptr)
{
    Figures f;
    QTemporaryDir dir;
    const sim::DeviceFactory emulated = sim::emulated_device_factory();
    sim::DeviceFactory factory = [emulated](const sim::LineDevice &d, const sim::DeviceContext &c,
                                            std::string *e) -> std::unique_ptr<sim::BusDevice> {
        auto dev = emulated(d, c, e);
        return dev ? std::make_unique<TimedDevice>(std::move(dev)) : nullptr;
    };
    std::string error;
    auto backend =
        sim::SimBackend::create(line_text(count), dir.filePath("line").toStdString(), factory, &error);
    if (!backend) {
        std::fprintf(stderr, "line: %s\n", error.c_str());
        return f;
    }
    platform::ScopedBackend scope(std::move(backend));
    const QFwUpdateData data = run_data(dir, &f);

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
    f.restMib = status_mib("VmRSS");
    reset_peak();

    int passed = 0;
    bool finished = false;
    g_modelledNs = 0;
    g_commands = 0;
    const double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    if (steps) {
        QFwUpdateThread worker;
        worker.setDevices(devs);
        worker.setRunData(data);
        worker.setWorkDir(dir.path());
        QObject::connect(&enumerator, &ENUM_DEVICE::send_Device_Arrival, &worker,
                         &QFwUpdateThread::RECEIVE_Device_Arrival, Qt::DirectConnection);
        QObject::connect(
            &worker, &QFwUpdateThread::Device_Step, &worker,
            [steps](Dlist::DEVICE_INF *, const QString &step) { steps->enter(step.toStdString()); },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &QFwUpdateThread::Update_result, &worker,
            [steps, &passed](bool pass) {
                passed += pass;
                steps->enter("query+CSV");
            },
            Qt::DirectConnection);
        QObject::connect(&worker, &QThread::finished, [&] { finished = true; });
        g_steps = steps;
        t0 = Clock::now();
        worker.start();
        wait_for(
            &worker, &QThread::finished, [&] { return finished; }, 600000);
        worker.wait();
        g_steps = nullptr;
    } else {
        QThread thread;
        auto *controller = new QFwUpdate;
        controller->setWorkDir(dir.path());
        controller->setResultsStore(dir.filePath("results.sqlite"), QStringLiteral("bench"));
        controller->moveToThread(&thread);
        QObject::connect(&enumerator, &ENUM_DEVICE::send_Device_Arrival, controller,
                         &QFwUpdate::RECEIVE_Device_Arrival);
        QObject::connect(controller, &QFwUpdate::Update_status, [&](bool pass) { passed += pass; });
        QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, [&] { finished = true; });
        thread.start();
        t0 = Clock::now();
        QMetaObject::invokeMethod(
            controller, [controller, devs, data] { controller->Start_FwUpdate_Thread(devs, data); },
            Qt::QueuedConnection);
        wait_for(
            controller, &QFwUpdate::send_qfwupdate_finished, [&] { return finished; }, 600000);
        thread.quit();
        thread.wait();
        delete controller;
    }
    f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = cpu_seconds() - cpu0;
    f.peakMib = status_mib("VmHWM");
    f.modelled = static_cast<double>(g_modelledNs.load()) / 1e9;
    f.commands = g_commands.load();
    f.ok = finished && passed == count && static_cast<int>(devs.size()) == count;
    return f;
}

struct Spread {
    double median = 0, worst = 0;
};

// Median and worst (the largest) of the figures.
Spread spread(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.worst = v.back();
    return s;
}

std::vector<int> parse_counts(const std::string &text)
{
    std::vector<int> counts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            counts.push_back(std::max(1, std::min(24, std::stoi(item))));
    return counts;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    register_qfwupdatethread_metatypes();
    Dlist::setDeviceLockTimeout(std::chrono::seconds(30));

    int runs = 5;
    std::vector<int> counts = {1, 2, 4, 8, 16, 24};
    std::string outPath;
    bool stepsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--counts" && i + 1 < argc)
            counts = parse_counts(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            outPath = argv[++i];
        else if (a == "--steps-only")
            stepsOnly = true;
        else if (a == "--persist")
            persist = true;
        else {
            std::fprintf(stderr, "usage: update_bench [--runs N] [--counts 1,2,4,8,16,24] [--out FILE] "
                                 "[--steps-only] [--persist]\n");
            return 2;
        }
    }
    if (counts.empty() || counts.front() != 1)
        counts.insert(counts.begin(), 1);
    std::FILE *out = outPath.empty() ? nullptr : std::fopen(outPath.c_str(), "w");
    if (!outPath.empty() && !out) {
        std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
        return 1;
    }

    if (!stepsOnly) {
        std::printf(
            "Full update (golden 48 KiB, normal 192 KiB, LED, page with serial increment, CSV and results "
            "store), realistic timing, parallel mode, three 8-port hubs; %d runs\n",
            runs);
        std::map<int, std::vector<double>> wall, ratio, modelled, cpu, perEnclosureMib;
        std::map<int, int> failed;
        for (int run = 0; run < runs; ++run) {
            double one = 0;
            for (int n : counts) {
                const Figures f = full_update(n);
                if (n == 1)
                    one = f.wall;
                wall[n].push_back(f.wall);
                ratio[n].push_back(one > 0 ? f.wall / one : 0);
                modelled[n].push_back(f.modelled);
                cpu[n].push_back(f.cpu);
                perEnclosureMib[n].push_back(std::max(0.0, f.peakMib - f.restMib) / n);
                failed[n] += !f.ok;
                if (out)
                    std::fprintf(out, "scale %d %d %.4f %.4f %.4f %.4f %.2f %.2f %d\n", n, run, f.wall,
                                 one > 0 ? f.wall / one : 0, f.modelled, f.cpu, f.restMib, f.peakMib, f.ok);
                std::fflush(out);
            }
        }
        std::printf("%11s %20s %20s %14s %10s %26s\n", "enclosures", "wall [s] med/worst", "vs one med/worst",
                    "modelled [s]", "cpu [s]", "peak RSS added/encl. [MiB]");
        for (int n : counts) {
            const Spread w = spread(wall[n]), r = spread(ratio[n]), m = spread(modelled[n]),
                         c = spread(cpu[n]), mem = spread(perEnclosureMib[n]);
            std::printf("%11d %9.3f / %8.3f %8.3fx / %7.3fx %14.3f %10.3f %12.2f / %11.2f%s\n", n, w.median,
                        w.worst, r.median, r.worst, m.median, c.median, mem.median, mem.worst,
                        failed[n] ? "  (not every device passed in every run)" : "");
        }
        std::vector<double> overhead;
        for (std::size_t i = 0; i < wall[1].size(); ++i)
            overhead.push_back(modelled[1][i] > 0 ? wall[1][i] / modelled[1][i] : 0);
        const Spread o = spread(overhead);
        std::printf("\nHost overhead, one enclosure: wall / modelled device time median %.4fx, worst %.4fx "
                    "(modelled %.3f s)\n",
                    o.median, o.worst, spread(modelled[1]).median);
    }

    // Where one enclosure's device time goes.
    StepTable table;
    const Figures f = full_update(1, &table);
    const emu::TimingProfile t = emu::TimingProfile::realistic();
    std::printf("\nOne enclosure's modelled device time by step [ms]%s\n",
                f.ok ? "" : " (the device failed)");
    std::printf("%-14s %8s %10s %9s %9s %10s %8s %10s %8s %10s %11s\n", "step", "commands", "transfer",
                "erase", "program", "read-back", "read", "restart", "other", "total", "programmed");
    StepTime sum;
    for (const std::string &name : table.order) {
        const StepTime &s = table.steps[name];
        std::printf("%-14s %8lld %10.1f %9.1f %9.1f %10.1f %8.1f %10.1f %8.1f %10.1f %11lld\n", name.c_str(),
                    s.commands, s.transferMs, s.eraseMs, s.programMs, s.readbackMs, s.readMs, s.restartMs,
                    s.otherMs, s.total(), s.programmed);
        if (out)
            std::fprintf(out, "step \"%s\" %lld %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %lld\n", name.c_str(),
                         s.commands, s.transferMs, s.eraseMs, s.programMs, s.readbackMs, s.readMs,
                         s.restartMs, s.otherMs, s.total(), s.programmed);
        sum.commands += s.commands;
        sum.transferMs += s.transferMs;
        sum.eraseMs += s.eraseMs;
        sum.programMs += s.programMs;
        sum.readbackMs += s.readbackMs;
        sum.readMs += s.readMs;
        sum.restartMs += s.restartMs;
        sum.otherMs += s.otherMs;
        sum.programmed += s.programmed;
    }
    std::printf("%-14s %8lld %10.1f %9.1f %9.1f %10.1f %8.1f %10.1f %8.1f %10.1f %11lld\n", "all",
                sum.commands, sum.transferMs, sum.eraseMs, sum.programMs, sum.readbackMs, sum.readMs,
                sum.restartMs, sum.otherMs, sum.total(), sum.programmed);

    // The flash's own limits: programming alone, and erase plus program of
    // whole 64 KiB blocks (the fastest way to put new bytes into the part).
    const double programLimit = 256.0 / (t.flash_page_program_us / 1e6); // bytes/s
    const double blockLimit =
        65536.0 / ((t.flash_block_erase_us + 256.0 * t.flash_page_program_us) / 1e6); // bytes/s
    double writeMs = 0;
    for (const char *name : {"golden", "firmware", "led", "page"}) {
        const auto it = table.steps.find(name);
        if (it != table.steps.end())
            writeMs += it->second.total() - it->second.restartMs;
    }
    const double rate = writeMs > 0 ? f.imageBytes / (writeMs / 1e3) : 0;
    std::printf(
        "\nFlash limits: program %.1f KB/s (256-byte page in %.1f ms), erase and program of whole 64 KiB "
        "blocks %.1f KB/s (%.2f of the program limit), read %.1f MB/s\n",
        programLimit / 1e3, t.flash_page_program_us / 1e3, blockLimit / 1e3, blockLimit / programLimit,
        t.flash_read_bytes_per_s / 1e6);
    std::printf(
        "Write rate: %.0f bytes of images and page in %.1f ms of the writing steps' device time (restarts "
        "aside): %.1f KB/s, %.3f of the program limit\n",
        f.imageBytes, writeMs, rate / 1e3, rate / programLimit);
    if (out) {
        std::fprintf(out, "limits %.1f %.1f %.1f\n", programLimit, blockLimit,
                     t.flash_read_bytes_per_s / 1.0);
        std::fprintf(out, "rate %.0f %.2f %.1f %.4f\n", f.imageBytes, writeMs, rate, rate / programLimit);
        std::fclose(out);
    }
    return 0;
}
