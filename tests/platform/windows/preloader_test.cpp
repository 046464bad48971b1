// The preloader on a replayed station (disk 1 behind bridge A with its
// volume E:), writing into a folder of the test that stands for E:'s root:
// the gate before the volume opens, the paths it refuses, the files it
// writes and reads back, and the volume flushed and let go.
#include "replayfixture.h"

#include "platform/windows/windowsdeviceio.h"
#include "platform/windows/windowspreloader.h"
#include "platform/windows/windowsvolumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{

using namespace platform;
using platform::windows::Answer;
using platform::windows::Call;

const std::string kBridgeA = "USB\\VID_1234&PID_5678\\0001";
// The arrival in parentheses is part of the identity. The case "another arrival" below keeps the
// instance and changes only the arrival's last four digits, and that is enough for a refusal.
const UsbDeviceIdentity kCheckedA{kBridgeA + " (arrival 01dd6f2b3c4d5e6f)", 0, 2};

// The member order matters: io and volumes are built on *api, and the preloader's two callbacks
// reach io and root through this, so api comes first and the preloader last. A PreloadOpen
// declared after its Station is destroyed before it, so its volume is let go while the api still
// exists.
struct Station {
    explicit Station(bool prove = true)
        : api(wintest::load_replay("format.replay")), io(*api), volumes(*api),
          root(std::filesystem::temp_directory_path() / "mptool-preload-root"),
          preloader(
              *api, volumes, [this](const UsbDeviceIdentity &u) { return io.answeredAsBridge(u); },
              [this](const std::string &drive) { return drive == "E:" ? root.string() : std::string(); })
    {
        // The folder has a fixed name, so whatever an aborted run left in it goes first. For the
        // same reason two stations must not be alive at once.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        // Without the exchange below, io has not seen the bridge answer, which is what the case
        // "never proved" needs.
        if (!prove)
            return;
        // The proof has to run through the same io that the preloader's callback asks with
        // answeredAsBridge. EXPECT is used because gtest's ASSERT returns from the function and
        // cannot stand in a constructor.
        NativeHandle h = kInvalidHandle;
        EXPECT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
        const std::uint8_t cdb[16] = {0xE2, 0, 0, 0, 0xA2, 0, 0, 0, 0xC8, 0, 0x50, 0xB3, 4, 0, 0, 0};
        std::uint8_t id[4] = {};
        PassThroughRequest r;
        r.cdb = cdb;
        r.cdbLength = 16;
        r.data = id;
        r.length = 4;
        PassThroughResult result;
        EXPECT_EQ(io.passThrough(h, r, &result), 0u);
        io.close(h);
    }
    ~Station() { std::filesystem::remove_all(root); }
    std::unique_ptr<wintest::ReplayWin32Api> api;
    windows::WindowsDeviceIo io;
    windows::WindowsVolumes volumes;
    std::filesystem::path root;
    windows::WindowsPreloader preloader;
};

