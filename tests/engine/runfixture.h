// Whole update runs on the simulated line: the enumerator in the test's
// (GUI) thread with a device model, the controller in a thread of its own as
// the window runs it, a working directory with images for the enclosures'
// controller, and a record of everything the controller reports.
#pragma once

#include "app/engine/qfwupdate.h"
#include "app/engine/qfwupdatethread.h"
#include "bridge/page/pg_p.h"
#include "bridge/page/pgkeytable.h"
#include "bridge/sptiupdate.h"
#include "qtbridge/enum_device.h"
#include "tests/qtbridge/linefixture.h"
#include "tools/imagewriter/imagewriter.h"
#include "tests/support/testpaths.h"

#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace runtest
{

namespace iw = imagewriter;

// The enclosures' model in these lines (chip id 3).
constexpr int kModel = 12;
constexpr std::uint32_t kGoldenAddress = 0x10000;
constexpr std::uint32_t kNormalAddress = 0x20000;
constexpr std::uint32_t kLedAddress = 0x7C000;

// What the controller reported about one device.
struct DeviceReport {
    std::vector<bool> results;  // Device_Result, in order
    int done = -1;              // of the last Device_Result
    QString reason;             // of the last Device_Result
    std::vector<QString> steps; // Device_Step names
    QString status;             // the last status text
    std::vector<QString> statuses;
    int maximum = -1; // the progress maximum
    int progress = 0; // the progress value: last set plus every increment since
    std::vector<bool> stored;     // Device_Stored, in order
    QString storeError;           // of the last Device_Stored
    std::vector<QString> reports; // "stored" and "result", in the order they came
};

class RunTest : public linetest::LineTest
{
protected:
    void SetUp() override
    {
        LineTest::SetUp();
        ASSERT_TRUE(m_work.isValid());
        register_qfwupdatethread_metatypes();
    }

    void TearDown() override
    {
        finish();
        LineTest::TearDown();
    }

    // Starts the line, runs a full search and starts the controller.
    Dlist::DLIST_SEL begin(const std::string &text, int bootWaitSeconds = 30,
                           const std::string &folder = "line")
    {
        start(text, folder);
        forget();
        m_model = std::make_unique<QStandardItemModel>();
        m_enum = std::make_unique<ENUM_DEVICE>(nullptr, m_model.get());
        bool ready = false;
        QObject::connect(m_enum.get(), &ENUM_DEVICE::diskList_isReady, &m_receiver, [&] { ready = true; });
        m_enum->on_searchDevice_triggered();
        EXPECT_TRUE(simtest::spin_until([&] { return ready; }));

        m_controller = new QFwUpdate;
        m_controller->setWorkDir(m_work.path());
        m_controller->setBootWaitSeconds(bootWaitSeconds);
        if (!storePath.isEmpty())
            m_controller->setResultsStore(storePath, QStringLiteral("test-station"));
        m_controller->moveToThread(&m_thread);
        QObject::connect(m_enum.get(), &ENUM_DEVICE::send_Device_Arrival, m_controller,
                         &QFwUpdate::RECEIVE_Device_Arrival);
        listen();
        m_thread.start();

        Dlist::DLIST_SEL sel;
        for (Dlist::DEVICE_INF &d : m_enum->deviceList()->devices)
            if (d.hasRole(Dlist::RoleIcUuid))
                sel.push_back(&d);
        return sel;
    }

    // Runs an update of `devs` through the controller and waits for its end.
    void run(const Dlist::DLIST_SEL &devs, const QFwUpdateData &data)
    {
        const int before = finished;
        // The window hears of volumes while a run with the preload step lasts.
        if (data.Step_PreloadFiles())
            m_enum->start_device_notify(platform::kNotifyVolume);
        QFwUpdate *c = m_controller;
        QMetaObject::invokeMethod(
            c, [c, devs, data] { c->Start_FwUpdate_Thread(devs, data); }, Qt::QueuedConnection);
        ASSERT_TRUE(simtest::spin_until([&] { return finished > before; }, 120000));
        // Anything queued behind the end (nothing should be).
        QCoreApplication::processEvents();
        if (data.Step_PreloadFiles())
            m_enum->stop_device_notify(platform::kNotifyVolume);
    }

    // Drops what the controller reported so far.
    void forget()
    {
        started = finished = 0;
        statuses.clear();
        info.clear();
        reports.clear();
    }

    void finish()
    {
        if (m_controller) {
            m_thread.quit();
            m_thread.wait();
            delete m_controller;
            m_controller = nullptr;
        }
        m_enum.reset();
        m_model.reset();
    }

    // The run data of the usual full update: golden, normal, LED and page
    // with serial increment, CSV on.
    QFwUpdateData full_update(bool parallel)
    {
        QFwUpdateData d;
        d.options.UpdateSettings = tsbits::BinGD | tsbits::Step_Fwupdate | tsbits::Step_LED | tsbits::Step_PG;
        if (parallel)
            d.options.UpdateSettings |= tsbits::Update_Parallel;
        d.options.PGSettings = tsbits::Serial_inc;
        d.options.CSV = tsbits::Gen_csv;
        d.options.binFlashFile = normal_image();
        d.options.goldenFile = golden_image();
        d.options.ledFile = led_image();
        d.options.cfgFile = copy_cfg("k27_default.cfg");
        d.conf.product = QStringLiteral("K27");
        return d;
    }

    QString work(const QString &name) const { return m_work.filePath(name); }

    QString save(const QString &name, const iw::Bytes &bytes) const
    {
        QFile f(work(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
        return f.fileName();
    }

    QString normal_image(std::uint32_t length = 40000)
    {
        iw::FirmwareSpec s = iw::normal_spec(3);
        s.major = 2;
        s.minor = 5;
        s.patch = 1;
        s.build_date = 20270101;
        s.segments = {iw::Segment{kNormalAddress, iw::pattern(length, 3)}};
        return save("normal.bin", iw::build_firmware(s));
    }

    QString golden_image()
    {
        iw::FirmwareSpec s = iw::golden_spec(3);
        s.major = 1;
        s.build_date = 20260101;
        s.segments = {iw::Segment{kGoldenAddress, iw::pattern(30000, 11)}};
        return save("golden.bin", iw::build_firmware(s));
    }

    QString led_image() { return save("led.bin", iw::build_led(kLedAddress, iw::pattern(6000, 5))); }

    QString copy_cfg(const char *name) const
    {
        const QString to = work(QString::fromLatin1(name));
        QFile::remove(to);
        EXPECT_TRUE(QFile::copy(
            QString::fromStdString(std::string(testpaths::fixtures()) + "/configure/" + name), to));
        QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
        return to;
    }

    // The serial number on the bridge's page ("none" when it has none).
    static std::string serial_on(Dlist::DEVICE_INF &dev)
    {
        std::array<std::uint8_t, SptiUpdate::kPageMax> page{};
        EXPECT_FALSE(dev.open_fd().is_invalid());
        EXPECT_EQ(SptiUpdate().read_pg(dev, page.data(), SptiUpdate::kPageMax), 0);
        dev.close_fd();
        PG_p pg;
        if (pg.PGParam_Decode_Buf(page.data(), static_cast<int>(page.size()), 2, 5, 1) != 0)
            return "none";
        const PGRecord *r = pg.find_decoded(kPgIdSerial);
        return r ? r->text : std::string("none");
    }

    // The model row of a record.
    static int row_of(const Dlist::DEVICE_INF &dev)
    {
        QModelIndex index;
        return dev.userData(Dlist::RoleModelIndex, index) ? index.row() : -1;
    }

    QFwUpdate &controller() { return *m_controller; }
    ENUM_DEVICE &enumerator() { return *m_enum; }

    // The results store the controller keeps the results in (none when empty);
    // set before begin().
    QString storePath;

    int started = 0;
    int finished = 0;
    std::vector<bool> statuses;                 // Update_status
    std::map<int, std::vector<FLASH_INF>> info; // Qidx_Flash_Info by model row
    std::map<Dlist::DEVICE_INF *, DeviceReport> reports;

private:
    void listen()
    {
        QFwUpdate *c = m_controller;
        QObject *r = &m_receiver;
        QObject::connect(c, &QFwUpdate::send_qfwupdate_started, r, [this] { ++started; });
        QObject::connect(c, &QFwUpdate::send_qfwupdate_finished, r, [this] { ++finished; });
        QObject::connect(c, &QFwUpdate::Update_status, r, [this](bool pass) { statuses.push_back(pass); });
        QObject::connect(c, &QFwUpdate::Qidx_Flash_Info, r,
                         [this](QModelIndex idx, FLASH_INF inf) { info[idx.row()].push_back(inf); });
        QObject::connect(c, &QFwUpdate::Device_Step, r,
                         [this](Dlist::DEVICE_INF *d, QString s) { reports[d].steps.push_back(s); });
        QObject::connect(c, &QFwUpdate::Device_Result, r,
                         [this](Dlist::DEVICE_INF *d, bool pass, int done, QString reason) {
                             DeviceReport &rep = reports[d];
                             rep.results.push_back(pass);
                             rep.done = done;
                             rep.reason = reason;
                             rep.reports.push_back(QStringLiteral("result"));
                         });
        QObject::connect(c, &QFwUpdate::Device_Stored, r, [this](Dlist::DEVICE_INF *d, bool ok, QString error) {
            DeviceReport &rep = reports[d];
            rep.stored.push_back(ok);
            rep.storeError = error;
            rep.reports.push_back(QStringLiteral("stored"));
        });
        QObject::connect(c, &QFwUpdate::Item_Progress_Add, r,
                         [this](Dlist::DEVICE_INF *d, int n) { reports[d].progress += n; });
        QObject::connect(c, &QFwUpdate::Item_Data, r,
                         [this](Dlist::DEVICE_INF *d, int role, int dataRole, QVariant v) {
                             DeviceReport &rep = reports[d];
                             if (role == Dlist::RoleColumnItem2 && dataRole == Qt::DisplayRole) {
                                 rep.status = v.toString();
                                 rep.statuses.push_back(rep.status);
                             } else if (role == Dlist::RoleColumnItem1 && dataRole == Qt::UserRole) {
                                 rep.progress = v.toInt();
                             } else if (role == Dlist::RoleColumnItem1 && dataRole == Qt::UserRole + 1) {
                                 rep.maximum = v.toInt();
                             }
                         });
    }

    QTemporaryDir m_work;
    QObject m_receiver;
    QThread m_thread;
    QFwUpdate *m_controller = nullptr;
    std::unique_ptr<QStandardItemModel> m_model;
    std::unique_ptr<ENUM_DEVICE> m_enum;
};

} // namespace runtest
