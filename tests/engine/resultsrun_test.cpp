// Update runs with the results store: every device's result becomes one row
// with what the run knew about it, the device's result report waits for the
// store's answer, and a store that cannot be written is reported per device
// without changing the device's outcome.
#include "app/engine/csvlog.h"
#include "platform/sim/demoline.h"
#include "store/stationstore.h"
#include "tests/engine/runfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace
{

using runtest::RunTest;

// The demo line with its timing profile swapped for the fast one. If the text no longer has the
// realistic profile, it is returned unchanged and the tests run at that profile's speed.
std::string fast_demo_line()
{
    std::string text = sim::demo_line_text();
    const std::string realistic = "profile realistic";
    const std::size_t at = text.find(realistic);
    if (at != std::string::npos)
        text.replace(at, realistic.size(), "profile fast");
    return text;
}

// Lower-case hex digest of the whole file, the form in which the store's records hold an image's
// hash.
QString sha256(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

// Reads the firmware version straight from the device, independently of what the controller
// reports. The device is closed again before returning, so the run does not start with this handle
// open. A failed read gives an empty string.
QString version_on(Dlist::DEVICE_INF &dev)
{
    int major = 0, minor = 0, patch = 0;
    EXPECT_FALSE(dev.open_fd().is_invalid());
    const int rc = SptiUpdate().get_fw_ver(dev, &major, &minor, &patch, false);
    dev.close_fd();
    return rc == 0 ? fw_version_text(major, minor, patch) : QString();
}

class ResultsRunTest : public RunTest
{
protected:
    // Reads the results back through a StationStore of its own on the path the controller was
    // given. If opening or reading fails, the list normally stays empty and the caller's check of
    // the row count stops the test.
    std::vector<StoredResult> rows()
    {
        StationStore store(QStringLiteral("test-reader"));
        QString error;
        std::vector<StoredResult> out;
        EXPECT_TRUE(store.open(storePath, StationStore::Open::Existing, &error)) << error.toStdString();
        EXPECT_TRUE(store.history({}, &out, &error)) << error.toStdString();
        return out;
    }
};

// Takes what can be known before the run, runs all four devices in parallel, then compares each
// stored row with the device itself, the input files and the reports.
TEST_F(ResultsRunTest, EachDeviceLeavesOneRowOfWhatTheRunDid)
{
    storePath = work(QStringLiteral("results.sqlite"));
    Dlist::DLIST_SEL devs = begin(fast_demo_line());
    ASSERT_EQ(devs.size(), 4u);
    // Both maps must be filled before the run, since the update replaces the firmware. The IC UUID
    // is the key because the stored rows carry it too.
    std::map<QString, QString> before; // IC UUID -> firmware read before the run
    std::map<QString, QString> labels; // IC UUID -> label the search gave
    for (Dlist::DEVICE_INF *dev : devs) {
        const QString uuid = hex_id(dev->roleValue(Dlist::RoleIcUuid), Dlist::kIcUuidUnknown);
        before[uuid] = version_on(*dev);
        labels[uuid] = QString::fromStdString(dev->userData(Dlist::RoleDeviceName));
    }
    const QFwUpdateData data = full_update(true);
    run(devs, data);
    ASSERT_EQ(finished, 1);

    const std::vector<StoredResult> stored = rows();
    ASSERT_EQ(stored.size(), 4u);
    const QStringList steps{QStringLiteral("firmware"), QStringLiteral("led"), QStringLiteral("page")};
    // The expected hashes are computed here from the files on disk, so a row that names the right
    // file with another file's hash fails.
    const QList<ImageUse> images{
        ImageUse{QStringLiteral("golden"), data.options.goldenFile, sha256(data.options.goldenFile)},
        ImageUse{QStringLiteral("normal"), data.options.binFlashFile, sha256(data.options.binFlashFile)},
        ImageUse{QStringLiteral("led"), data.options.ledFile, sha256(data.options.ledFile)}};
    for (Dlist::DEVICE_INF *dev : devs) {
        const QString uuid = hex_id(dev->roleValue(Dlist::RoleIcUuid), Dlist::kIcUuidUnknown);
        SCOPED_TRACE(uuid.toStdString());
        const runtest::DeviceReport &rep = reports[dev];
        EXPECT_EQ(rep.stored, std::vector<bool>{true}) << rep.storeError.toStdString();
        // The store's answer has to arrive before the device's result, so whoever receives the
        // result already knows whether it was kept.
        EXPECT_EQ(rep.reports, (std::vector<QString>{"stored", "result"}));

        // The row is looked up by UUID, as devices updated in parallel may finish in any order.
        const auto it = std::find_if(stored.begin(), stored.end(),
                                     [&](const StoredResult &s) { return s.record.icUuid == uuid; });
        ASSERT_NE(it, stored.end());
        const ResultRecord &r = it->record;
        // Comparing with the first row shows that all four rows carry the same run id.
        EXPECT_EQ(r.runId, stored[0].record.runId);
        EXPECT_FALSE(r.runId.isEmpty());
        EXPECT_EQ(r.station, QLatin1String("test-station"));
        EXPECT_EQ(r.backend, QLatin1String("sim"));
        EXPECT_LE(r.startedAt, r.endedAt);
        EXPECT_EQ(r.trackId, hex_id(dev->roleValue(Dlist::RoleTrackId), 0));
        EXPECT_EQ(r.label, labels[uuid]);
        // Bus, dash, then port numbers joined by dots: "1-2.3" matches, "1-" does not.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$")).match(r.usbPort).hasMatch())
            << r.usbPort.toStdString();
        EXPECT_EQ(r.product, QLatin1String("K27"));
        // The serial is read back from the bridge's page, so the row must agree with what was
        // really written, not just with what was planned.
        EXPECT_EQ(r.serial.toStdString(), serial_on(*dev));
        EXPECT_EQ(r.firmwareBefore, before[uuid]);
        // The version that normal_image() puts into the image: major 2, minor 5, patch 1.
        EXPECT_EQ(r.firmwareAfter, QLatin1String("2.5.1"));
        EXPECT_TRUE(r.images == images);
        EXPECT_EQ(r.stepsSelected, steps);
        EXPECT_EQ(r.stepsDone, steps);
        EXPECT_TRUE(r.pass);
        EXPECT_TRUE(r.failure.isEmpty());
        EXPECT_EQ(r.csvFile, QDir(work(QStringLiteral("csv_log"))).absoluteFilePath(r.serial + ".csv"));
        EXPECT_TRUE(QFileInfo::exists(r.csvFile));
    }
    // The demo line's enclosures start from different firmware.
    QSet<QString> versions;
    for (const auto &[uuid, version] : before)
        versions.insert(version);
    // With one version on every device, a row holding another device's earlier firmware would
    // still pass the check above; two different ones make such a mix-up visible.
    EXPECT_GE(versions.size(), 2) << before.begin()->second.toStdString();
}

// The store's place is taken by a folder: each device still passes and
// gets its CSV record, and its report says that the result is not stored,
// before the device's result.
TEST_F(ResultsRunTest, StoreThatCannotBeWrittenIsReportedForEachDevice)
{
    // A folder at the store's own path makes it impossible to open a database file there, while
    // the rest of the working directory stays usable for the images and CSV files.
    storePath = work(QStringLiteral("results.sqlite"));
    ASSERT_TRUE(QDir().mkpath(storePath));
    Dlist::DLIST_SEL devs = begin(fast_demo_line());
    ASSERT_EQ(devs.size(), 4u);
    run(devs, full_update(false));
    ASSERT_EQ(finished, 1);
    for (Dlist::DEVICE_INF *dev : devs) {
        const runtest::DeviceReport &rep = reports[dev];
        EXPECT_EQ(rep.stored, std::vector<bool>{false});
        // The message must name the path, so that an operator can tell which store failed.
        EXPECT_TRUE(rep.storeError.contains(storePath)) << rep.storeError.toStdString();
        EXPECT_EQ(rep.results, std::vector<bool>{true});
        EXPECT_EQ(rep.reports, (std::vector<QString>{"stored", "result"}));
    }
    // The CSV files are named by serial number, so four files also mean that four different
    // serials were used.
    EXPECT_EQ(QDir(work(QStringLiteral("csv_log"))).entryList({QStringLiteral("*.csv")}).size(), 4);
}

} // namespace
