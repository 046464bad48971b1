// The backend on the calls wine answers for real: a missing device, a bad
// handle, a station without USB, the message-only window receiving device
// changes, the formatter refusing a disk before anything runs, the system's
// error texts and a drive's volume information.
#include "platform/windows/realwin32api.h"
#include "platform/windows/windowsbackend.h"
#include "platform/windows/windowsnotifications.h"

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h.
#include <dbt.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

using namespace platform;

TEST(WindowsRealCalls, OpensNothingThatIsNotThereAndClosesOnlyItsOwnHandles)
{
    auto backend = windows::makeBackend();
    EXPECT_STREQ(backend->name(), "windows");
    // Any value but kInvalidHandle will do here: it shows that a failed open overwrites the
    // handle.
    NativeHandle h = 1234;
    EXPECT_EQ(backend->deviceIo().open("\\\\.\\PHYSICALDRIVE99", &h), kErrorFileNotFound);
    EXPECT_EQ(h, kInvalidHandle);
    // A number that this deviceIo never handed out.
    EXPECT_EQ(backend->deviceIo().close(0x7770), kErrorInvalidHandle);
    StorageNumber n;
    EXPECT_EQ(backend->deviceIo().queryStorageNumber("\\\\.\\CDROM99", &n), kErrorFileNotFound);

    // The same number given straight to the system call wrapper, which must pass the system's own
    // error on.
    windows::RealWin32Api api;
    EXPECT_EQ(api.closeHandle(0x7770), std::uint32_t(ERROR_INVALID_HANDLE));
}

TEST(WindowsRealCalls, AStationWithoutUsbHasAnEmptyTree)
{
    auto backend = windows::makeBackend();
    UsbTree &tree = backend->usbTree();
    // This holds only where the tests run without a USB host controller, as under wine. A machine
    // that has one fails here.
    EXPECT_TRUE(tree.hostControllers().empty());
    std::vector<UsbPort> ports;
    EXPECT_FALSE(tree.hubPorts("USB#ROOT_HUB30#none", &ports));
    std::string drive;
    EXPECT_FALSE(backend->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE99", &drive));
    EXPECT_TRUE(drive.empty());
}

TEST(WindowsRealCalls, VolumeInformationOfADrive)
{
    auto backend = windows::makeBackend();
    VolumeInfo info;
    // ASSERT, since the checks below read what this call filled in. The test needs a C: drive that
    // reports the name of its file system.
    ASSERT_TRUE(backend->volumes().volumeInfo("C:", &info));
    EXPECT_TRUE(info.haveInfo);
    EXPECT_FALSE(info.fileSystem.empty());
    // Just a letter and a colon are accepted: no bare letter, folder, device path or digit.
    for (const char *bad : {"", "C", "C:\\Windows", "\\\\.\\C:", "1:"})
        EXPECT_FALSE(backend->volumes().volumeInfo(bad, &info)) << bad;
}

// A DEV_BROADCAST_DEVICEINTERFACE_W with its name, as the system sends it.
struct Broadcast {
    std::vector<std::uint8_t> bytes;
    // The system's structure ends in a name of variable length, so it is laid out in a byte buffer
    // of the right size. For the name "x" that is 28 bytes before the name plus two wide
    // characters of 2 bytes, 32 in all. The type can be changed to make a message that must be
    // ignored although its class is a disk's.
    Broadcast(const GUID &guid, const std::wstring &name, DWORD type = DBT_DEVTYP_DEVICEINTERFACE)
        : bytes(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t), 0)
    {
        auto *b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(bytes.data());
        b->dbcc_size = DWORD(bytes.size());
        b->dbcc_devicetype = type;
        b->dbcc_classguid = guid;
        std::memcpy(b->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    }
    // The pointer leads into bytes, so the object must outlive the handling of the message.
    LPARAM lparam() { return reinterpret_cast<LPARAM>(bytes.data()); }
};

// The three classes differ only in the last byte of their first field (07, 08, 0D), so only a
// comparison of the whole value tells them apart.
const GUID kDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kCdrom = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kVolume = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

TEST(WindowsRealCalls, TheNotificationWindowHandsDeviceChangesToTheSinkInItsThread)
{
    windows::RealWin32Api api;
    windows::WindowsNotifications notifications(api);
    std::vector<std::string> seen;
    // Each change becomes one string, such as "+1 path" for the arrival of a disk or "-1 path" for
    // its removal, so the order and the content are compared together at the end. The sink also
    // checks that it runs in the thread that owns the window.
    notifications.setSink([&](const DeviceChange &c) {
        EXPECT_EQ(GetWindowThreadProcessId(reinterpret_cast<HWND>(notifications.window()), nullptr),
                  GetCurrentThreadId());
        seen.push_back(std::string(c.arrival ? "+" : "-") + std::to_string(c.kind) + " " + c.interfacePath);
    });
    std::uint32_t error = 0;
    // CD-ROMs are left out of the kinds on purpose, so that their message has to be dropped.
    ASSERT_TRUE(notifications.start(kNotifyDisk | kNotifyVolume, &error)) << error;
    const HWND window = reinterpret_cast<HWND>(notifications.window());
    ASSERT_NE(window, nullptr);

    const std::wstring disk =
        L"\\\\?\\USBSTOR#Disk&Ven_M2&Prod_BRIDGE#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    Broadcast diskIn(kDisk, disk), cdromIn(kCdrom, L"\\\\?\\cdrom"),
        volumeIn(kVolume, L"\\\\?\\STORAGE#Volume#1"), notInterface(kDisk, L"x", DBT_DEVTYP_VOLUME),
        named(kDisk, L"\\\\?\\Z\u00fcrich");
    // Sent from the window's own thread, a message goes straight to the window procedure and is
    // handled when the call returns, so no message loop is needed yet.
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, diskIn.lparam());
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, cdromIn.lparam());      // not started
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, notInterface.lparam()); // not an interface
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, diskIn.lparam());   // not arrival or removal
    // As the system sends them: from another thread, each waiting until the
    // window's thread has handled it.
    std::atomic<bool> sent{false};
    // The sender only sends. The sink still runs in the test's thread, so seen needs no lock.
    std::thread sender([&] {
        SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, volumeIn.lparam());
        SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, diskIn.lparam());
        SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, named.lparam());
        sent = true;
    });
    // The sender's calls return only when this thread looks for messages; without the loop it
    // would wait forever. PeekMessageW delivers sent messages even when it finds no posted one to
    // return.
    while (!sent) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        // Wakes for a message or after 10 ms. The time limit is needed because setting sent wakes
        // nobody.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    sender.join();
    // Only the disks are stopped. Of the next two messages the volume's must still arrive.
    ASSERT_TRUE(notifications.stop(kNotifyDisk, &error)) << error;
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, diskIn.lparam()); // stopped
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, volumeIn.lparam());

    const std::string diskPath =
        "\\\\?\\USBSTOR#Disk&Ven_M2&Prod_BRIDGE#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    // Nine messages were sent and five are expected. The CD-ROM, the message that is no interface,
    // the removal query and the disk after stop() are missing. The last path also shows the wide
    // name turned into UTF-8.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"+1 " + diskPath, "+4 \\\\?\\STORAGE#Volume#1", "-1 " + diskPath,
                                        "+1 \\\\?\\Z\xc3\xbcrich", "+4 \\\\?\\STORAGE#Volume#1"}));
}

