// The file filter on real folders in a temporary working directory: the
// configuration-file order, the image filters by controller model and flash
// capacity, the remembered selection and the folder watching.
#include "app/qdirfilter.h"
#include "bridge/icseries.h"
#include "tools/imagewriter/imagewriter.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace
{

// Returns a copy of the table entry. An id that is not in the table gives a default-constructed
// record, not a failure.
ICSeries model(std::uint16_t id)
{
    for (const ICSeries &s : ICSeries::model_table())
        if (s.model_id() == id)
            return s;
    return {};
}

// Creates missing folders first. A relative path lands in the temporary folder, because the
// fixture makes that the current directory. The one byte written is no valid image, which the LED
// case relies on.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("x");
}

// Writes an image with a single segment. Address plus length decides whether it fits the flash:
// the defaults end at 0x1000 + 0x1000 = 0x2000, far below 2 MiB. The spec is taken by value
// because its segments are replaced here.
void write_image(const QString &path, imagewriter::FirmwareSpec spec, std::uint32_t address = 0x1000,
                 std::size_t length = 4096)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    spec.segments = {{address, imagewriter::pattern(length, 7)}};
    ASSERT_TRUE(imagewriter::write_file(path.toStdString(), imagewriter::build_firmware(spec)));
}

// Keeps the order of the box, so comparing the result checks the sorting as well as the content.
QStringList names(const QComboBox &box)
{
    QStringList out;
    for (int i = 0; i < box.count(); ++i)
        out << box.itemText(i);
    return out;
}

// Runs one filter with a combo box for each file kind inside a temporary working directory, so
// relative names in the tests are resolved there. Boxes and device records are owned here, and the
// filter works with plain pointers to them.
class DirFilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_saved = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
        // The cast relies on the file kinds being numbered from 0 without gaps; the same number is
        // the index into m_boxes.
        for (int k = 0; k < kFileTypeCount; ++k) {
            m_boxes[k] = std::make_unique<QComboBox>();
            m_filter.setComboBox(static_cast<FileType>(k), m_boxes[k].get());
        }
        connect_selection();
    }
    // The old directory is restored before m_dir is destroyed, as some systems refuse to remove
    // the current directory of a process.
    void TearDown() override { QDir::setCurrent(m_saved); }

    // The window's side: the index the filter hands back becomes current.
    void connect_selection()
    {
        QObject::connect(&m_filter, &QDirFilter::filelist_ready,
                         [](QComboBox *box, int index) { box->setCurrentIndex(index); });
    }

    QComboBox &box(FileType kind) { return *m_boxes[static_cast<int>(kind)]; }

    // A device record of a controller model (no handle: the filter never
    // opens it).
    Dlist::DEVICE_INF *device(std::uint16_t modelId)
    {
        // Records are held by pointer so that their addresses stay the same when the vector grows;
        // flash capacities are set by that address. Each call makes a new device, even for a model
        // already used.
        m_devices.push_back(std::make_unique<Dlist::DEVICE_INF>());
        m_devices.back()->setUserData(Dlist::RoleIcSeries, model(modelId));
        return m_devices.back().get();
    }

    QTemporaryDir m_dir;
    QString m_saved;
    QDirFilter m_filter;
    std::unique_ptr<QComboBox> m_boxes[kFileTypeCount];
    std::vector<std::unique_ptr<Dlist::DEVICE_INF>> m_devices;
};

TEST_F(DirFilterTest, ConfigurationFilesStartWithTheModelsDefaultAndDropOtherModels)
{
    for (const char *name : {"NXB4530.cfg", "NXB4550.cfg", "NXB4550_x.cfg", "notes.cfg"})
        touch(QStringLiteral("configure/") + name);

    // For model 7 the file named after NXB4530 is dropped, while notes.cfg names no model and
    // stays at the end.
    m_filter.search_files({device(7)}, {FileType::Cfg});
    EXPECT_EQ(names(box(FileType::Cfg)), (QStringList{"NXB4550.cfg", "NXB4550_x.cfg", "notes.cfg"}));

    // No device: the family rule keeps every family file, its default first.
    m_filter.search_files({}, {FileType::Cfg});
    EXPECT_EQ(names(box(FileType::Cfg)),
              (QStringList{"NXB4550.cfg", "NXB4550_x.cfg", "NXB4530.cfg", "notes.cfg"}));
}

