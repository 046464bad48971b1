// The device information query on emulated enclosures.
#include "bridge/page/pgkeytable.h"
#include "qtbridge/enum_usb_common.h"
#include "qtbridge/qquiry_device.h"
#include "tests/qtbridge/linefixture.h"
#include "tests/support/fakebackend.h"

#include <QStandardItemModel>

namespace
{

using linetest::LineTest;

const std::string kDisk1 = "\\\\.\\PHYSICALDRIVE1";
// Ends without a newline so that a test can append options, such as a fault, to the enclosure's
// own line.
const char *const kLine = "controller r ports 1\nenclosure a at r:1 model=12 firmware=current";
// Looked for in the recorded CDBs to find which command reads the link speed.
constexpr std::uint32_t kLinkSpeedRegister = 0xB300C70C;

class QueryTest : public LineTest
{
protected:
    // The record holds a path but no open handle. Quiry_Device takes it like that, while a direct
    // call of Quiry_Flash_Info needs the caller to open it first.
    static Dlist::DEVICE_INF device(const std::string &path)
    {
        Dlist::DEVICE_INF d;
        d.setUserData(Dlist::RoleDevicePath, path);
        return d;
    }
};

TEST_F(QueryTest, ThreadQueriesTheDeviceAndSendsTheResultWithItsIndex)
{
    start(std::string(kLine) + "\n");
    QStandardItemModel model;
    model.appendRow(new QStandardItem("a"));
    Dlist::DEVICE_INF dev = device(kDisk1);
    // The index travels inside the record and comes back with the signal, which ties a result to
    // its row in the model.
    dev.setUserData(Dlist::RoleModelIndex, model.index(0, 0));

    qQuiry_device query;
    query.setDevice(&dev);
    bool got = false;
    QModelIndex index;
    FLASH_INF inf;
    QObject::connect(&query, &qQuiry_device::Send_FlashInfo, [&](QModelIndex i, FLASH_INF f) {
        got = true;
        index = i;
        inf = f;
    });
    query.start();
    ASSERT_TRUE(simtest::spin_until([&] { return got; }));
    // The handler sets got before it assigns index and inf, so got alone does not prove that they
    // are filled; the end of the thread does.
    query.wait();

    EXPECT_EQ(index, model.index(0, 0));
    EXPECT_EQ(inf.device_name, "EMU USB Bridge");
    EXPECT_EQ(inf.fw_ver, "2.4.0");
    EXPECT_EQ(inf.fw_build_date, "2026.12.01");
    EXPECT_EQ(inf.boot_mode, "Flash");
    EXPECT_EQ(inf.usb_link_speed, "SUPER");
    EXPECT_EQ(inf.disconn_force_usb2, "false");
    EXPECT_NE(inf.ic_model, "n/a");
    EXPECT_NE(inf.ic_pkg_type, "n/a");
    EXPECT_EQ(inf.uuid, "n/a");
    EXPECT_EQ(inf.items.size(), default_pg_keys().size());
    // No volume on the disk.
    EXPECT_EQ(inf.drive_letter, "n/a");
    EXPECT_EQ(inf.volume_label, L"n/a");
    EXPECT_EQ(inf.file_system, L"n/a");
    EXPECT_EQ(inf.partition_style, L"n/a");
    EXPECT_TRUE(dev.is_invalid()); // closed again
}

// The link-speed read fails (the emulator's fault script): the texts read
// before it stay, it and every later one read "n/a".
TEST_F(QueryTest, FailingLinkSpeedLeavesExactlyTheLaterTextsUnread)
{
    // Position, counted from 1, of the link-speed read among the E2/A2 commands. The dry run
    // measures it on a healthy line, so it holds for the second run only while both send the same
    // A2 commands up to that read.
    std::uint32_t nth = 0;
    {
        // A folder of its own keeps the dry run's state apart from the faulty line, which starts
        // in the default folder.
        start(std::string(kLine) + "\n", "dry");
        Dlist::DEVICE_INF dry = device(kDisk1);
        qQuiry_device q;
        FLASH_INF ok;
        q.Quiry_Device(&dry, ok);
        nth = nth_with_address(enclosure("a").history(), 0xA2, kLinkSpeedRegister);
        ASSERT_NE(nth, 0u);
        // Removes the first backend by hand. Otherwise start() would construct the second scope
        // while the first still exists and destroy the first one afterwards. The fixture's own
        // TearDown later resets the second.
        TearDown();
    }
    // With the read found as the fifth A2 command, the option becomes
    // "fault=command:e2/a2:5:status:100".
    start(std::string(kLine) + " fault=command:e2/a2:" + std::to_string(nth) + ":status:100\n");
    Dlist::DEVICE_INF dev = device(kDisk1);
    qQuiry_device query;
    FLASH_INF inf;
    query.setDevice(&dev);
    ASSERT_FALSE(dev.open_fd().is_invalid());
    EXPECT_NE(query.Quiry_Flash_Info(inf), 0);
    dev.close_fd();

    EXPECT_EQ(inf.device_name, "EMU USB Bridge");
    EXPECT_EQ(inf.fw_ver, "2.4.0");
    EXPECT_EQ(inf.fw_build_date, "2026.12.01");
    EXPECT_NE(inf.ic_model, "n/a");
    EXPECT_EQ(inf.usb_link_speed, "n/a");
    EXPECT_EQ(inf.disconn_force_usb2, "n/a");
    EXPECT_EQ(inf.boot_mode, "n/a");
    EXPECT_TRUE(inf.items.empty());
}

TEST_F(QueryTest, DeviceThatDoesNotOpenGivesOnlyPresets)
{
    // The line has a single enclosure, so nothing answers at the path used below.
    start(std::string(kLine) + "\n");
    Dlist::DEVICE_INF dev = device("\\\\.\\PHYSICALDRIVE9");
    qQuiry_device query;
    FLASH_INF inf;
    query.setDevice(&dev);
    EXPECT_EQ(query.Quiry_Flash_Info(inf), -1);
    query.Quiry_Device(&dev, inf);
    // The name's preset is an empty string, unlike the "n/a" of the texts checked next.
    EXPECT_EQ(inf.device_name, "");
    for (const std::string *s :
         {&inf.boot_mode, &inf.fw_ver, &inf.ic_model, &inf.usb_link_speed, &inf.drive_letter})
        EXPECT_EQ(*s, "n/a");
}

// One disk's volume state and the texts expected from it: drive, haveInfo and style are the input,
// the remaining strings after name the expected output. Without a drive, haveInfo and style are
// not used.
struct VolumeCase {
    const char *name;
    bool drive;
    bool haveInfo;
    int style;
    const char *letter;
    const wchar_t *label, *fs, *styleText;
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const VolumeCase &c, std::ostream *os)
{
    *os << c.name;
}

class VolumeQuery : public ::testing::TestWithParam<VolumeCase>
{
};

TEST_P(VolumeQuery, FillsTheVolumeTextsOfTheDisk)
{
    const VolumeCase &c = GetParam();
    platform::ScopedBackend scope(std::make_unique<fake::FakeBackend>());
    auto &fake = static_cast<fake::FakeBackend &>(scope.get());
    if (c.drive) {
        // The fake resolves in two steps, from disk path to mount point here and from mount point
        // to volume information below, so both entries need the same mount point.
        fake.vols.drives[kDisk1] = "/media/enclosure";
        platform::VolumeInfo info;
        info.haveInfo = c.haveInfo;
        info.label = c.haveInfo ? "Ünïcode" : "";
        info.fileSystem = c.haveInfo ? "exFAT" : "";
        info.partitionStyle = c.style;
        fake.vols.infos["/media/enclosure"] = info;
    }
    Dlist::DEVICE_INF dev;
    dev.setUserData(Dlist::RoleDevicePath, kDisk1);
    qQuiry_device query;
    query.setDevice(&dev);
    FLASH_INF inf;
    // A marker outside the volume fields: the volume query must fill its own texts and leave the
    // rest of the structure alone.
    inf.fw_ver = "kept";
    EXPECT_EQ(query.Quiry_Device_Volume(inf), 0);
    EXPECT_EQ(inf.drive_letter, c.letter);
    EXPECT_EQ(inf.volume_label, c.label);
    EXPECT_EQ(inf.file_system, c.fs);
    EXPECT_EQ(inf.partition_style, c.styleText);
    EXPECT_EQ(inf.fw_ver, "kept");
}

// An unknown style such as 7 costs only the style text. An unreadable volume loses label and file
// system but keeps its style, here MBR. In each case the call still returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeQuery,
    ::testing::Values(
        VolumeCase{"Gpt", true, true, platform::kStyleGpt, "/media/enclosure", L"Ünïcode", L"exFAT", L"GPT"},
        VolumeCase{"Mbr", true, true, platform::kStyleMbr, "/media/enclosure", L"Ünïcode", L"exFAT", L"MBR"},
        VolumeCase{"Raw", true, true, platform::kStyleRaw, "/media/enclosure", L"Ünïcode", L"exFAT", L"RAW"},
        VolumeCase{"UnknownStyle", true, true, 7, "/media/enclosure", L"Ünïcode", L"exFAT", L"n/a"},
        VolumeCase{"InfoUnreadable", true, false, platform::kStyleMbr, "/media/enclosure", L"n/a", L"n/a",
                   L"MBR"},
        VolumeCase{"NoVolume", false, false, 0, "n/a", L"n/a", L"n/a", L"n/a"}),
    [](const auto &p) { return std::string(p.param.name); });