TEST(WindowsRealCalls, TheFormatterRefusesADiskItCannotVouchForBeforeRunningAnything)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "mptool-format-refusal.replay";
    // Text left by an earlier run must not count in the searches below.
    std::filesystem::remove(file);
    {
        // The recorder passes the calls on to the real system and writes them down, so the file
        // shows how far the formatter went. The block ends its life before the file is read.
        auto backend = windows::makeBackend(std::make_unique<windows::RecordingWin32Api>(
            std::make_unique<windows::RealWin32Api>(), file.string()));
        UsbDeviceIdentity usb{"USB\\VID_1234&PID_5678\\0001 (arrival 01dd6f2b3c4d5e6f)", 0, 2};
        for (const char *path : {"\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVE0"}) {
            std::string output;
            EXPECT_EQ(backend->formatter().format(FormatRequest(path, "GPT", "exFAT", "x", usb, 0x12345678),
                                                  &output),
                      -1)
                << output;
            // Nine characters is the length of "refused: ", so the text has to begin with it.
            EXPECT_EQ(output.compare(0, 9, "refused: "), 0) << output;
        }
    }
    std::stringstream text;
    {
        std::ifstream in(file);
        text << in.rdbuf();
    }
    // The formatter did try to open disk 1, so the refusal came from looking at the disk; but no
    // process was run and no label set.
    EXPECT_NE(text.str().find("CreateFileW path=\\\\.\\PHYSICALDRIVE1"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("RunProcess"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("SetVolumeLabelW"), std::string::npos);
    std::filesystem::remove(file);
}

TEST(WindowsRealCalls, ErrorTextsComeFromTheSystem)
{
    auto backend = windows::makeBackend();
    std::string text;
    // Starts at 1 so that the 0 checked below must have been written by the call.
    std::uint32_t lookup = 1;
    ASSERT_TRUE(backend->system().errorText(kErrorFileNotFound, &text, &lookup));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(lookup, 0u);
    // The system's message texts end in a line break, which must have been cut off.
    EXPECT_NE(text.back(), '\n');
    // A code without a system text: the call fails and reports the error of the lookup itself.
    EXPECT_FALSE(backend->system().errorText(0x2000FFFFu, &text, &lookup));
    EXPECT_NE(lookup, 0u);
    // Nothing can be read back here; the call only has to return.
    backend->system().debugOutput("a line\n", 7);
}

} // namespace