TEST(DirFilterOrder, OtherFilesOfTheModelComeInReverseListingOrder)
{
    // The files need not exist, since ordering goes by name. NXB4550.cfg moves from last to first,
    // _1 and _2 swap places, and a.cfg and b.cfg keep their order behind them.
    const QFileInfoList listed{QFileInfo("a.cfg"), QFileInfo("NXB4550_1.cfg"), QFileInfo("NXB4550_2.cfg"),
                               QFileInfo("b.cfg"), QFileInfo("NXB4550.cfg")};
    QStringList got;
    for (const QFileInfo &f : QDirFilter::order_cfg_files(listed, model(7)))
        got << f.fileName();
    EXPECT_EQ(got, (QStringList{"NXB4550.cfg", "NXB4550_2.cfg", "NXB4550_1.cfg", "a.cfg", "b.cfg"}));
}

TEST_F(DirFilterTest, ImagesAreFilteredByMagicModelAndFlashCapacity)
{
    const ICSeries mine = model(7);
    const auto chip = static_cast<std::uint8_t>(mine.property(ICSeries::kChipId));
    ICSeries other;
    // There is no break, so the last model with a different chip id is taken; any such model will
    // do.
    for (const ICSeries &s : ICSeries::model_table())
        if (s.property(ICSeries::kChipId) != mine.property(ICSeries::kChipId))
            other = s;
    ASSERT_FALSE(other.is_empty());
    const auto otherChip = static_cast<std::uint8_t>(other.property(ICSeries::kChipId));

    // Each unwanted image breaks one rule: golden.bin has the wrong magic for this folder,
    // foreign.bin another chip and large.bin an end beyond the flash.
    write_image("normal.bin", imagewriter::normal_spec(chip));
    write_image("golden.bin", imagewriter::golden_spec(chip));
    write_image("foreign.bin", imagewriter::normal_spec(otherChip));
    write_image("large.bin", imagewriter::normal_spec(chip), 0x1FF000, 0x2000); // ends past 2 MiB
    // The golden folder gets the same two file names, so each list can hold the right one only by
    // looking at the image content.
    write_image("gdfw/golden.bin", imagewriter::golden_spec(chip));
    write_image("gdfw/normal.bin", imagewriter::normal_spec(chip));
    touch("led/notled.bin");
    ASSERT_TRUE(imagewriter::write_file("led/led.bin",
                                        imagewriter::build_led(0x300000, imagewriter::pattern(64, 1))));

    Dlist::DEVICE_INF *dev = device(7);
    // The capacity has to be known before the search, or the flash list stays empty. 2 MiB is
    // 0x200000, and large.bin ends at 0x1FF000 + 0x2000 = 0x201000, 4096 bytes too far.
    m_filter.setFlashCapacity(dev, 2u * 1024 * 1024);
    m_filter.search_files({dev}, {FileType::FwFlashBin, FileType::FwGoldenBin, FileType::Led});
    EXPECT_EQ(names(box(FileType::FwFlashBin)), (QStringList{"normal.bin"}));
    EXPECT_EQ(names(box(FileType::FwGoldenBin)), (QStringList{"golden.bin"}));
    EXPECT_EQ(names(box(FileType::Led)), (QStringList{"led.bin"}));

    // An unknown capacity (identification unreadable) takes any size.
    m_filter.setFlashCapacity(dev, QDirFilter::kUnknownCapacity);
    m_filter.search_files({dev}, {FileType::FwFlashBin});
    EXPECT_EQ(names(box(FileType::FwFlashBin)), (QStringList{"large.bin", "normal.bin"}));

    // No device: the empty model takes every readable image of either magic.
    m_filter.search_files({}, {FileType::FwFlashBin});
    EXPECT_EQ(names(box(FileType::FwFlashBin)),
              (QStringList{"foreign.bin", "golden.bin", "large.bin", "normal.bin"}));
}

TEST_F(DirFilterTest, NormalImagesWaitForTheDevicesCapacity)
{
    const auto chip = static_cast<std::uint8_t>(model(7).property(ICSeries::kChipId));
    write_image("normal.bin", imagewriter::normal_spec(chip));
    write_image("large.bin", imagewriter::normal_spec(chip), 0x1FF000, 0x2000);
    Dlist::DEVICE_INF *dev = device(7);
    m_filter.setSelectedFile(FileType::FwFlashBin, QFileInfo("large.bin"));

    // With a device present but no capacity set for it, the list is left empty and not filled
    // without the size check.
    m_filter.search_files({dev}, {FileType::FwFlashBin});
    EXPECT_EQ(box(FileType::FwFlashBin).count(), 0);
    // The window may close (and store its selections) before the capacity
    // arrives: the empty list keeps the remembered choice.
    EXPECT_EQ(m_filter.selectedFilePath(FileType::FwFlashBin), "large.bin");

    QSignalSpy ready(&m_filter, &QDirFilter::filelist_ready);
    m_filter.setFlashCapacity(device(7), 1024); // another device: no refill
    EXPECT_EQ(ready.count(), 0);
    // Setting the capacity refills the box by itself, with no new search. The remembered large.bin
    // does not fit and is left out.
    m_filter.setFlashCapacity(dev, 2u * 1024 * 1024);
    EXPECT_EQ(names(box(FileType::FwFlashBin)), (QStringList{"normal.bin"}));

    // A cleared capacity means waiting again, unlike kUnknownCapacity, which lets any size
    // through.
    m_filter.clearFlashCapacities();
    m_filter.search_files({dev}, {FileType::FwFlashBin});
    EXPECT_EQ(box(FileType::FwFlashBin).count(), 0);
}