// Takes the first key of each value type from the key table, gives it the text v and compares the
// printed lines. A key K gives K : "v" when its type is quoted and K : v when it is not.
TEST(FlashInfPrint, QuotesEveryValueTypeButPhyTablesByteArraysAndNumbers)
{
    FLASH_INF inf;
    std::map<int, bool> quoted = {{kPgPhyTable, false}, {kPgByteArray, false}, {kPgUsbString, true},
                                  {kPgTextZero, true},  {kPgTextBlank, true},  {kPgCounted, true},
                                  {kPgNumber, false}};
    std::vector<std::string> expected;
    for (const auto &[type, q] : quoted) {
        const PGKey *key = nullptr;
        for (const PGKey &k : inf.key_table()) {
            if (k.type == type && !key)
                key = &k;
        }
        if (!key)
            continue; // a layout the key table does not use
        PGRecord r;
        r.id = static_cast<int>(key->id);
        r.type = type;
        r.text = "v";
        inf.items.push_back(r);
        expected.push_back(key->name + (q ? " : \"v\"" : " : v"));
    }
    // Types without a key are skipped above, so this keeps the test from passing on a nearly empty
    // list.
    ASSERT_GE(expected.size(), 5u);
    // An id without a name in the key table still prints its value, after an empty name.
    PGRecord unknown;
    unknown.id = 255;
    unknown.type = kPgNumber;
    unknown.text = "7";
    inf.items.push_back(unknown);
    expected.push_back(" : 7");
    // Printing must replace the earlier lines, not add to them.
    inf.lines = {"stale"};
    inf.Print_FlashInf();
    EXPECT_EQ(inf.lines, expected);
}

// Even when decoding returns -1, items gets one record per key, each reading "n/a".
TEST(FlashInfDecode, UndecodablePageLeavesEveryItemUnread)
{
    FLASH_INF inf;
    EXPECT_EQ(inf.Decode_Buf_FlashInf(nullptr, 2048, 2, 4, 0), -1);
    ASSERT_EQ(inf.items.size(), inf.key_table().size());
    for (const PGRecord &r : inf.items)
        EXPECT_EQ(r.text, "n/a");
}

} // namespace