TEST(WindowsPreloader, OpensOnlyTheVolumeOfTheCheckedBridgesDisk)
{
    // The field reason is a fragment that must occur in the reported text. The field noVolume
    // tells a disk that passed the gate but holds no volume from a disk that was refused.
    struct Case {
        const char *what;
        std::string path;
        UsbDeviceIdentity checked;
        bool prove;
        std::vector<std::pair<Call, Answer>> overrides;
        bool noVolume;
        const char *reason;
    };
    // Each case departs in one respect from the set-up that opens in the next test: disk 1, the
    // checked identity and a proved bridge. So the reason found belongs to that one change.
    const std::vector<Case> cases = {
        {"disk 0", "\\\\.\\PHYSICALDRIVE0", kCheckedA, true, {}, false, "other than disk 0"},
        {"a CD-ROM", "\\\\.\\CDROM1", kCheckedA, true, {}, false, "not the path of a disk"},
        {"no checked bridge", "\\\\.\\PHYSICALDRIVE1", {}, true, {}, false, "not confirmed"},
        {"another arrival",
         "\\\\.\\PHYSICALDRIVE1",
         {kBridgeA + " (arrival 01dd6f2b3c4d0000)", 0, 2},
         true,
         {},
         false,
         "not behind the checked bridge"},
        {"never proved", "\\\\.\\PHYSICALDRIVE1", kCheckedA, false, {}, false, "has not answered"},
        {"the Windows folder on it",
         "\\\\.\\PHYSICALDRIVE1",
         kCheckedA,
         true,
         {{Call("GetVolumeNameForVolumeMountPointW").arg("mountPoint", "C:\\"),
           Answer().add("volume", "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-100000000000}\\")}},
         false,
         "holds the Windows folder"},
        {"no volume",
         "\\\\.\\PHYSICALDRIVE1",
         kCheckedA,
         true,
         {{Call("FindVolumes"),
           Answer().add("volume", "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-100000000000}\\")}},
         true,
         "holds no volume"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new station for each case keeps the proof and the overrides of one case out of the
        // next.
        Station st(c.prove);
        // The overrides come after the constructor's exchange, so they change what open() sees and
        // not the proof.
        for (const auto &o : c.overrides)
            st.api->answer(o.first, o.second);
        PreloadOpen o = st.preloader.open(c.path, c.checked);
        EXPECT_EQ(o.volume, nullptr);
        EXPECT_EQ(o.noVolume, c.noVolume);
        EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
    }
}

TEST(WindowsPreloader, WritesBelowTheRootReadsBackAndLetsTheVolumeGo)
{
    Station st;
    PreloadOpen o = st.preloader.open("\\\\.\\PHYSICALDRIVE1", kCheckedA);
    ASSERT_NE(o.volume, nullptr) << o.reason << wintest::misses(*st.api);
    PreloadVolume &v = *o.volume;
    // The methods of the volume return the reason of a failure as text, so an empty string means
    // success throughout this test.
    EXPECT_EQ(v.check(), "");

    // The source lies beside the root and not in it, so ~Station does not remove it and the test
    // does so at its end.
    const std::filesystem::path source = st.root.parent_path() / "mptool-preload-source.bin";
    std::string content(300000, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats: i = 36 gives 252
    // and i = 37 gives 259, stored as 3. Zero bytes and line breaks are therefore among the
    // content.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    // Binary mode keeps Windows from widening the line breaks. The stream is a temporary, closed
    // at the end of the statement, so the file is complete before writeFile reads it.
    std::ofstream(source, std::ios::binary) << content;

    // Paths are UTF-8 with forward slashes, relative to the root. The folder docs does not exist
    // yet, so missing parents are made as well.
    EXPECT_EQ(v.makeFolder("docs/Z\xc3\xbcrich"), "");
    EXPECT_EQ(v.writeFile("docs/Z\xc3\xbcrich/data.bin", source.string()), "");
    EXPECT_EQ(v.writeFile("docs/Z\xc3\xbcrich/data.bin", source.string()), ""); // replaced
    EXPECT_EQ(v.syncFolder("docs"), "");
    // The empty path means the root here, while makeFolder refuses it below.
    EXPECT_EQ(v.syncFolder(""), "");
    std::string back;
    EXPECT_EQ(
        v.readBack("docs/Z\xc3\xbcrich/data.bin", [&](const char *p, std::size_t n) { back.append(p, n); }),
        "");
    EXPECT_EQ(back, content);
    // A look past the preloader that the file lies below the root under its real name. u8path is
    // needed because Windows would read a plain narrow string in the current code page.
    EXPECT_TRUE(std::filesystem::exists(st.root / std::filesystem::u8path("docs/Z\xc3\xbcrich/data.bin")));

    // Refused are steps to the parent or the same folder, backslashes, colons, names ending in a
    // dot or blank (which Windows would strip) and empty parts.
    for (const char *bad : {"../out", "a/./b", "a\\b", "x:y", "trailing.", "blank ", "", "a//b", "C:/x"})
        EXPECT_FALSE(v.makeFolder(bad).empty()) << bad;
    // Unlike makeFolder, writeFile does not make the missing parent.
    EXPECT_FALSE(v.writeFile("nofolder/f", source.string()).empty());
    EXPECT_FALSE(v.writeFile("docs", source.string()).empty()); // a folder is not replaced
    EXPECT_FALSE(v.writeFile("f", st.root.string()).empty());   // a folder is no source
    EXPECT_FALSE(v.syncFolder("docs/none").empty());

    EXPECT_EQ(v.syncVolume(), "");
    // One flush in all, so the syncFolder calls above did not flush the volume.
    EXPECT_EQ(st.api->count("FlushVolume"), 1u);
    // The bridge plugged in again: the volume is no longer the checked one.
    st.api->answer(Call("DeviceProperty").arg("instance", kBridgeA).arg("property", "arrival"),
                   Answer().add("value", "01dd6f2b3c4d7000"));
    EXPECT_NE(v.check().find("not behind the checked bridge"), std::string::npos);
    // The release still works after check() has failed, so a volume that is no longer the checked
    // one is let go too.
    EXPECT_EQ(v.release(), "");
    EXPECT_EQ(st.api->count("DismountVolume"), 1u);
    o.volume.reset();
    EXPECT_EQ(st.api->count("DismountVolume"), 1u); // released once
    std::filesystem::remove(source);
}

TEST(WindowsPreloader, AVolumeLeftWithoutAReleaseIsLetGo)
{
    Station st;
    PreloadOpen o = st.preloader.open("\\\\.\\PHYSICALDRIVE1", kCheckedA);
    ASSERT_NE(o.volume, nullptr) << o.reason;
    // No release() came before, so the destructor has to dismount the volume itself.
    o.volume.reset();
    EXPECT_EQ(st.api->count("DismountVolume"), 1u);
}

} // namespace
