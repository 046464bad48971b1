// The diskpart formatter on a replayed station: the script it feeds, the
// label set through the volume call, the read-back; and every refusal,
// which must come before diskpart runs.
#include "replayfixture.h"

#include "platform/windows/windowsformatter.h"

#include <gtest/gtest.h>

namespace
{

using namespace platform;
using platform::windows::Answer;
using platform::windows::Call;

const std::string kBridgeA = "USB\\VID_1234&PID_5678\\0001";
// Has to equal what the replay reports for the device behind PHYSICALDRIVE1, arrival included: the
// same instance with an arrival ending in 7000 instead of 5e6f is refused.
const UsbDeviceIdentity kCheckedA{kBridgeA + " (arrival 01dd6f2b3c4d5e6f)", 0, 2};
const std::string kVolumeE = "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-100000000000}\\";

// The bridge's chip-ID reply through the backend, as the target test reads it.
void prove_bridge(Backend &b)
{
    // The command goes through the same backend that later formats, and the handle is closed again
    // before that. The formatter therefore depends on what the backend remembers of the reply, not
    // on an open handle; without this step format refuses the disk.
    NativeHandle h = kInvalidHandle;
    ASSERT_EQ(b.deviceIo().open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    const std::uint8_t cdb[16] = {0xE2, 0, 0, 0, 0xA2, 0, 0, 0, 0xC8, 0, 0x50, 0xB3, 4, 0, 0, 0};
    std::uint8_t id[4] = {};
    PassThroughRequest r;
    r.cdb = cdb;
    r.cdbLength = 16;
    r.data = id;
    r.length = 4;
    PassThroughResult result;
    ASSERT_EQ(b.deviceIo().passThrough(h, r, &result), 0u);
    ASSERT_EQ(id[3], 0xA0);
    b.deviceIo().close(h);
}

// The defaults form the request that succeeds, so replacing one argument changes one thing. The
// label holds a two-byte UTF-8 character: nine bytes but eight characters, within the limit of 11.
FormatRequest request(std::string label = "Z\xc3\xbcrich 2", std::string path = "\\\\.\\PHYSICALDRIVE1",
                      UsbDeviceIdentity usb = kCheckedA, std::string style = "GPT", std::string fs = "exFAT")
{
    // The order differs from this helper's own parameters. The last value is needed: a request
    // built without it is refused as naming no checked bridge.
    return FormatRequest(path, style, fs, label, usb, 0x12345678);
}

TEST(WindowsFormatter, FeedsTheScriptSetsTheLabelAndReadsTheResultBack)
{
    wintest::ReplayedBackend b("format.replay");
    prove_bridge(*b.backend);
    std::string output;
    EXPECT_EQ(b.backend->formatter().format(request(), &output), 0) << output << wintest::misses(*b.replay);
    // The disk number comes from the path, PHYSICALDRIVE1 giving disk 1, and GPT and exFAT appear
    // in lower case. The label is in no line of the script.
    EXPECT_NE(
        output.find(
            "select disk 1\nclean\nconvert gpt\ncreate partition primary\nformat quick fs=exfat\nassign\n"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("100 percent completed"), std::string::npos);
    EXPECT_EQ(b.replay->count("RunProcess"), 1u);
    EXPECT_EQ(b.replay->count("SetVolumeLabelW"), 1u);
    EXPECT_TRUE(b.replay->misses().empty()) << wintest::misses(*b.replay);
}

// One request that must not reach diskpart. The result is -1 where the disk itself is turned down
// or cannot be cleared for formatting, and -2 where the label, style, file system or a read-only
// volume is the obstacle.
struct Refusal {
    const char *what;
    FormatRequest request;
    // Lines with the same question are used up in order, so three arrival lines can give the old
    // value twice and a new one the third time.
    std::vector<std::string> extra; // replay lines answered before the file's own
    std::vector<std::pair<Call, Answer>> overrides;
    bool proveBridge;
    int result;
    const char *reason; // in the output
};

// A backend over format.replay with lines answered before the file's own
// and calls answered otherwise from the start.
struct Station {
    // The order matters: extra lines are added before load so that they are met before the file's,
    // and the overrides come last to replace what was loaded.
    Station(const std::vector<std::string> &extra, const std::vector<std::pair<Call, Answer>> &overrides)
    {
        auto api = std::make_unique<wintest::ReplayWin32Api>();
        for (const std::string &line : extra)
            EXPECT_TRUE(api->add(line)) << line;
        std::string why;
        EXPECT_TRUE(api->load(wintest::replay_dir() + "/format.replay", &why)) << why;
        for (const auto &o : overrides)
            api->answer(o.first, o.second);
        // The pointer is taken before the move, because afterwards the backend owns the API and
        // api is null. It stays usable only while backend lives.
        replay = api.get();
        backend = platform::windows::makeBackend(std::move(api));
    }
    wintest::ReplayWin32Api *replay;
    std::unique_ptr<Backend> backend;
};

Call arrival_call()
{
    return Call("DeviceProperty").arg("instance", kBridgeA).arg("property", "arrival");
}

TEST(WindowsFormatter, RefusesBeforeRunningAnything)
{
    const std::string replug =
        "DeviceProperty instance=" + kBridgeA + " property=arrival -> error=0 value=01dd6f2b3c4d7000";
    const std::string same =
        "DeviceProperty instance=" + kBridgeA + " property=arrival -> error=0 value=01dd6f2b3c4d5e6f";
    // All rows but the unproved one send the chip-ID command first, so the refusal is not just the
    // missing proof. A failed lookup of the Windows folder or the page files must refuse too,
    // since the disk could hold them. In the late-replug row the first two arrival queries still
    // match the checked bridge and the third does not.
    const std::vector<Refusal> cases = {
        {"disk 0", request("x", "\\\\.\\PHYSICALDRIVE0"), {}, {}, true, -1, "disk other than disk 0"},
        {"a CD-ROM", request("x", "\\\\.\\CDROM1"), {}, {}, true, -1, "not the path of a disk"},
        {"no checked bridge",
         request("x", "\\\\.\\PHYSICALDRIVE1", UsbDeviceIdentity()),
         {},
         {},
         true,
         -1,
         "names no checked bridge"},
        {"IC UUID not read",
         FormatRequest("\\\\.\\PHYSICALDRIVE1", "GPT", "exFAT", "x", kCheckedA),
         {},
         {},
         true,
         -1,
         "names no checked bridge"},
        {"another USB device",
         request("x", "\\\\.\\PHYSICALDRIVE1",
                 {"USB\\VID_1234&PID_5678\\0002 (arrival 01dd6f2b3c4d9a10)", 0, 1}),
         {},
         {},
         true,
         -1,
         "not behind the checked bridge"},
        {"the bridge was plugged in again",
         request(),
         {},
         {{arrival_call(), Answer().add("value", "01dd6f2b3c4d7000")}},
         true,
         -1,
         "not behind the checked bridge"},
        {"the device never proved to be a bridge",
         request(),
         {},
         {},
         false,
         -1,
         "has not answered the bridge's"},
        {"the Windows folder lies on it",
         request(),
         {},
         {{Call("GetVolumeNameForVolumeMountPointW").arg("mountPoint", "C:\\"),
           Answer().add("volume", kVolumeE)}},
         true,
         -1,
         "holds the Windows folder"},
        {"the Windows folder cannot be placed",
         request(),
         {},
         {{Call("GetVolumePathNameW").arg("path", "C:\\Windows"),
           [] {
               Answer a;
               a.error = 5;
               return a;
           }()}},
         true,
         -1,
         "disk of the Windows folder cannot be found"},
        {"a page file lies on it",
         request(),
         {},
         {{Call("ExistingPageFiles"),
           Answer().add("file", "\\??\\C:\\pagefile.sys").add("file", "\\??\\E:\\pagefile.sys")}},
         true,
         -1,
         "holds a page file"},
        {"the page-file list cannot be read",
         request(),
         {},
         {{Call("ExistingPageFiles"),
           [] {
               Answer a;
               a.error = 5;
               return a;
           }()}},
         true,
         -1,
         "page files cannot be placed"},
        {"plugged in again between the check and the run",
         request(),
         {same, same, replug},
         {},
         true,
         -1,
         "just before running diskpart"},
        {"a label with a line break", request("a\nselect disk 0"), {}, {}, true, -2, "control character"},
        {"a label with a quote", request("a\" b"), {}, {}, true, -2, "a label may not hold"},
        {"a label too long for exFAT", request("twelve chars"), {}, {}, true, -2, "longer than 11"},
        {"a style with a command",
         request("x", "\\\\.\\PHYSICALDRIVE1", kCheckedA, "gpt\nclean"),
         {},
         {},
         true,
         -2,
         "unknown partition style"},
        {"a file system with a command",
         request("x", "\\\\.\\PHYSICALDRIVE1", kCheckedA, "GPT", "ntfs label=x"),
         {},
         {},
         true,
         -2,
         "unknown file system"},
        {"a read-only volume",
         request(),
         {},
         {{Call("GetVolumeInformationW").arg("root", "E:\\"),
           Answer().add("label", "RO").add("fs", "FAT32").add("flags", std::uint64_t(0x80002))}},
         true,
         -2,
         "read-only volume E:"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh backend; otherwise the remembered bridge proof, the lines already
        // used up and the call counts would carry over into the next row.
        Station st(c.extra, c.overrides);
        Backend *backend = st.backend.get();
        wintest::ReplayWin32Api *replay = st.replay;
        if (c.proveBridge)
            prove_bridge(*backend);
        std::string output;
        EXPECT_EQ(backend->formatter().format(c.request, &output), c.result) << output;
        // Many rows share one result code, so the reason text is what shows that the intended
        // check refused.
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_EQ(replay->count("RunProcess"), 0u);
        EXPECT_EQ(replay->count("SetVolumeLabelW"), 0u);
    }
}

// Here the checks before the run pass and diskpart is called; format must still return -2 when the
// run or the state read afterwards does not match the request.
TEST(WindowsFormatter, FailsWhenDiskpartOrTheReadBackDoesNotShowTheFormat)
{
    // The replacement answer applies only if the formatter asks exactly this, including each line
    // of the script and the limit of 300000 ms, which is five minutes.
    const Call diskpart = Call("RunProcess")
                              .arg("program", "diskpart")
                              .arg("input", "select disk 1\nclean\nconvert gpt\ncreate partition primary\n"
                                            "format quick fs=exfat\nassign\n")
                              .arg("timeoutMs", std::uint64_t(300000));
    const Call after = Call("GetVolumeInformationW").arg("root", "E:\\");
    struct Failure {
        const char *what;
        Call call;
        Answer answer;
        const char *reason;
    };
    // The first row reports exit code 0, so completion is judged by the output and not by the exit
    // code alone. In the last three rows only the read-back differs; the partition table is asked
    // for with a buffer of 48 + 144 * 128 = 18480 bytes.
    const std::vector<Failure> cases = {
        {"diskpart stops early", diskpart,
         Answer()
             .add("started", "1")
             .add("timedOut", "0")
             .add("exitCode", "0")
             .add("output", "Virtual Disk Service error:\r\nThe media is write protected.\r\n"),
         "did not report completion"},
        {"diskpart does not start", diskpart,
         Answer().add("started", "0").add("timedOut", "0").add("exitCode", "-1"), "did not start"},
        {"another file system", after,
         Answer().add("label", "Z\xc3\xbcrich 2").add("fs", "NTFS").add("flags", "2"),
         "the file system is NTFS"},
        {"another label", after, Answer().add("label", "OLD").add("fs", "exFAT").add("flags", "2"),
         "the label is \"OLD\""},
        {"an MBR table",
         Call("DeviceIoControl")
             .arg("handle", "700")
             .arg("code", "00070050")
             .arg("in", "")
             .arg("outSize", std::uint64_t(48 + 144 * 128)),
         Answer().add("out", std::string(16, '0')), "partition table is not gpt"},
    };
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> extra;
        std::vector<std::pair<Call, Answer>> overrides;
        // The volume is read on both sides of the run with the same question, and an override
        // would change both answers. Two lines used in order keep them apart: first OLD on FAT32,
        // then the case's answer, turned into the text form that add() takes.
        if (c.call.name == "GetVolumeInformationW") {
            // Before the format the volume reads as before; after it, as the case says.
            extra = {"GetVolumeInformationW root=E:\\ -> error=0 label=OLD fs=FAT32 flags=2",
                     platform::windows::transaction_line(c.call, c.answer)};
        } else {
            overrides = {{c.call, c.answer}};
        }
        Station st(extra, overrides);
        prove_bridge(*st.backend);
        std::string output;
        EXPECT_EQ(st.backend->formatter().format(request(), &output), -2) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        // The count is 1 even where diskpart did not start, as the call itself was made; the
        // refusals in the test before expect 0.
        EXPECT_EQ(st.replay->count("RunProcess"), 1u);
    }
}

} // namespace
