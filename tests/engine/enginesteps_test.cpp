// The worker's flash and media steps on the simulated line: each failure
// text and result code reached through the emulator's fault scripts, the
// page lock with serial increment, the page backup across a firmware write
// that dies half-way, and the ISO size limit.
#include "app/engine/pagebackup.h"
#include "app/engine/qformat_disk.h"
#include "app/engine/qfwupdatethread.h"
#include "app/engine/seriallock.h"
#include "bridge/page/pg_p.h"
#include "bridge/page/pgkeytable.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiperiph.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/bridge/capturedlog.h"
#include "tests/qtbridge/linefixture.h"
#include "tools/imagewriter/imagewriter.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace
{

namespace iw = imagewriter;
using linetest::LineTest;

using Page = std::array<std::uint8_t, SptiUpdate::kPageMax>;

std::string fixture(const char *name)
{
    return std::string(testpaths::fixtures()) + "/configure/" + name;
}

class StepsTest : public LineTest
{
protected:
    void SetUp() override
    {
        LineTest::SetUp();
        ASSERT_TRUE(m_work.isValid());
    }

    QString work(const QString &name) const { return m_work.filePath(name); }

    QString save(const QString &name, const iw::Bytes &bytes) const
    {
        QFile f(work(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
        return f.fileName();
    }

    QString copy_cfg(const char *name) const
    {
        const QString to = work(QString::fromLatin1(name));
        QFile::remove(to);
        EXPECT_TRUE(QFile::copy(QString::fromStdString(fixture(name)), to));
        QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
        return to;
    }

    // Starts the line and makes a record for each of its `count` disks, as
    // a search leaves it: device path, IC UUID, and flash writes unlocked.
    // (The records are made here rather than by a full search, so that the
    // test runs only the engine's threads.)
    Dlist::DLIST_SEL line(const std::string &text, const std::string &folder = "line", int count = 1)
    {
        start(text, folder);
        Dlist::DLIST_SEL sel;
        m_records.clear();
        for (int n = 1; n <= count; ++n) {
            auto dev = std::make_unique<Dlist::DEVICE_INF>();
            dev->setUserData(Dlist::RoleDevicePath, "\\\\.\\PHYSICALDRIVE" + std::to_string(n));
            EXPECT_FALSE(dev->open_fd().is_invalid());
            std::uint32_t uuid = Dlist::kIcUuidUnknown;
            EXPECT_EQ(SptiPeriph().efuse_read_ic_uuid(*dev, &uuid), 0);
            EXPECT_EQ(SptiUpdate().fw_write_unlock(*dev), 0);
            dev->close_fd();
            dev->setUserData(Dlist::RoleIcUuid, uuid);
            sel.push_back(dev.get());
            m_records.push_back(std::move(dev));
        }
        return sel;
    }

    void stop() { TearDown(); }

    void TearDown() override
    {
        m_records.clear();
        LineTest::TearDown();
    }

    // A normal image for the enclosure's controller.
    QString normal_image(const std::string &name, std::uint32_t length = 40000)
    {
        iw::FirmwareSpec s = iw::normal_spec(enclosure(name).config().model.chip_id);
        s.major = 2;
        s.minor = 5;
        s.patch = 1;
        s.build_date = 20270101;
        s.segments = {iw::Segment{0x020000, iw::pattern(length, 3)}};
        return save("normal.bin", iw::build_firmware(s));
    }

    std::unique_ptr<QFwUpdateThread> worker(Dlist::DEVICE_INF *dev, const QFwUpdateData &data = {})
    {
        auto w = std::make_unique<QFwUpdateThread>();
        w->setRunData(data);
        w->setCurrentDevice(dev);
        w->setWorkDir(m_work.path());
        return w;
    }

    // Writes the page of the sample configuration; returns it.
    static Page seed_page(Dlist::DEVICE_INF &dev)
    {
        PG_p pg;
        Page page{};
        EXPECT_EQ(pg.PGParam_Encode_Buf(fixture("k27_default.cfg"), page.data(),
                                        static_cast<int>(page.size()), 2, 5, 1),
                  0);
        write_page(dev, page);
        return page;
    }

    static Page read_page(Dlist::DEVICE_INF &dev)
    {
        Page page{};
        EXPECT_FALSE(dev.open_fd().is_invalid());
        SptiUpdate update;
        EXPECT_EQ(update.read_pg(dev, page.data(), SptiUpdate::kPageMax), 0);
        dev.close_fd();
        return page;
    }

    static void write_page(Dlist::DEVICE_INF &dev, const Page &page)
    {
        ASSERT_FALSE(dev.open_fd().is_invalid());
        SptiUpdate update;
        EXPECT_EQ(update.write_pg(dev, page.data(), SptiUpdate::kPageMax), 0);
        dev.close_fd();
    }

    static std::string serial_on(const Page &page)
    {
        PG_p pg;
        EXPECT_EQ(pg.PGParam_Decode_Buf(page.data(), static_cast<int>(page.size()), 2, 5, 1), 0);
        const PGRecord *r = pg.find_decoded(kPgIdSerial);
        return r ? r->text : std::string("none");
    }

    static std::uint32_t count(const std::vector<emu::CommandRecord> &history, std::uint8_t opcode,
                               std::uint8_t code)
    {
        std::uint32_t n = 0;
        for (const emu::CommandRecord &r : history)
            n += r.cdb.size() >= 5 && r.cdb[0] == opcode && r.cdb[4] == code;
        return n;
    }

    QTemporaryDir m_work;
    std::vector<std::unique_ptr<Dlist::DEVICE_INF>> m_records;
};

const std::string kLine = "controller r ports 2\nenclosure a at r:1 model=12 firmware=current";

enum class Step { Firmware, Led, Page, Iso };

struct FaultCase {
    const char *name;
    // The nth command with this operation and vendor code after the search
    // and the page written before the step fails with a SCSI status (the
    // test reads the page once more before the step); no fault when nth is 0.
    std::uint8_t opcode, code;
    std::uint32_t nth;
    Step step;
    const char *cfg; // null: none; "default": the sample file; else the file's text
    bool serialInc;
    bool writeUuid;
    const char *logged; // the line the step logs
    int result;
    bool pageKept;         // the bridge's page is as it was
    bool loseHalf = false; // the step's first flash write loses the page half
};

class StepFaultTest : public StepsTest, public ::testing::WithParamInterface<FaultCase>
{
};

// A fault script on the enclosure makes one operation of a step fail: the
// step logs the text wrapped as it wraps its failures and returns its code.
TEST_P(StepFaultTest, FaultGivesTextAndResult)
{
    const FaultCase &c = GetParam();
    std::string text = kLine;
    if (c.nth != 0) {
        // The search and the page written before the step send some of these
        // commands themselves.
        seed_page(*line(text + "\n", "dry").at(0));
        const std::uint32_t seen = count(enclosure("a").history(), c.opcode, c.code);
        const std::uint32_t writes = count(enclosure("a").history(), 0xE3, 0x11);
        stop();
        char fault[64];
        std::snprintf(fault, sizeof fault, " fault=command:%02x/%02x:%u:status", c.opcode, c.code,
                      seen + c.nth);
        text += fault;
        if (c.loseHalf) {
            std::snprintf(fault, sizeof fault, " fault=pagehalf:%u:erased", writes + 1);
            text += fault;
        }
    }
    Dlist::DLIST_SEL devs = line(text + "\n");
    ASSERT_EQ(devs.size(), 1u);
    Dlist::DEVICE_INF &dev = *devs[0];
    seed_page(dev);
    const Page before = read_page(dev);

    QFwUpdateData data;
    data.options.binFlashFile = normal_image("a");
    if (c.cfg && std::string(c.cfg) == "default") {
        data.options.cfgFile = copy_cfg("k27_default.cfg");
    } else if (c.cfg) {
        const std::string cfg = c.cfg;
        data.options.cfgFile = save("own.cfg", iw::Bytes(cfg.begin(), cfg.end()));
    }
    data.options.UpdateSettings = 0;
    if (c.serialInc)
        data.options.PGSettings |= 1u << 8;
    if (c.writeUuid)
        data.options.PGSettings |= 1u << 16;
    data.options.ledFile = save("led.bin", iw::build_led(0x7C000, iw::pattern(6000, 5)));
    data.options.isoFile = save("cd.iso", iw::pattern(4096, 2));
    data.conf.set_cdrom_cfg({1, 0, 0, 0x30, 0});
    auto w = worker(&dev, data);

    CapturedLog log;
    enclosure("a").clear_history();
    int rc = 0;
    switch (c.step) {
    case Step::Firmware:
        rc = w->Update_binary(data.options.binFlashFile);
        break;
    case Step::Led:
        rc = w->led_update(data.options.ledFile);
        break;
    case Step::Page:
        rc = w->Pg_update();
        break;
    case Step::Iso:
        rc = w->Burn_iso();
        break;
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
    EXPECT_TRUE(dev.is_invalid()); // closed on every path
    if (c.step == Step::Page) {
        EXPECT_EQ(w->progressValue(), rc == 0 ? 1 : 0);
    }
    if (c.pageKept) {
        EXPECT_EQ(read_page(dev), before);
    }
}

const FaultCase kFaults[] = {
    {"FirmwareSaveRead", 0xE2, 0x92, 2, Step::Firmware, nullptr, false, false,
     "FwUpdate fail! Preserve old pg part failed.", -1, true},
    {"FirmwareWrite", 0xE3, 0x11, 1, Step::Firmware, nullptr, false, false,
     "FwUpdate fail! Fw writes failed.", -1, true},
    // The 40000-byte image goes as one erase block, which loses the page; the
    // second write puts the page back.
    {"FirmwareRestore", 0xE3, 0x11, 2, Step::Firmware, nullptr, false, false,
     "FwUpdate fail! Restore old pg part failed.", -1, false, true},
    {"LedWrite", 0xE3, 0x11, 1, Step::Led, nullptr, false, false, "Led fail! Led writes failed.", -1, true},
    {"PageEncode", 0, 0, 0, Step::Page, nullptr, false, false, "[ERROR]Read pg failed. -1", -1, true},
    {"PageSerialIncrement", 0, 0, 0, Step::Page, "VID = 0x1234\nSERIAL = 12345\n", true, false,
     "[ERROR]Write configure inc serial failed. -3", -3, true},
    {"PageWrite", 0xE3, 0x11, 1, Step::Page, "default", false, false, "[ERROR]Write pg failed.", 1, false},
    {"PageUuid", 0xE3, 0x17, 1, Step::Page, "default", false, true, "[ERROR]Write Efuse(UUID) Failed. 2", 2,
     false},
    {"IsoFlashId", 0xE2, 0xC2, 1, Step::Iso, nullptr, false, false, "Img burn failed. Get flash ID failed.",
     -1, true},
    {"IsoWrite", 0xE3, 0x11, 1, Step::Iso, nullptr, false, false, "Img burn failed. Burn iso failed.", -1,
     true},
};

INSTANTIATE_TEST_SUITE_P(Steps, StepFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace
{

// A record whose device path leads nowhere: the steps that open the device
// themselves say so and fail.
TEST_F(StepsTest, StepsOnADeviceThatDoesNotOpen)
{
    line(kLine + "\n");
    Dlist::DEVICE_INF nowhere;
    nowhere.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE9"));
    nowhere.setUserData(Dlist::RoleIcUuid, std::uint32_t{0x1234});
    QFwUpdateData data;
    data.conf.set_cdrom_cfg({1, 0, 0, 0x30, 0});
    auto w = worker(&nowhere, data);
    CapturedLog log;
    EXPECT_EQ(w->Update_binary(work("normal.bin")), -1);
    EXPECT_EQ(w->led_update(work("led.bin")), -1);
    EXPECT_EQ(w->Burn_iso(), -1);
    EXPECT_TRUE(log.contains("FwUpdate fail! Invalid dHandle."));
    EXPECT_TRUE(log.contains("Led fail! Invalid dHandle."));
    EXPECT_TRUE(log.contains("Img burn failed. Invalid dHandle."));
    EXPECT_FALSE(PageBackup(m_work.path(), 0x1234, 0).exists());
}

// The firmware step writes the image, hands its bytes to the progress as
// queued increments that a receiver in another thread sums without loss,
// and leaves the page and no backup behind; a page that the write left alone
// is not written again.
TEST_F(StepsTest, FirmwareWriteKeepsThePageAndReportsEveryByte)
{
    Dlist::DEVICE_INF &dev = *line(kLine + "\n").at(0);
    const QString image = normal_image("a", 70000);
    seed_page(dev);
    const Page before = read_page(dev);
    ASSERT_FALSE(PageBackup::is_blank(before.data(), before.size()));
    auto w = worker(&dev);

    QObject receiver;
    int sum = 0;
    QObject::connect(w.get(), &QFwUpdateThread::Item_Progress_Add, &receiver,
                     [&](Dlist::DEVICE_INF *d, int n) {
                         EXPECT_EQ(d, &dev);
                         sum += n;
                     });
    int rc = 1;
    enclosure("a").clear_history();
    std::thread t([&] { rc = w->Update_binary(image); });
    t.join();
    EXPECT_TRUE(simtest::spin_until([&] { return sum == 70000; }));
    EXPECT_EQ(rc, 0);
    std::uint32_t sectorWrites = 0;
    for (const emu::CommandRecord &r : enclosure("a").history())
        sectorWrites += r.cdb.size() >= 12 && r.cdb[0] == 0xE3 && r.cdb[4] == 0x10 && r.cdb[8] == 0x00 &&
                        r.cdb[9] == 0x40 && r.cdb[10] == 0x00 && r.cdb[11] == 0xAC; // 0xAC004000
    EXPECT_EQ(sectorWrites, 0u);
    EXPECT_EQ(w->progressValue(), 70000);
    EXPECT_EQ(enclosure("a").flash(0x020000, 70000), iw::pattern(70000, 3));
    EXPECT_EQ(read_page(dev), before);
    EXPECT_TRUE(QDir(m_work.path()).entryList({"pg_backup_*"}, QDir::Files).isEmpty());
}

// Six workers run the page step on six bridges at once with serial
// increment, three times each: each step takes the file's next serial in
// turn and builds its page from it (the page writes run side by side), so
// the steps get eighteen consecutive serials, each bridge holds the last one
// it took, and the file ends on the last of all.
TEST_F(StepsTest, ParallelPageStepsGetConsecutiveSerials)
{
    constexpr int kWorkers = 6, kRounds = 3;
    std::string text = "controller r ports 8\n";
    for (int i = 0; i < kWorkers; ++i)
        text += "enclosure " + std::string(1, static_cast<char>('a' + i)) + " at r:" + std::to_string(i + 1) +
                " model=12 firmware=current\n";
    Dlist::DLIST_SEL devs = line(text, "line", kWorkers);
    ASSERT_EQ(devs.size(), std::size_t{kWorkers});
    QFwUpdateData data;
    data.options.cfgFile = copy_cfg("k27_default.cfg");
    data.options.binFlashFile = normal_image("a");
    data.options.PGSettings = 1u << 8; // serial increment
    std::vector<std::unique_ptr<QFwUpdateThread>> workers;
    std::vector<QStringList> taken(kWorkers);
    std::vector<int> failures(kWorkers, 0);
    for (Dlist::DEVICE_INF *dev : devs)
        workers.push_back(worker(dev, data));
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                failures[i] += workers[i]->Pg_update() != 0;
                taken[i] << workers[i]->runData().conf.serial;
            }
        });
    for (std::thread &t : threads)
        t.join();

    QStringList serials;
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_EQ(failures[i], 0) << i;
        serials << taken[i];
        EXPECT_EQ(serial_on(read_page(*devs[i])), taken[i].back().toStdString()) << i;
        EXPECT_EQ(workers[i]->progressValue(), kRounds) << i;
    }
    serials.sort();
    QStringList expected;
    for (int n = 2; n < 2 + kWorkers * kRounds; ++n)
        expected << QStringLiteral("PK27%1").arg(n, 6, 10, QLatin1Char('0'));
    EXPECT_EQ(serials, expected) << serials.join(' ').toStdString();
    QFile cfg(data.options.cfgFile);
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    const QByteArray cfgText = cfg.readAll();
    EXPECT_TRUE(cfgText.contains(QStringLiteral("SERIAL = \"PK27+%1\"")
                                     .arg(1 + kWorkers * kRounds, 6, 10, QLatin1Char('0'))
                                     .toLatin1()))
        << cfgText.constData();
}

// Another process holds the configuration file's serial lock (as a page
// step of a second run in the same working directory would): the page step
// waits for it, and when the other keeps it, refuses with a message that
// names the holder, leaving the file's serial and the bridge's page alone.
// Once the other lets go, the step runs and takes the next serial.
TEST_F(StepsTest, PageStepWaitsForTheSerialLockOfAnotherProcess)
{
    Dlist::DEVICE_INF &dev = *line(kLine + "\n").at(0);
    const Page before = seed_page(dev);
    QFwUpdateData data;
    data.options.cfgFile = copy_cfg("k27_default.cfg");
    data.options.binFlashFile = normal_image("a");
    data.options.PGSettings = tsbits::Serial_inc;
    const auto cfgText = [&] {
        QFile f(data.options.cfgFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray cfgBefore = cfgText();

    QProcess holder;
    holder.start(QString::fromUtf8(testpaths::seriallockHolder()), {data.options.cfgFile});
    ASSERT_TRUE(holder.waitForStarted(-1));
    QByteArray said;
    while (!said.contains("locked") && holder.waitForReadyRead(-1))
        said += holder.readAllStandardOutput();
    ASSERT_TRUE(said.contains("locked")) << holder.readAllStandardError().constData();

    const int wait = SerialLock::waitMs();
    SerialLock::setWaitMs(200);
    auto w = worker(&dev, data);
    {
        CapturedLog log;
        EXPECT_NE(w->Pg_update(), 0);
        EXPECT_TRUE(
            log.contains(QStringLiteral("The serial number is in use by seriallock_holder (process %1")
                             .arg(holder.processId())
                             .toStdString()))
            << log.all();
        EXPECT_EQ(cfgText(), cfgBefore);
        EXPECT_EQ(read_page(dev), before);
        EXPECT_EQ(w->progressValue(), 0);
    }
    SerialLock::setWaitMs(wait);

    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(-1));
    EXPECT_EQ(holder.exitCode(), 0);
    EXPECT_EQ(w->Pg_update(), 0);
    EXPECT_EQ(w->runData().conf.serial, QStringLiteral("PK27000002"));
    EXPECT_EQ(serial_on(read_page(dev)), "PK27000002");
    EXPECT_TRUE(cfgText().contains("SERIAL = \"PK27+000002\""));
    EXPECT_FALSE(QFile::exists(data.options.cfgFile + ".lock"));
}

// Power is lost half-way through the firmware write and the bridge does not
// come back: the page backup stays, holding the page. On the next run the
// bridge's page is blank (the cut took it); the next step that touches the
// page puts the backup back and drops it.
class PageBackupTest : public StepsTest, public ::testing::WithParamInterface<Step>
{
};

TEST_P(PageBackupTest, BackupLeftByAKilledWriteRestoresTheLostPage)
{
    Page original{};
    std::uint32_t uuid = 0;
    {
        Dlist::DEVICE_INF &dev = *line(kLine + " fault=powercut:3:1000:never\n").at(0);
        ASSERT_TRUE(dev.userData(Dlist::RoleIcUuid, uuid));
        original = seed_page(dev);
        auto w = worker(&dev);
        CapturedLog log;
        EXPECT_EQ(w->Update_binary(normal_image("a", 70000)), -1);
        EXPECT_TRUE(log.contains("FwUpdate fail! Fw writes failed."));
        EXPECT_TRUE(log.contains("the backup"));
        stop();
    }
    const PageBackup backup(m_work.path(), uuid, 0);
    ASSERT_TRUE(backup.exists());
    Page saved{};
    ASSERT_TRUE(backup.load(saved.data()));
    EXPECT_EQ(saved, original);
    ASSERT_FALSE(PageBackup::is_blank(saved.data(), SptiUpdate::kPageMax));

    // The cut erased the page half of the signature sector.
    {
        const std::string sector = lineFolder() + "/a/bridge/sector.bin";
        std::fstream f(sector, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.is_open());
        f.seekp(2048);
        const std::string blank(2048, '\xFF');
        f.write(blank.data(), static_cast<std::streamsize>(blank.size()));
    }

    Dlist::DEVICE_INF &dev = *line(kLine + "\n").at(0);
    ASSERT_TRUE(PageBackup::is_blank(read_page(dev).data(), SptiUpdate::kPageMax));
    auto w = worker(&dev);
    CapturedLog log;
    if (GetParam() == Step::Firmware) {
        EXPECT_EQ(w->Update_binary(normal_image("a", 70000)), 0);
    } else {
        // Even a page step that fails later (no configuration file) leaves
        // the restored page in place.
        EXPECT_NE(w->Pg_update(), 0);
    }
    EXPECT_TRUE(log.contains("blank")) << log.all();
    EXPECT_EQ(read_page(dev), original);
    EXPECT_FALSE(backup.exists());
}

INSTANTIATE_TEST_SUITE_P(NextStep, PageBackupTest, ::testing::Values(Step::Firmware, Step::Page),
                         [](const ::testing::TestParamInfo<Step> &i) {
                             return std::string(i.param == Step::Firmware ? "Firmware" : "Page");
                         });

// The part loses the page half of the signature sector during the image
// write (erased or garbled): the firmware step puts the page it saved back,
// and no backup is left.
class PageHalfLossTest : public StepsTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(PageHalfLossTest, FirmwareStepPutsTheSavedPageBack)
{
    // Flash writes: 1 the page seeded below, 2 and 3 the image's two pieces.
    Dlist::DEVICE_INF &dev = *line(kLine + " fault=pagehalf:2:" + GetParam() + "\n").at(0);
    seed_page(dev);
    const Page before = read_page(dev);
    ASSERT_FALSE(PageBackup::is_blank(before.data(), before.size()));
    auto w = worker(&dev);
    EXPECT_EQ(w->Update_binary(normal_image("a", 40000)), 0);
    EXPECT_EQ(enclosure("a").flash(0x020000, 40000), iw::pattern(40000, 3));
    EXPECT_EQ(read_page(dev), before);
    EXPECT_TRUE(QDir(m_work.path()).entryList({"pg_backup_*"}, QDir::Files).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageHalfLossTest, ::testing::Values("erased", "garbled"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

// A backup of an older page is on disk and the step's first read of the
// page fails once: the device's page is unknown, not lost, so the backup is
// not written over it. The firmware step stops with its save text; the page
// step (failing later for want of a configuration file) leaves it as it was.
class UnreadablePageTest : public StepsTest, public ::testing::WithParamInterface<Step>
{
};

TEST_P(UnreadablePageTest, AnOlderBackupIsNotWrittenOverIt)
{
    seed_page(*line(kLine + "\n", "dry").at(0));
    const std::uint32_t seen = count(enclosure("a").history(), 0xE2, 0x92);
    stop();
    // +1 the read of `before` below, +1 the step's first read.
    Dlist::DEVICE_INF &dev =
        *line(kLine + " fault=command:e2/92:" + std::to_string(seen + 2) + ":status\n").at(0);
    seed_page(dev);
    const Page before = read_page(dev);
    std::uint32_t uuid = 0;
    ASSERT_TRUE(dev.userData(Dlist::RoleIcUuid, uuid));
    Page older = before;
    older[40] ^= 0xFF;
    const PageBackup backup(m_work.path(), uuid, 0);
    ASSERT_TRUE(backup.save(older.data()));

    auto w = worker(&dev);
    CapturedLog log;
    if (GetParam() == Step::Firmware) {
        EXPECT_EQ(w->Update_binary(normal_image("a", 40000)), -1);
        EXPECT_TRUE(log.contains("FwUpdate fail! Preserve old pg part failed.")) << log.all();
    } else {
        EXPECT_NE(w->Pg_update(), 0);
    }
    EXPECT_EQ(read_page(dev), before);
    EXPECT_TRUE(backup.exists());
}

INSTANTIATE_TEST_SUITE_P(Steps, UnreadablePageTest, ::testing::Values(Step::Firmware, Step::Page),
                         [](const ::testing::TestParamInfo<Step> &i) {
                             return std::string(i.param == Step::Firmware ? "Firmware" : "Page");
                         });

// The ISO must fit the flash part from the CD-ROM address on: exactly the
// part is written, one byte more is refused before anything is written, and
// so is an image that fits the part's size but starts too late to end inside
// it (the write would wrap to the firmware at the part's start); no CD-ROM
// configuration refuses as well.
TEST_F(StepsTest, IsoAgainstTheFlashSize)
{
    Dlist::DEVICE_INF &dev = *line(kLine + " flash=2M flashid=1540ef00\n").at(0);
    const std::uint32_t flashBytes = 2048 * 1024;
    QFwUpdateData data;
    data.conf.set_cdrom_cfg({1, 0, 0, 0, 0}); // from flash offset 0
    auto w = worker(&dev, data);

    struct Case {
        std::uint32_t size;
        std::uint32_t address;
        bool cdromCfg;
        int result;
        const char *logged;
    };
    const char *const tooLarge = "Img burn failed. \\\\.\\PHYSICALDRIVE1 flash size: 2048 kBytes.";
    const Case cases[] = {
        {flashBytes + 1, 0, true, -1, tooLarge},
        {8192, flashBytes - 4096, true, -1, tooLarge},
        {4096, 0, false, -1, "Img burn failed. Configure doesn't contain \"CDROM_CFG\" info."},
        {flashBytes, 0, true, 0, nullptr},
        {4096, flashBytes - 4096, true, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.address));
        const iw::Bytes iso = iw::pattern(c.size, 11);
        w->runData().options.isoFile = save("cd.iso", iso);
        w->runData().conf.has_cdrom_cfg = c.cdromCfg;
        w->runData().conf.set_cdrom_cfg({1, std::uint8_t(c.address), std::uint8_t(c.address >> 8),
                                         std::uint8_t(c.address >> 16), std::uint8_t(c.address >> 24)});
        w->runData().conf.has_cdrom_cfg = c.cdromCfg;
        w->setCurrentDevice(&dev);
        enclosure("a").clear_history();
        CapturedLog log;
        EXPECT_EQ(w->Burn_iso(), c.result);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
            EXPECT_EQ(count(enclosure("a").history(), 0xE3, 0x11), 0u);
        } else {
            EXPECT_EQ(enclosure("a").flash(c.address, c.size), iso);
            EXPECT_EQ(w->progressValue(), static_cast<int>(c.size));
        }
    }
}

} // namespace

namespace
{

// The shadow MBR: nothing to clean on a fresh drive, the image written and
// read back byte for byte, then cleaned; a drive without Opal refuses the
// write.
TEST_F(StepsTest, ShadowMbrCleanWriteAndCleanAgain)
{
    Dlist::DLIST_SEL devs =
        line(kLine + " opal=yes\nenclosure b at r:2 model=12 firmware=current opal=no\n", "line", 2);
    ASSERT_EQ(devs.size(), 2u);
    const iw::Bytes image = iw::pattern(100000, 21);
    QFwUpdateData data;
    data.options.imgFile = save("mbr.img", image);
    auto w = worker(devs[0], data);

    CapturedLog log;
    bool cleaned = true;
    EXPECT_EQ(w->clean_mbr(&cleaned), 0);
    EXPECT_FALSE(cleaned);
    EXPECT_TRUE(log.contains("Disk not support opal or mbr is not enabled."));

    EXPECT_EQ(w->Write_mbr(), 0) << log.all();
    EXPECT_EQ(w->progressValue(), 100000);
    emu::OpalState state = enclosure("a").opal_state();
    EXPECT_TRUE(state.mbr_enabled);
    EXPECT_TRUE(state.mbr_done);
    EXPECT_TRUE(devs[0]->is_invalid()); // closed for the next step

    // The table holds the image (written through to the state folder).
    QFile table(QString::fromStdString(lineFolder() + "/a/bridge/mbr.bin"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    const QByteArray written = table.read(static_cast<qint64>(image.size()));
    const iw::Bytes got(written.begin(), written.end());
    ASSERT_EQ(got.size(), image.size());
    const auto diff = std::mismatch(got.begin(), got.end(), image.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at " << (diff.first - got.begin());

    EXPECT_EQ(w->clean_mbr(&cleaned), 0);
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(enclosure("a").opal_state().mbr_enabled);

    w->setCurrentDevice(devs[1]);
    EXPECT_EQ(w->Write_mbr(), -1);
    EXPECT_TRUE(log.contains("Update mbr failed. Mbr write init failed."));
    EXPECT_TRUE(devs[1]->is_invalid());
}

// The preload tree goes onto the disk's volume: a hidden file, a subfolder
// and a file that replaces one already there; every entry counts one.
TEST_F(StepsTest, PreloadCopiesTheWholeTree)
{
    Dlist::DEVICE_INF &dev = *line(kLine + "\n").at(0);
    QFwUpdateData data;
    data.options.preloadFolder = work("preload");
    auto w = worker(&dev, data);

    // No preload folder, then no volume yet: the destination "n/a/" does
    // not exist.
    CapturedLog log;
    EXPECT_EQ(w->Write_preload_files(), -1);
    EXPECT_TRUE(
        log.contains("Write preload files failed. " + work("preload").toStdString() + " does not exists."))
        << log.all();
    const iw::Bytes big = iw::pattern(300000, 4);
    const QString src = work("preload");
    ASSERT_TRUE(QDir().mkpath(src + "/sub/deeper"));
    save("preload/readme.txt", iw::pattern(10, 1));
    save("preload/.hidden", iw::pattern(20, 2));
    save("preload/sub/deeper/big.bin", big);
    EXPECT_EQ(w->Write_preload_files(), -1);
    EXPECT_TRUE(log.contains("Write preload files failed. n/a/ does not exists."));

    ASSERT_EQ(qFormat_Disk().format(&dev, "GPT", "exFAT", "DATA"), 0);

    FLASH_INF inf;
    qQuiry_device query;
    query.setDevice(&dev);
    query.Quiry_Device_Volume(inf);
    const QString root = QString::fromStdString(inf.drive_letter);
    {
        QFile old(root + "/readme.txt");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an older and longer readme than the new one");
        QFile other(root + "/other.txt");
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("left alone");
    }

    w->setCurrentDevice(&dev);
    EXPECT_EQ(w->Write_preload_files(), 0) << log.all();
    EXPECT_EQ(w->progressValue(), 5); // readme, .hidden, sub, sub/deeper, big.bin
    const auto content = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
    };
    for (const char *name : {"readme.txt", ".hidden", "sub/deeper/big.bin"})
        EXPECT_EQ(content(root + "/" + name), content(src + "/" + name)) << name;
    EXPECT_EQ(content(root + "/other.txt"), QByteArray("left alone"));
    std::string drive;
    EXPECT_FALSE(get_drive_letter(dev.userData(Dlist::RoleDevicePath), drive))
        << "the volume is still mounted after a pass";
}

// A device that keeps a shortened or altered copy of one file: the step
// reads every file back and fails on it.
TEST_F(StepsTest, PreloadFailsOnACopyTheDeviceDidNotKeep)
{
    for (const char *fault : {"short", "alter"}) {
        SCOPED_TRACE(fault);
        Dlist::DEVICE_INF &dev =
            *line(kLine + " volumefault=" + fault + ":sub/file.bin\n", std::string("line-") + fault).at(0);
        ASSERT_EQ(qFormat_Disk().format(&dev, "GPT", "exFAT", "DATA"), 0);
        std::string root;
        ASSERT_TRUE(get_drive_letter("\\\\.\\PHYSICALDRIVE1", root));
        ASSERT_TRUE(QDir().mkpath(work("preload/sub")));
        save("preload/first.bin", iw::pattern(5000, 1));
        save("preload/sub/file.bin", iw::pattern(70000, 2));
        QFwUpdateData data;
        data.options.preloadFolder = work("preload");
        auto w = worker(&dev, data);
        CapturedLog log;
        EXPECT_EQ(w->Write_preload_files(), -1);
        const std::string expected = "Write preload files failed. Verify " +
                                     work("preload/sub/file.bin").toStdString() + " -> " + root +
                                     "/sub/file.bin failed.";
        EXPECT_TRUE(log.contains(expected)) << log.all();
        stop();
    }
}

// Only folders and regular files are copied: a link (to a file, to a folder,
// dangling) or a pipe in the preload folder refuses the step, naming it,
// before anything is written; so does another bridge's disk.
TEST_F(StepsTest, PreloadRefusesLinksSpecialFilesAndAnotherBridgesDisk)
{
    Dlist::DLIST_SEL devs = line(kLine + "\nenclosure b at r:2 model=12 firmware=current\n", "line", 2);
    for (Dlist::DEVICE_INF *dev : devs)
        ASSERT_EQ(qFormat_Disk().format(dev, "GPT", "exFAT", "DATA"), 0);
    std::string rootA, rootB;
    ASSERT_TRUE(get_drive_letter("\\\\.\\PHYSICALDRIVE1", rootA));
    ASSERT_TRUE(get_drive_letter("\\\\.\\PHYSICALDRIVE2", rootB));
    const auto empty = [](const std::string &root) {
        return QDir(QString::fromStdString(root))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            .isEmpty();
    };

    ASSERT_TRUE(QDir().mkpath(work("outside")));
    save("outside/secret.txt", iw::pattern(10, 3));
    struct Case {
        const char *name;
        std::function<bool(const QString &)> make;
        const char *why;
    };
    const Case cases[] = {
        {"to-file", [&](const QString &p) { return QFile::link(work("outside/secret.txt"), p); },
         "is a symbolic link"},
        {"to-folder", [&](const QString &p) { return QFile::link(work("outside"), p); },
         "is a symbolic link"},
        {"dangling", [&](const QString &p) { return QFile::link(work("nowhere"), p); }, "is a symbolic link"},
#ifndef _WIN32
        {"pipe", [](const QString &p) { return ::mkfifo(p.toLocal8Bit().constData(), 0600) == 0; },
         "is not a regular file"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString src = work(QStringLiteral("preload-%1").arg(QLatin1String(c.name)));
        ASSERT_TRUE(QDir().mkpath(src + "/sub"));
        save(QStringLiteral("preload-%1/a.txt").arg(QLatin1String(c.name)), iw::pattern(10, 4));
        ASSERT_TRUE(c.make(src + "/sub/" + c.name));
        QFwUpdateData data;
        data.options.preloadFolder = src;
        auto w = worker(devs[0], data);
        CapturedLog log;
        EXPECT_EQ(w->Write_preload_files(), -1);
        EXPECT_TRUE(log.contains("Write preload files failed. " + (src + "/sub/" + c.name).toStdString() +
                                 " " + c.why))
            << log.all();
        EXPECT_TRUE(empty(rootA)) << "written before the refusal";
    }

    // Record a with b's disk path: the disk does not answer with a's IC UUID.
    ASSERT_TRUE(QDir().mkpath(work("preload-ok")));
    save("preload-ok/a.txt", iw::pattern(10, 5));
    QFwUpdateData data;
    data.options.preloadFolder = work("preload-ok");
    Dlist::DEVICE_INF other;
    other.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE2"));
    std::uint32_t uuidA = 0;
    ASSERT_TRUE(devs[0]->userData(Dlist::RoleIcUuid, uuidA));
    other.setUserData(Dlist::RoleIcUuid, uuidA);
    auto w = worker(&other, data);
    CapturedLog log;
    EXPECT_EQ(w->Write_preload_files(), -1);
    EXPECT_TRUE(
        log.contains("Write preload files failed. Refused \\\\.\\PHYSICALDRIVE2: the device at the path "
                     "is another bridge."))
        << log.all();
    EXPECT_TRUE(empty(rootB));
}

} // namespace
