/*
 * Cuts the power of emulated enclosures in the middle of an update, repeats the update until it
 * passes, and compares what a PASS claims with the enclosure's real content. Campaign::run() draws
 * a scenario, a command index and a seed; one() starts a simulated line for them, drives
 * update_once() and calls check_content(); add() tallies the result and table() writes the report.
 * The index is drawn from the length of a fault-free run, so commands_of() has to come first. The
 * runs share the station's configuration files, which is what makes repeated or falling serials
 * visible.
 */
#include "tools/powercut/campaign.h"

#include "app/engine/qfwupdate.h"
#include "app/engine/qfwupdatethread.h"
#include "app/engine/runsetup.h"
#include "bridge/page/pg_p.h"
#include "bridge/page/pgkeytable.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "qtbridge/enum_device.h"
#include "tools/imagewriter/imagewriter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace
{

namespace iw = imagewriter;
using Bytes = std::vector<std::uint8_t>;

// The station's images are built for these flash addresses, and check_content() looks for the LED
// image and the ISO at the same ones.
constexpr std::uint32_t kGoldenAddress = 0x10000;
constexpr std::uint32_t kNormalAddress = 0x20000;
constexpr std::uint32_t kLedAddress = 0x7C000;
constexpr std::uint32_t kIsoAddress = 0x400000;
constexpr std::uint32_t kSignatureAddress = 0xAC004000;
// Base that the bridge's write addresses carry on top of a flash address: the CD-ROM area begins
// at 0x20000000 + 0x400000 = 0x20400000 for label().
constexpr std::uint32_t kWindow = 0x20000000;

// The splitmix64 step: a pure function of its input, so one campaign seed fixes the scenarios, cut
// indexes and fault seeds that follow from it.
std::uint64_t mix(std::uint64_t x)
{
    // Without the addition, zero would map to itself through the shifts and multiplications.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// ---- what the station runs ----

// The enclosures' state at the start of a run, as the demo line has them.
struct DemoState {
    const char *name;
    const char *options; // line options besides the model
};

// Runs refer to these by index, and kOpalState has to keep pointing at the Opal entry when the
// list changes.
const DemoState kStates[] = {
    {"current firmware", "firmware=current"},    {"old firmware", "firmware=old"},
    {"golden only", "firmware=golden"},          {"blank, boot ROM", "firmware=none"},
    {"Opal drive", "firmware=current opal=yes"},
};
constexpr int kStateCount = int(sizeof kStates / sizeof kStates[0]);
// The one state that run() pairs with a fixed profile, kOpalProfile, in place of a drawn one.
constexpr int kOpalState = 4;

// The update steps a run takes, each with its own configuration file so
// that each keeps its own serial sequence.
struct Profile {
    // steps becomes UpdateSettings and page becomes PGSettings in Station::settings();
    // check_content() reads the same two masks to decide what to verify.
    const char *name;
    std::uint32_t steps;
    std::uint32_t page;
    const char *cfg;
};

const std::uint32_t kFirmware = tsbits::BinGD | tsbits::Step_Fwupdate;
// The order matters: seeded runs draw from the first three with rng % 3, and the last two are
// reached through kOpalProfile and kSweepProfile. A new entry also needs a letter in the prefix
// list of Station::make().
const Profile kProfiles[] = {
    {"firmware, LED, page, eFuse UUID", kFirmware | tsbits::Step_LED | tsbits::Step_PG,
     tsbits::Serial_inc | tsbits::Write_UUID, "flash.cfg"},
    {"firmware, LED, page, ISO", kFirmware | tsbits::Step_LED | tsbits::Step_PG | tsbits::Burn_CDROM,
     tsbits::Serial_inc, "media.cfg"},
    {"firmware, page, format, preload",
     kFirmware | tsbits::Step_PG | tsbits::Step_Disk | tsbits::Step_PreloadFiles, tsbits::Serial_inc,
     "disk.cfg"},
    {"firmware, page, format, shadow MBR",
     kFirmware | tsbits::Step_PG | tsbits::Step_Disk | tsbits::Write_MBR, tsbits::Serial_inc, "opal.cfg"},
    // The sweep's small scenario.
    {"firmware, LED, page", kFirmware | tsbits::Step_LED | tsbits::Step_PG, tsbits::Serial_inc, "sweep.cfg"},
};
constexpr int kOpalProfile = 3;
constexpr int kSweepProfile = 4;

// ---- what the enclosure received ----

// The kinds of command the table counts cuts by.
enum Kind {
    // The values index kKindNames and the tallies, so a new kind goes before kKinds and needs its
    // name at the same position.
    kFlashWrite,
    kSector,
    kPage,
    kCdrom,
    kEfuse,
    kRestart,
    kDiskWrite,
    kOpal,
    kSetAddress,
    kRegisterWrite,
    kRead,
    kOther,
    kKinds
};
const char *const kKindNames[kKinds] = {
    "flash write",   "signature sector",      "page write", "CD-ROM area write",
    "eFuse burn",    "restart / boot switch", "disk write", "Opal request",
    "write address", "register / RAM write",  "read",       "other"};

// Labels every command an enclosure receives on the bus, in order, before
// the enclosure takes it (what a write changes is seen against the state
// it finds).
class WatchedDevice : public sim::BusDevice
{
public:
    // Takes ownership of the inner device and forwards to it; execute() is where something is
    // added.
    explicit WatchedDevice(std::unique_ptr<sim::BusDevice> inner) : m_inner(std::move(inner)) {}
    sim::UsbIdentity usbIdentity() override { return m_inner->usbIdentity(); }
    std::vector<sim::LunIdentity> units() override { return m_inner->units(); }
    sim::CommandOutcome execute(std::size_t unit, const std::uint8_t *cdb, std::size_t n, void *data,
                                std::uint32_t length, std::uint8_t direction) override
    {
        // Commands sent while the enclosure is off the bus are not recorded, since it does not
        // receive them. one() relies on this when it takes entry cutAt - 1 as the command that was
        // cut.
        if (m_inner->onBus()) {
            const Kind k = label(cdb, n, static_cast<const std::uint8_t *>(data), length);
            // Held just for the append, not during the inner execute(), so a slow command does not
            // block kinds().
            std::lock_guard<std::mutex> guard(m_mutex);
            m_kinds.push_back(k);
        }
        return m_inner->execute(unit, cdb, n, data, length, direction);
    }
    bool onBus() override { return m_inner->onBus(); }
    std::optional<std::chrono::nanoseconds> returnDelay() override { return m_inner->returnDelay(); }
    void comeBack() override { m_inner->comeBack(); }

    // The cast is to a reference, so an inner device of another type throws std::bad_cast instead
    // of giving null.
    emu::Enclosure &enclosure() { return dynamic_cast<sim::EmulatedDevice &>(*m_inner).enclosure(); }
    // Returns a copy taken under the lock, so the caller can read it while further commands
    // arrive.
    std::vector<Kind> kinds()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_kinds;
    }

private:
    // Sorts by the opcode in byte 0 and, for 0xE3, by the operation in byte 4. A data write
    // carries no target that is used here: it is judged by the address that the last 0x10 command
    // left in m_address. Must run before the command is executed, because the page test compares
    // the new data with the sector as it still stands.
    Kind label(const std::uint8_t *cdb, std::size_t n, const std::uint8_t *data, std::uint32_t length)
    {
        if (n == 0)
            return kOther;
        // The SCSI opcodes WRITE(10) and WRITE(16).
        if (cdb[0] == 0x2A || cdb[0] == 0x8A)
            return kDiskWrite;
        if (cdb[0] == 0xE2 && n >= 5)
            return cdb[4] == 0xA8 ? kOpal : kRead;
        // A 0xE3 command shorter than 12 bytes also ends here, as kOther, because the address
        // below needs bytes 8 to 11. The four opcodes counted as reads are READ(10), READ(16),
        // INQUIRY and READ CAPACITY(10).
        if (cdb[0] != 0xE3 || n < 12)
            return cdb[0] == 0x28 || cdb[0] == 0x88 || cdb[0] == 0x12 || cdb[0] == 0x25 ? kRead : kOther;
        // Little-endian: the bytes 00 00 40 20 give 0x20400000.
        const std::uint32_t address = std::uint32_t(cdb[8]) | std::uint32_t(cdb[9]) << 8 |
                                      std::uint32_t(cdb[10]) << 16 | std::uint32_t(cdb[11]) << 24;
        switch (cdb[4]) {
        case 0x10:
            m_address = address;
            return kSetAddress;
        case 0x11:
            if (m_address == kSignatureAddress) {
                // The sector is 4096 bytes, the signature block in the lower half and the page in
                // the upper. A write is a page write when it changes the upper half; one that
                // repeats the present page counts as a signature sector write, as does one with no
                // data or another length.
                const auto sector = enclosure().signature_sector();
                if (data && length == 4096 && !std::equal(data + 2048, data + 4096, sector.begin() + 2048))
                    return kPage;
                return kSector;
            }
            // The CD-ROM area is taken to run from its start upwards without an end, so anything
            // below 0x20400000 is a flash write.
            return m_address >= kWindow + kIsoAddress ? kCdrom : kFlashWrite;
        case 0x17:
            return kEfuse;
        case 0x01:
        case 0x30:
            return kRestart;
        case 0x27:
            return kOpal;
        case 0x23:
            return kRegisterWrite;
        default:
            return kOther;
        }
    }

    std::unique_ptr<sim::BusDevice> m_inner;
    std::mutex m_mutex;
    std::vector<Kind> m_kinds;
    std::uint32_t m_address = 0;
};

// ---- one update, as mptool-cli update runs it ----

struct UpdateResult {
    // Stays false when the configuration cannot be read or the search does not end with exactly
    // one bridge.
    bool found = false;
    bool pass = false;
    QString serial; // the serial the run wrote to the device's page
    QString reason;
};

// Runs one complete update and returns when it has ended or timed out. The enumerator stays in the
// calling thread while the controller works in its own; the event loops here carry the signals
// between them. The caller must have a simulated line in force.
UpdateResult update_once(const QString &workDir, const ToolSettingsData &settings)
{
    UpdateResult result;
    QConfData conf;
    // Read afresh on each call, so that a rerun starts from the serial now in the file and not
    // from the one before the cut.
    if (!load_conf_data(settings.cfgFile, settings.binFlashFile, &conf)) {
        result.reason = QStringLiteral("the configuration file cannot be read");
        return result;
    }
    QStandardItemModel model;
    ENUM_DEVICE enumerator(nullptr, &model);
    // The operator starts the run once the enclosure is listed: search
    // again while it is still settling after its power came back.
    Dlist::DLIST_SEL devs;
    // Up to 50 searches with 100 ms between them, which gives a returning enclosure about five
    // seconds besides the time of the searches. The pause runs the event loop because sleeping
    // would hold back the events that report the return.
    for (int attempt = 0; attempt < 50 && devs.empty(); ++attempt) {
        if (attempt > 0) {
            QDeadlineTimer pause(100);
            while (!pause.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QEventLoop loop;
        // The loop is the receiver, so the connection goes away with it and the next attempt
        // starts with a new one.
        QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, &loop, &QEventLoop::quit);
        enumerator.on_searchDevice_triggered();
        loop.exec();
        // A device counts as a bridge when it has the RoleIcUuid role. The pointers go into the
        // enumerator's own list, so no new search may start while devs is in use; the loop ends as
        // soon as one is found.
        for (Dlist::DEVICE_INF &d : enumerator.deviceList()->devices)
            if (d.hasRole(Dlist::RoleIcUuid))
                devs.push_back(&d);
    }
    // The simulated line has one port, so any number but one means that the search did not find
    // what the run needs.
    if (devs.size() != 1) {
        result.reason = QStringLiteral("%1 bridges found").arg(devs.size());
        return result;
    }
    result.found = true;

    QThread thread;
    // Created without a parent, because Qt does not move an object with a parent to another
    // thread; it is therefore deleted by hand below.
    auto *controller = new QFwUpdate;
    controller->setWorkDir(workDir);
    controller->setBootWaitSeconds(5);
    controller->moveToThread(&thread);
    QObject::connect(&enumerator, &ENUM_DEVICE::send_Device_Arrival, controller,
                     &QFwUpdate::RECEIVE_Device_Arrival);
    // Naming the enumerator as context makes the handler run in this thread, so result is not
    // written from the worker and needs no lock.
    QObject::connect(controller, &QFwUpdate::Device_Record, &enumerator,
                     [&](Dlist::DEVICE_INF *, QString serial, QString) { result.serial = serial; });
    QObject::connect(controller, &QFwUpdate::Device_Result, &enumerator,
                     [&](Dlist::DEVICE_INF *, bool pass, int, QString reason) {
                         result.pass = pass;
                         result.reason = reason;
                     });
    // Tells a real end of the run from the timeout, since both leave the same loop.
    bool finished = false;
    QEventLoop loop;
    QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    thread.start();
    // Volume arrivals matter to the preload step alone; listening begins before the run so that an
    // early arrival is not missed.
    if (settings.Step_PreloadFiles())
        enumerator.start_device_notify(platform::kNotifyVolume);
    const QFwUpdateData data = compose_run_data(settings, conf);
    // Posted to the controller's thread and run there later, which is why devs and data are
    // captured by value.
    QMetaObject::invokeMethod(
        controller, [controller, devs, data] { controller->Start_FwUpdate_Thread(devs, data); },
        Qt::QueuedConnection);
    // Gives up after 300 seconds, so a hanging run becomes a failed one and does not stop the
    // campaign.
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    if (!finished)
        loop.exec();
    // Delivers what is still queued for this thread, so that late results are in before the
    // return.
    QCoreApplication::processEvents();
    if (settings.Step_PreloadFiles())
        enumerator.stop_device_notify(platform::kNotifyVolume);
    // The thread has to be finished before the controller is deleted from here.
    thread.quit();
    thread.wait();
    delete controller;
    if (!finished) {
        // Overrides a PASS that may have been reported for the device: a run without an end is a
        // failure.
        result.pass = false;
        result.reason = QStringLiteral("the run did not end");
    }
    return result;
}

// ---- the station's files ----

QString save(const QString &path, const Bytes &bytes)
{
    // An empty return value means that the file could not be opened; Station::make() tests for it.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
    return f.fileName();
}

Bytes load(const QString &path)
{
    // A file that cannot be opened looks like an empty one, so the preload check asks for
    // non-empty content as well.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    return Bytes(b.begin(), b.end());
}

// The configuration file's serial, or an empty text.
QString cfg_serial(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    // The multiline option lets ^ match at the start of each line, so the key is found anywhere in
    // the file. SERIAL = "PCA+000001" gives PCA+000001.
    static const QRegularExpression re(QStringLiteral("^\\s*SERIAL\\s*=\\s*\"([^\"]*)\""),
                                       QRegularExpression::MultilineOption);
    const auto m = re.match(QString::fromUtf8(f.readAll()));
    return m.hasMatch() ? m.captured(1) : QString();
}

// The first run of digits of a serial, as a number (the field that advances).
qulonglong serial_number(const QString &serial)
{
    // "PCA+000001" gives 1; a serial without digits gives 0.
    static const QRegularExpression re(QStringLiteral("(\\d+)"));
    const auto m = re.match(serial);
    return m.hasMatch() ? m.captured(1).toULongLong() : 0;
}

// The files that the updates read, with the bytes of those that check_content() later compares
// with the flash. They are made once and shared by the campaign's runs, so the serials in the
// configuration files carry on from run to run.
struct Station {
    QString dir;
    QString normal, golden, led, iso, img, preload;
    Bytes normalBytes, ledBytes, isoBytes;
    std::array<QString, sizeof kProfiles / sizeof kProfiles[0]> cfgs;

    // Returns false when one of the files cannot be created; the campaign then ends before its
    // first run.
    bool make(const QString &at)
    {
        dir = at;
        iw::FirmwareSpec n = iw::normal_spec(3);
        // check_content() hands the same version, 2, 5, 1, to the page decoder, so the two places
        // change together.
        n.major = 2;
        n.minor = 5;
        n.patch = 1;
        n.build_date = 20270101;
        // 40000 bytes from 0x20000 end at 0x29C40, clear of the LED image at 0x7C000.
        n.segments = {iw::Segment{kNormalAddress, iw::pattern(40000, 3)}};
        normalBytes = iw::build_firmware(n);
        normal = save(dir + "/normal.bin", normalBytes);
        iw::FirmwareSpec g = iw::golden_spec(3);
        g.major = 1;
        g.build_date = 20260101;
        g.segments = {iw::Segment{kGoldenAddress, iw::pattern(30000, 11)}};
        // The golden image's bytes are not kept, because check_content() does not compare them.
        golden = save(dir + "/golden.bin", iw::build_firmware(g));
        ledBytes = iw::build_led(kLedAddress, iw::pattern(6000, 5));
        led = save(dir + "/led.bin", ledBytes);
        isoBytes = iw::pattern(12288, 2);
        iso = save(dir + "/cd.iso", isoBytes);
        // The length is the one check_content() expects to have been written to the shadow MBR.
        img = save(dir + "/mbr.img", iw::pattern(64 * 1024, 9));
        QDir(dir).mkpath(QStringLiteral("preload/sub"));
        preload = dir + "/preload";
        if (save(preload + "/sub/file.txt", iw::pattern(3000, 4)).isEmpty() ||
            save(preload + "/readme.txt", iw::pattern(700, 8)).isEmpty())
            return false;
        // One letter per profile keeps the serials of different files apart: PCA+000001 and
        // PCB+000001 can both be issued without being duplicates. Letters also leave the counter
        // as the first run of digits, which serial_number() reads.
        const char prefix[] = {'A', 'B', 'C', 'D', 'E'};
        for (std::size_t i = 0; i < cfgs.size(); ++i) {
            cfgs[i] = dir + "/" + QLatin1String(kProfiles[i].cfg);
            QString text = QStringLiteral("; power-cut campaign, %1\n"
                                          "VID = 0x1234\nPID = 0x4552\nMANUFACTURE = \"Corvane\"\n"
                                          "PRODUCT = \"NXB4552\"\nSERIAL = \"PC%2+000001\"\n"
                                          "SCSI_VENDOR = \"Corvane\"\nSCSI_PRODUCT = \"NXB4552\"\n")
                               .arg(QLatin1String(kProfiles[i].name))
                               .arg(QLatin1Char(prefix[i]));
            // Added for the profile that burns the ISO; the other files do without the key.
            if (kProfiles[i].steps & tsbits::Burn_CDROM)
                text += QStringLiteral("CDROM_CFG = 01 00 00 40 00\n");
            QFile f(cfgs[i]);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Text))
                return false;
            f.write(text.toUtf8());
        }
        return !normal.isEmpty() && !golden.isEmpty() && !led.isEmpty() && !iso.isEmpty() && !img.isEmpty();
    }

    // Fills in each path whatever the profile, and leaves it to the step bits to say which are
    // used. profile must be a valid index into kProfiles.
    ToolSettingsData settings(int profile) const
    {
        ToolSettingsData s;
        s.UpdateSettings = kProfiles[profile].steps;
        s.PGSettings = kProfiles[profile].page;
        s.binFlashFile = normal;
        s.goldenFile = golden;
        s.ledFile = led;
        s.cfgFile = cfgs[std::size_t(profile)];
        s.isoFile = iso;
        s.imgFile = img;
        s.preloadFolder = preload;
        s.Partition_type = QStringLiteral("GPT");
        s.Format = QStringLiteral("exFAT");
        s.Vol_Label = QStringLiteral("PC");
        return s;
    }
};

