// The full search on the simulated line.
#include "bridge/icseries.h"
#include "bridge/sptiusb.h"
#include "qtbridge/enum_device.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/qtbridge/linefixture.h"

#include <QStandardItemModel>

namespace
{

using linetest::LineTest;

// Shared by the dry run and the real line. The read count taken from one is valid for the other
// only while both enclosures have the same description.
const char *const kBridge = "model=12 firmware=current";

class SearchTest : public LineTest
{
protected:
    // Runs one full search and returns the enumerator's list.
    Dlist::list *search(ENUM_DEVICE &e)
    {
        bool ready = false;
        // Connected before the trigger, so the signal cannot be missed. The lambda writes to a
        // local by reference, so it is disconnected before the return; a second search on the same
        // enumerator would otherwise write to a dead variable.
        auto c = QObject::connect(&e, &ENUM_DEVICE::diskList_isReady, [&] { ready = true; });
        e.on_searchDevice_triggered();
        EXPECT_TRUE(simtest::spin_until([&] { return ready; }));
        QObject::disconnect(c);
        return e.deviceList();
    }

    // How many vendor register reads the target test sends before its track
    // ID step, on a fresh enclosure of the same description.
    std::uint32_t reads_before_track_id()
    {
        start("controller r ports 1\nenclosure c at r:1 " + std::string(kBridge) + "\n", "dry");
        Dlist::DEVICE_INF dev;
        dev.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE1"));
        EXPECT_FALSE(dev.open_fd().is_invalid());
        SptiUsb usb;
        ICSeries series;
        std::string name;
        // From here the dry run repeats the steps that come before the track ID step. If the
        // target test gains or loses a step there, this list has to follow, or the fault hits the
        // wrong read.
        EXPECT_TRUE(usb.is_supported(dev));
        EXPECT_TRUE(usb.get_icseries(dev, &series));
        EXPECT_EQ(usb.fw_write_unlock(dev), 0);
        EXPECT_EQ(usb.get_device_str(dev, &name), 0);
        dev.close_fd();
        // Counted before TearDown, while the enclosure and its history can still be reached.
        const std::uint32_t n = count_code(enclosure("c").history(), 0xA2);
        // Called by hand so that the test can start its own line. The framework calls TearDown
        // again after the test body.
        TearDown();
        return n;
    }
};

TEST_F(SearchTest, WalkFindsTheBridgesBehindHubsLabelsThemAndSkipsTheRest)
{
    // The fault counts reads from 1: if the dry run saw 4 reads, the fault is put on the 5th.
    const std::uint32_t trackFault = reads_before_track_id() + 1;
    // Port 2 of the hub and all of r1 stay empty, and s is no bridge. The walk has to pass over
    // these and still reach c, which sits on the controller itself.
    start("profile fast\n"
          "controller r0 ports 3\n"
          "controller r1 ports 2\n"
          "hub h at r0:1 ports 3\n"
          "enclosure a at h:1 " +
          std::string(kBridge) +
          "\n"
          "enclosure dualb at h:3 " +
          kBridge +
          "\n"
          "stick s at r0:2\n"
          "enclosure c at r0:3 " +
          kBridge + " fault=command:e2/a2:" + std::to_string(trackFault) + ":status\n");
    QStandardItemModel model;
    ENUM_DEVICE e(nullptr, &model);
    Dlist::list *l = search(e);
    ASSERT_EQ(l->devices.size(), 3u);

    // In the order of the walk: the two behind the hub on port 1, then the one on port 3.
    const struct {
        const char *device;
        std::uint32_t type;
    } expected[] = {
        {"a", platform::kStorageDisk}, {"dualb", platform::kStorageCdrom}, {"c", platform::kStorageDisk}};
    for (std::size_t i = 0; i < 3; ++i) {
        Dlist::DEVICE_INF &dev = l->devices[i];
        SCOPED_TRACE(expected[i].device);
        EXPECT_EQ(dev.userData(Dlist::RoleDeviceName), "EMU USB Bridge #" + std::to_string(i));
        // A bridge with a disk and a CD-ROM is listed once, at the CD-ROM.
        std::uint32_t type = 0;
        parseDevicePath(dev.userData(Dlist::RoleDevicePath), &type);
        EXPECT_EQ(type, expected[i].type);
        std::uint32_t t = 0, n = 0;
        // The interface path must lead back to the same drive as the stored device path.
        ASSERT_TRUE(queryStorageNumber(dev.userData(Dlist::RoleInterfacePath), &t, &n));
        EXPECT_EQ(makeDevicePath(t, n), dev.userData(Dlist::RoleDevicePath));
        ICSeries series;
        EXPECT_TRUE(dev.userData(Dlist::RoleIcSeries, series));
        EXPECT_FALSE(series.is_empty());
        QModelIndex index;
        ASSERT_TRUE(dev.userData(Dlist::RoleModelIndex, index));
        EXPECT_EQ(index.row(), static_cast<int>(i));
        EXPECT_EQ(model.data(index).toString().toStdString(), dev.userData(Dlist::RoleDeviceName));
        EXPECT_TRUE(dev.is_invalid()); // the search closed it
    }
    EXPECT_EQ(l->devices[0].roleValue(Dlist::RoleIcUuid), enclosure("a").ic_uuid());
    EXPECT_NE(l->devices[0].roleValue(Dlist::RoleTrackId), 0u);
    EXPECT_EQ(l->devices[0].roleValue(Dlist::RoleTrackId), enclosure("a").track_id());
    // The track ID step failed: listed, with the presets after it.
    EXPECT_EQ(l->devices[2].roleValue(Dlist::RoleTrackId), 0u);
    EXPECT_EQ(l->devices[2].roleValue(Dlist::RoleIcUuid), Dlist::kIcUuidUnknown);
    // Shows that the unknown value above is a preset and not the real UUID of c.
    EXPECT_NE(enclosure("c").ic_uuid(), Dlist::kIcUuidUnknown);

    // A second search replaces the list and numbers from 0 again.
    model.clear();
    l = search(e);
    ASSERT_EQ(l->devices.size(), 3u);
    EXPECT_EQ(l->devices[0].userData(Dlist::RoleDeviceName), "EMU USB Bridge #0");
    EXPECT_EQ(model.rowCount(), 3);
}

TEST_F(SearchTest, LineWithoutBridgesGivesAnEmptyList)
{
    start("controller r0 ports 2\nhub h at r0:1 ports 2\nstick s at r0:2\n");
    // Built without a model, so the search must also work with no view to fill.
    ENUM_DEVICE e;
    EXPECT_TRUE(search(e)->devices.empty());
}

} // namespace