TEST_F(DirFilterTest, RememberedFileIsSelectedAndADeletedOneGivesWayToTheFirst)
{
    // Chip id 0 does no harm here, because the searches below run without a device and so do not
    // filter by chip.
    write_image("a.bin", imagewriter::normal_spec(0));
    write_image("b.bin", imagewriter::normal_spec(0));
    m_filter.setSelectedFile(FileType::FwFlashBin, QFileInfo("b.bin"));
    m_filter.setSelectedFile(FileType::FwFlashBin, QFileInfo("missing.bin")); // ignored
    m_filter.search_files({}, {FileType::FwFlashBin});
    EXPECT_EQ(box(FileType::FwFlashBin).currentText(), "b.bin");
    EXPECT_EQ(m_filter.selectedFilePath(FileType::FwFlashBin), "b.bin");
    EXPECT_TRUE(m_filter.watchedPaths().contains(QFileInfo("b.bin").absoluteFilePath()));

    QSignalSpy ready(&m_filter, &QDirFilter::filelist_ready);
    ASSERT_TRUE(QFile::remove("b.bin"));
    // The watcher reports through the event loop, which wait runs until the signal comes or five
    // seconds have passed.
    ASSERT_TRUE(ready.wait(5000));
    EXPECT_EQ(names(box(FileType::FwFlashBin)), (QStringList{"a.bin"}));
    EXPECT_EQ(box(FileType::FwFlashBin).currentIndex(), 0);
}

TEST_F(DirFilterTest, NoRefreshWhileWatchingIsOff)
{
    write_image("a.bin", imagewriter::normal_spec(0));
    m_filter.search_files({}, {FileType::FwFlashBin});
    m_filter.on_fileWatcher_set_Enabled(false);
    QSignalSpy ready(&m_filter, &QDirFilter::filelist_ready);
    // The slots are called directly, so the result does not depend on when the system reports a
    // change.
    m_filter.on_fileWatcher_directoryChanged(QDir::currentPath());
    m_filter.on_fileWatcher_fileChanged(QFileInfo("a.bin").absoluteFilePath());
    EXPECT_EQ(ready.count(), 0);
    m_filter.on_fileWatcher_set_Enabled(true);
    m_filter.on_fileWatcher_fileChanged(QFileInfo("a.bin").absoluteFilePath());
    // Switching the watching on and the change after it give one refill between them.
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(0).value<QComboBox *>(), &box(FileType::FwFlashBin));
}

TEST_F(DirFilterTest, StoredPathsAreRelativeAndAPreloadFolderIsItself)
{
    QDir().mkpath("preload_a");
    QDir().mkpath("preload_b");
    m_filter.search_files({}, {FileType::Preload});
    ASSERT_EQ(names(box(FileType::Preload)), (QStringList{"preload_a", "preload_b"}));
    // A choice made in the box itself counts as the selection, with no call to setSelectedFile.
    box(FileType::Preload).setCurrentIndex(1);
    EXPECT_EQ(m_filter.selectedFilePath(FileType::Preload), "preload_b");

    // A file chosen outside the working directory is stored relative to it.
    QTemporaryDir elsewhere;
    const QString iso = elsewhere.path() + "/disc.iso";
    touch(iso);
    m_filter.setSelectedFile(FileType::Iso, QFileInfo(iso));
    // The search keeps the chosen file although it lies outside the folders of the working
    // directory.
    m_filter.search_files({}, {FileType::Iso});
    EXPECT_EQ(m_filter.selectedFilePath(FileType::Iso), QDir::current().relativeFilePath(iso));
    // Nothing was searched or chosen for this kind, so there is no path to store.
    EXPECT_TRUE(m_filter.selectedFilePath(FileType::Img).isEmpty());
}

} // namespace