// ---- one enclosure through a cut and its reruns ----

enum Outcome { kFirstRerun, kMoreReruns, kBricked, kNoCut, kOutcomes };
const char *const kOutcomeNames[kOutcomes] = {"recovered on the first rerun", "recovered after more reruns",
                                              "bricked", "no cut (run shorter)"};

// Indexes into kStates and kProfiles.
struct Scenario {
    int state;
    int profile;
};

struct Run {
    Scenario scenario;
    std::uint32_t cutAt = 0; // command index; 0: no cut
    std::uint64_t seed = 0;
    // Serves as the enclosure's name on the line, as the name of its folder and as its label in
    // the report, so it must be unique: seeded runs are s0, s1 and so on, sweep runs w1 upwards,
    // fault-free ones dry0 upwards.
    std::string name;
};

struct RunResult {
    Outcome outcome = kNoCut;
    // Stays kOther when no command was cut.
    Kind kind = kOther;
    int reruns = 0;
    bool firstPass = false;         // the run with the cut still ended PASS
    std::vector<std::string> wrong; // content faults after a PASS
    QString serial;                 // on the page at the end
    std::uint32_t commands = 0;     // received in the run with the cut
    QString reason;                 // of the last failure
};

class Campaign
{
public:
    Campaign(const CampaignOptions &o, std::FILE *out) : m_options(o), m_out(out) {}

    int run();

private:
    RunResult one(const Run &run, bool record = true);
    std::vector<std::string> check_content(emu::Enclosure &e, const std::string &line, const Run &run,
                                           const QString &serial);
    bool note_cfg(int profile);
    std::uint32_t commands_of(const Scenario &s);
    void add(const Run &run, const RunResult &r, bool sweep);
    void table(QString *text) const;

    CampaignOptions m_options;
    std::FILE *m_out;
    QString m_lineRoot;
    Station m_station;
    int m_runs = 0;
    // Command counts of fault-free updates by "state/profile", so that a scenario is measured
    // once. Zero records one that does not pass.
    std::map<std::string, std::uint32_t> m_lengths;
    // Tallies: seeded runs and the sweep, per kind and outcome.
    std::array<std::array<std::array<int, kOutcomes>, kKinds>, 2> m_tally{};
    std::array<std::array<int, kOutcomes>, kStateCount> m_byState{};
    std::map<int, int> m_reruns; // reruns needed -> enclosures
    // The first enclosure seen with each serial.
    std::map<QString, std::string> m_serials;
    std::vector<std::string> m_duplicates, m_falsePass, m_backwards, m_bricked;
    // The number last seen in each profile's configuration file.
    std::map<int, qulonglong> m_cfgSerial;
    int m_firstPass = 0;
    std::uint32_t m_sweepLength = 0;
    // one() has no error return; it sets this when the line does not start, and run() then stops
    // with 2.
    bool m_setupFailed = false;
};

// Checks that the counter in a profile's file has not fallen since the last look. Staying equal is
// accepted, and the first look has nothing to compare with.
bool Campaign::note_cfg(int profile)
{
    const qulonglong now = serial_number(cfg_serial(m_station.cfgs[std::size_t(profile)]));
    auto it = m_cfgSerial.find(profile);
    const bool ok = it == m_cfgSerial.end() || now >= it->second;
    if (!ok)
        m_backwards.push_back(std::string(kProfiles[profile].cfg) + ": " + std::to_string(it->second) +
                              " -> " + std::to_string(now));
    // Stored even after a fall, so one drop is reported once: 5, 3, 4 gives the single entry "5 ->
    // 3".
    m_cfgSerial[profile] = now;
    return ok;
}

// Measures how many commands a scenario's update takes by running it without a cut. Cut indexes
// are drawn from 1 to this number. Returns 0, with a message, when that update fails or leaves
// wrong content, since cuts in it would prove nothing.
std::uint32_t Campaign::commands_of(const Scenario &s)
{
    const std::string key = std::to_string(s.state) + "/" + std::to_string(s.profile);
    auto it = m_lengths.find(key);
    if (it != m_lengths.end())
        return it->second;
    // Cut index 0 leaves the fault out of the line's description.
    Run dry{s, 0, 0, "dry" + std::to_string(m_lengths.size())};
    const RunResult r = one(dry, false);
    const std::uint32_t n = r.firstPass && r.wrong.empty() ? r.commands : 0;
    if (n == 0)
        std::fprintf(stderr, "the fault-free update of %s / %s does not pass: %s\n", kStates[s.state].name,
                     kProfiles[s.profile].name, r.reason.toLocal8Bit().constData());
    m_lengths[key] = n;
    return n;
}

// Takes one fresh enclosure through the update with the cut and then through reruns until one
// passes. The simulated line lives for the length of this call. With record false the
// configuration serial is not checked and a failure is not printed unless verbose is set.
RunResult Campaign::one(const Run &run, bool record)
{
    RunResult r;
    const std::string lineFolder = (m_lineRoot + "/" + QString::fromStdString(run.name)).toStdString();
    std::string text = "profile fast\ncontroller r ports 1\nenclosure " + run.name + " at r:1 model=12 " +
                       kStates[run.scenario.state].options;
    // A cut at command 37 with seed 5 adds " fault=powercut:command:37:seed=5". Indexes count from
    // 1.
    if (run.cutAt > 0)
        text += " fault=powercut:command:" + std::to_string(run.cutAt) + ":seed=" + std::to_string(run.seed);
    text += "\n";

    // Borrowed: the wrapper is handed over to the simulated line, and the pointer is used just
    // while that line is in force.
    WatchedDevice *watched = nullptr;
    const sim::DeviceFactory emulated = sim::emulated_device_factory();
    sim::DeviceFactory factory = [&](const sim::LineDevice &d, const sim::DeviceContext &c,
                                     std::string *e) -> std::unique_ptr<sim::BusDevice> {
        auto dev = emulated(d, c, e);
        if (!dev)
            return nullptr;
        auto w = std::make_unique<WatchedDevice>(std::move(dev));
        watched = w.get();
        return w;
    };
    std::string error;
    auto backend = sim::SimBackend::create(text, lineFolder, factory, &error);
    // The factory must have run by the time create() returns, or there is nothing to watch and the
    // set-up counts as failed.
    if (!backend || !watched) {
        std::fprintf(stderr, "the line of %s does not start: %s\n", run.name.c_str(), error.c_str());
        m_setupFailed = true;
        return r;
    }
    // Puts the simulated line in force as the platform until this function returns; the updates
    // below depend on it.
    platform::ScopedBackend scope(std::move(backend));
    emu::Enclosure &e = watched->enclosure();
    const ToolSettingsData settings = m_station.settings(run.scenario.profile);

    UpdateResult u = update_once(m_station.dir, settings);
    if (record)
        note_cfg(run.scenario.profile);
    // Taken before the reruns, whose commands would otherwise add to the count and to the list
    // that names the cut command.
    const std::vector<Kind> kinds = watched->kinds();
    r.commands = std::uint32_t(kinds.size());
    r.firstPass = u.pass;
    r.reason = u.reason;
    // An update of 118 commands does not reach a cut at 120; such a run says nothing about
    // recovery and ends as kNoCut.
    const bool cut = run.cutAt > 0 && run.cutAt <= kinds.size();
    if (cut)
        r.kind = kinds[run.cutAt - 1];
    if (run.cutAt > 0 && !cut) {
        r.outcome = kNoCut;
        return r;
    }
    if (u.pass) {
        // A PASS in spite of the cut is checked like any other. With a cut the function still goes
        // on to a rerun; a fault-free run returns here.
        r.wrong = check_content(e, lineFolder, run, u.serial);
        r.serial = u.serial;
        r.outcome = kFirstRerun;
        if (!cut)
            return r;
    }
    // The power comes back by itself after the cut.
    QDeadlineTimer back(10000);
    // Waits ten seconds at most. If the enclosure is still away the reruns start regardless and
    // fail, which leads to kBricked.
    while (!e.present() && !back.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // A station program that runs again in the same process has long
    // handled the line's news of the return by then: so do we, before the
    // rerun's enumerator and controller start listening.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    // The same update again, and again, until it passes.
    bool passed = false;
    // Stops at the first PASS, so r.reruns is then the number of reruns that were needed.
    for (int i = 1; i <= m_options.maxReruns && !passed; ++i) {
        u = update_once(m_station.dir, settings);
        if (record)
            note_cfg(run.scenario.profile);
        r.reruns = i;
        passed = u.pass;
        if (!passed)
            r.reason = u.reason;
        if (m_options.verbose && !passed)
            std::fprintf(stderr, "%s: rerun %d fails: %s\n", run.name.c_str(), i,
                         u.reason.toLocal8Bit().constData());
        if (passed) {
            r.wrong = check_content(e, lineFolder, run, u.serial);
            // Replaces the serial of an earlier PASS, because the rerun's page is the one that
            // remains.
            r.serial = u.serial;
        }
    }
    // A PASS on rerun 1 is kFirstRerun, on rerun 2 or later kMoreReruns, and none within maxReruns
    // is kBricked.
    r.outcome = !passed ? kBricked : r.reruns == 1 ? kFirstRerun : kMoreReruns;
    if (m_options.verbose || (!passed && record))
        std::fprintf(stderr, "%s: cut at %u (%s): %s after %d reruns%s%s\n", run.name.c_str(), run.cutAt,
                     kKindNames[r.kind], passed ? "PASS" : "FAIL", r.reruns,
                     passed ? "" : ", last reason: ", passed ? "" : r.reason.toLocal8Bit().constData());
    return r;
}

// Compares the enclosure with what the profile's steps should have left, reading the emulator's
// state directly and not through the update engine. Faults are collected, so one call can report
// several; an empty result means that no difference was found.
std::vector<std::string> Campaign::check_content(emu::Enclosure &e, const std::string &lineFolder,
                                                 const Run &run, const QString &serial)
{
    std::vector<std::string> wrong;
    const Profile &p = kProfiles[run.scenario.profile];
    const auto flash_is = [&](std::uint32_t at, const Bytes &want) {
        return e.flash(at, std::uint32_t(want.size())) == want;
    };
    if (p.steps & tsbits::Step_Fwupdate) {
        const Bytes &img = m_station.normalBytes;
        const auto sector = e.signature_sector();
        if (!std::equal(img.begin(), img.begin() + 2048, sector.begin()))
            wrong.push_back("the signature block is not the normal image's");
        // Reads both entries of the image's own segment table, at 28 and 40. The station's image
        // fills the first with offset 2048, address 0x20000 and length 40000; the second is zero
        // and is passed over by the length test.
        for (int s = 0; s < 2; ++s) {
            const auto get32 = [&](std::size_t at) {
                return std::uint32_t(img[at]) | std::uint32_t(img[at + 1]) << 8 |
                       std::uint32_t(img[at + 2]) << 16 | std::uint32_t(img[at + 3]) << 24;
            };
            const std::uint32_t off = get32(28 + 12 * std::size_t(s));
            // Keeps the low 24 bits, the offset within the flash; 0x20000 stays as it is.
            const std::uint32_t at = get32(32 + 12 * std::size_t(s)) & 0xFFFFFF;
            const std::uint32_t len = get32(36 + 12 * std::size_t(s));
            // The bound keeps the copy inside the image: here 2048 + 40000 is exactly its size.
            if (len > 0 && off + len <= img.size() &&
                !flash_is(at, Bytes(img.begin() + off, img.begin() + off + len)))
                wrong.push_back("normal image segment " + std::to_string(s) + " differs in flash");
        }
        if (e.mode() != emu::BootMode::Normal)
            wrong.push_back("the bridge does not run the normal firmware");
    }
    if ((p.steps & tsbits::Step_LED) && !flash_is(kLedAddress, m_station.ledBytes))
        wrong.push_back("the LED image differs in flash");
    if (p.steps & tsbits::Burn_CDROM && !flash_is(kIsoAddress, m_station.isoBytes))
        wrong.push_back("the ISO differs in the CD-ROM area");
    if (p.steps & tsbits::Step_PG) {
        const auto sector = e.signature_sector();
        PG_p pg;
        // The page is the upper 2048 bytes of the sector, and a result other than 0 means that it
        // could not be decoded.
        if (pg.PGParam_Decode_Buf(sector.data() + 2048, 2048, 2, 5, 1) != 0) {
            wrong.push_back("the page does not decode");
        } else {
            const PGRecord *s = pg.find_decoded(kPgIdSerial);
            const PGRecord *product = pg.find_decoded(kPgIdProduct);
            // An empty reported serial is a fault in itself; otherwise an empty text on the page
            // would match it.
            if (!s || QString::fromStdString(s->text) != serial || serial.isEmpty())
                wrong.push_back("the page's serial " + (s ? s->text : std::string("(none)")) +
                                " is not the one the run reported (" + serial.toStdString() + ")");
            // The text has to equal the PRODUCT line that Station::make() writes.
            if (!product || product->text != "NXB4552")
                wrong.push_back("the page's product text differs");
        }
    }
    if (p.page & tsbits::Write_UUID) {
        bool blank = true;
        // Looks at the 16 bytes from 0x80 to 0x8F, where 0xFF is unburnt. One other byte is
        // enough; the value itself is not checked.
        for (std::uint16_t i = 0; i < 16; ++i)
            blank = blank && e.efuse(std::uint16_t(0x80 + i)) == 0xFF;
        if (blank)
            wrong.push_back("no user UUID in the eFuse");
    }
    if (p.steps & tsbits::Write_MBR) {
        const emu::OpalState o = e.opal_state();
        // 64 KiB is the size of the station's mbr.img.
        if (!o.mbr_enabled || o.mbr_bytes_written < 64 * 1024)
            wrong.push_back("the shadow MBR is not written and enabled");
    }
    if (p.steps & tsbits::Step_PreloadFiles) {
        // The run's name comes twice, once as the line's folder and once as the enclosure's: run
        // s7 has its volume in lines/s7/s7/volume.
        const QString volume = QString::fromStdString(lineFolder + "/" + run.name + "/volume");
        QDirIterator it(m_station.preload, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString rel = QDir(m_station.preload).relativeFilePath(file);
            // The test for an empty source matters because two files that cannot be read would
            // compare as equal.
            if (load(volume + "/" + rel) != load(file) || load(file).empty())
                wrong.push_back("preload file " + rel.toStdString() + " differs on the volume");
        }
    }
    return wrong;
}

// Folds one result into the tallies and fault lists that table() prints and run() judges by.
void Campaign::add(const Run &run, const RunResult &r, bool sweep)
{
    ++m_runs;
    m_tally[sweep ? 1 : 0][r.kind][r.outcome]++;
    // The sweep starts from a single state and would distort the table of states.
    if (!sweep)
        m_byState[std::size_t(run.scenario.state)][r.outcome]++;
    // Enclosures that did not recover, or were not cut, have no number of reruns to count.
    if (r.outcome == kFirstRerun || r.outcome == kMoreReruns)
        m_reruns[r.reruns]++;
    if (r.firstPass && run.cutAt > 0 && r.outcome != kNoCut)
        ++m_firstPass;
    const std::string where = run.name + " (" + kStates[run.scenario.state].name + ", " +
                              kProfiles[run.scenario.profile].name + ", cut at command " +
                              std::to_string(run.cutAt) + ", " + kKindNames[r.kind] + ")";
    if (r.outcome == kBricked)
        m_bricked.push_back(where + ": " + r.reason.toStdString());
    for (const std::string &w : r.wrong)
        m_falsePass.push_back(where + ": " + w);
    // The first enclosure keeps the entry, so a third one with the same serial is again reported
    // against the first. Runs that ended without a serial are left out.
    if (!r.serial.isEmpty()) {
        auto it = m_serials.find(r.serial);
        if (it != m_serials.end())
            m_duplicates.push_back(r.serial.toStdString() + " on " + it->second + " and " + run.name);
        else
            m_serials[r.serial] = run.name;
    }
}

// Returns 0 when the fault lists stay empty, 1 when one of them has an entry, and 2 when the
// campaign could not be set up or a fault-free update did not pass.
int Campaign::run()
{
    // Declared for the whole function because its folder is removed with it; it is used when no
    // work folder was given.
    QTemporaryDir temp;
    QString dir = m_options.workDir;
    if (dir.isEmpty()) {
        if (!temp.isValid())
            return 2;
        dir = temp.path();
    }
    QDir().mkpath(dir);
    m_lineRoot = dir + "/lines";
    QDir().mkpath(m_lineRoot);
    if (!m_station.make(dir)) {
        std::fprintf(stderr, "the station's files cannot be made in %s\n", dir.toLocal8Bit().constData());
        return 2;
    }

    std::uint64_t rng = m_options.seed;
    for (int i = 0; i < m_options.count; ++i) {
        // Chained from the previous value, so run i draws the same scenario whatever the total
        // count is.
        rng = mix(rng);
        // The states take turns: with five of them, runs 4, 9, 14 and so on have the Opal drive.
        Scenario s{i % kStateCount, 0};
        s.profile = s.state == kOpalState ? kOpalProfile : int(rng % 3);
        const std::uint32_t n = commands_of(s);
        if (n == 0)
            return 2;
        // 1 + x % n gives an index from 1 to n. Mixing rng ^ 1 and rng ^ 2 separately keeps the
        // fault seed from simply following the cut index.
        Run run{s, std::uint32_t(1 + mix(rng ^ 1) % n), mix(rng ^ 2), "s" + std::to_string(i)};
        add(run, one(run), false);
        if (m_setupFailed)
            return 2;
        if (m_options.verbose)
            std::fprintf(stderr, "run %d of %d\n", i + 1, m_options.count);
    }
    if (m_options.sweep) {
        const Scenario s{0, kSweepProfile};
        m_sweepLength = commands_of(s);
        if (m_sweepLength == 0)
            return 2;
        // Length 10 and stride 4 cut at 1, 5 and 9. A stride below 1 counts as 1, as the loop
        // would not advance otherwise.
        for (std::uint32_t k = 1; k <= m_sweepLength;
             k += std::uint32_t(std::max(1, m_options.sweepStride))) {
            // The fault seed depends on k and not on the order of runs, so a cut at a given index
            // has the same seed at any stride.
            Run run{s, k, mix(m_options.seed ^ k), "w" + std::to_string(k)};
            add(run, one(run), true);
            if (m_setupFailed)
                return 2;
        }
    }

    QString text;
    table(&text);
    std::fputs(text.toUtf8().constData(), m_out);
    // Failing to write this copy gives a message but leaves the exit code alone; the table has
    // already gone to m_out.
    if (!m_options.table.isEmpty()) {
        QFile f(m_options.table);
        if (f.open(QIODevice::WriteOnly | QIODevice::Text))
            f.write(text.toUtf8());
        else
            std::fprintf(stderr, "%s cannot be written\n", m_options.table.toLocal8Bit().constData());
    }
    const bool ok = m_bricked.empty() && m_duplicates.empty() && m_falsePass.empty() && m_backwards.empty();
    return ok ? 0 : 1;
}

// Appends the report as Markdown. It works from the collected tallies and changes nothing in them.
void Campaign::table(QString *text) const
{
    QString &t = *text;
    t += QStringLiteral("# Power-cut campaign\n\n");
    t += QStringLiteral("Seed %1; %2 seeded runs").arg(m_options.seed).arg(m_options.count);
    // The number of cuts is the length divided by the stride, rounded up: (10 + 4 - 1) / 4 = 3,
    // matching the cuts at 1, 5 and 9.
    if (m_options.sweep)
        t += QStringLiteral(
                 "; the sweep over %1 of the %2 command indexes of a full update (%3) of an enclosure "
                 "with current firmware")
                 .arg((m_sweepLength + std::uint32_t(m_options.sweepStride) - 1) /
                      std::uint32_t(std::max(1, m_options.sweepStride)))
                 .arg(m_sweepLength)
                 .arg(QLatin1String(kProfiles[kSweepProfile].name));
    t += QStringLiteral(". Reproduce with:\n\n    %1\n\n").arg(m_options.command);
    t += QStringLiteral(
             "Each run: a fresh emulated enclosure, a full update through the update engine with the "
             "power cut during the command of the drawn index (partial effects drawn from the seed), "
             "the power back after the re-enumeration delay, then the same update again (up to %1 "
             "times) until it passes.\n\n")
             .arg(m_options.maxReruns);
    // 0 is the seeded part and 1 the sweep, the same order as the first index of m_tally; a part
    // that was not asked for is skipped.
    for (int sweep = 0; sweep < 2; ++sweep) {
        if ((sweep == 1 && !m_options.sweep) || (sweep == 0 && m_options.count == 0))
            continue;
        t += sweep == 0 ? QStringLiteral("## Seeded runs: cuts per command kind\n\n")
                        : QStringLiteral("## Sweep: cuts per command kind\n\n");
        t += QStringLiteral("| command cut |");
        for (int o = 0; o < kOutcomes; ++o)
            t += QStringLiteral(" %1 |").arg(QLatin1String(kOutcomeNames[o]));
        t += QStringLiteral("\n|---|");
        for (int o = 0; o < kOutcomes; ++o)
            t += QStringLiteral("---:|");
        t += QLatin1Char('\n');
        std::array<int, kOutcomes> total{};
        for (int k = 0; k < kKinds; ++k) {
            int any = 0;
            for (int o = 0; o < kOutcomes; ++o)
                any += m_tally[std::size_t(sweep)][std::size_t(k)][std::size_t(o)];
            // Kinds that were not cut get no row.
            if (any == 0)
                continue;
            t += QStringLiteral("| %1 |").arg(QLatin1String(kKindNames[k]));
            for (int o = 0; o < kOutcomes; ++o) {
                const int n = m_tally[std::size_t(sweep)][std::size_t(k)][std::size_t(o)];
                total[std::size_t(o)] += n;
                t += QStringLiteral(" %1 |").arg(n);
            }
            t += QLatin1Char('\n');
        }
        t += QStringLiteral("| **all** |");
        for (int o = 0; o < kOutcomes; ++o)
            t += QStringLiteral(" **%1** |").arg(total[std::size_t(o)]);
        t += QStringLiteral("\n\n");
    }
    if (m_options.count > 0) {
        t += QStringLiteral("## Seeded runs per starting state\n\n| state |");
        for (int o = 0; o < kOutcomes; ++o)
            t += QStringLiteral(" %1 |").arg(QLatin1String(kOutcomeNames[o]));
        t += QStringLiteral("\n|---|");
        for (int o = 0; o < kOutcomes; ++o)
            t += QStringLiteral("---:|");
        t += QLatin1Char('\n');
        for (int s = 0; s < kStateCount; ++s) {
            t += QStringLiteral("| %1 |").arg(QLatin1String(kStates[s].name));
            for (int o = 0; o < kOutcomes; ++o)
                t += QStringLiteral(" %1 |").arg(m_byState[std::size_t(s)][std::size_t(o)]);
            t += QLatin1Char('\n');
        }
        t += QLatin1Char('\n');
    }
    t += QStringLiteral("## Over the whole campaign\n\n");
    t +=
        QStringLiteral("- runs: %1; the run with the cut still ended PASS (the tool rode over the cut): %2\n")
            .arg(m_runs)
            .arg(m_firstPass);
    // The map is ordered by key, so the lines go from the fewest reruns to the most.
    for (const auto &r : m_reruns)
        t += QStringLiteral("- recovered after %1 rerun%2: %3\n")
                 .arg(r.first)
                 .arg(r.first == 1 ? "" : "s")
                 .arg(r.second);
    t += QStringLiteral("- bricked (no PASS after %1 reruns): %2\n")
             .arg(m_options.maxReruns)
             .arg(m_bricked.size());
    t += QStringLiteral("- serial numbers on two enclosures: %1 (of %2 distinct serials on the pages)\n")
             .arg(m_duplicates.size())
             .arg(m_serials.size());
    t += QStringLiteral("- PASS with wrong content (firmware, page, LED, ISO, eFuse UUID, shadow MBR, "
                        "preload files): %1\n")
             .arg(m_falsePass.size());
    t += QStringLiteral("- configuration files whose serial went backwards: %1\n").arg(m_backwards.size());
    // An empty list gets no heading, and a long one is cut off after 50: 73 items print 50 and
    // "... 23 more".
    const auto list = [&](const char *title, const std::vector<std::string> &items) {
        if (items.empty())
            return;
        t += QStringLiteral("\n### %1\n\n").arg(QLatin1String(title));
        for (std::size_t i = 0; i < items.size() && i < 50; ++i)
            t += QStringLiteral("- %1\n").arg(QString::fromStdString(items[i]));
        if (items.size() > 50)
            t += QStringLiteral("- ... %1 more\n").arg(items.size() - 50);
    };
    list("Bricked", m_bricked);
    list("Duplicate serials", m_duplicates);
    list("PASS with wrong content", m_falsePass);
    list("Serials gone backwards", m_backwards);
}

} // namespace

// Needs a running Qt application in the calling thread, since the updates are driven by event
// loops. Returns the exit code of Campaign::run().
int run_campaign(const CampaignOptions &options, std::FILE *out)
{
    // Done before the first run, because signals queued between threads need their argument types
    // known to Qt.
    register_qfwupdatethread_metatypes();
    Dlist::setDeviceLockTimeout(std::chrono::seconds(10));
    Campaign c(options, out);
    return c.run();
}
