/*
 * Tests how a simulated disk image gets a partition table, a file system and files, and how its
 * volume then follows the disk through restarts. The Linux tests format through the backend, then
 * check the image with blkid and sfdisk as outside witnesses and check the mounted volume through
 * the volume and notification interfaces. Requests carry the USB identity read from the device at
 * that moment, and a restart makes both that identity and the disk number out of date. The tests
 * at the end call the request check, the blkid parser and the process runner without a line. A
 * Windows build has one test instead, which expects a refusal.
 */
#include "platform/sim/imageformatter.h"
#include "platform/sim/processrunner.h"
#include "tests/platform/simfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#ifdef _WIN32

namespace
{

// The format is made by Linux's tools: the Windows build refuses it, after
// the checks of the request, and says why.
TEST(SimFormat, WindowsRefusesTheFormatAndSaysWhy)
{
    QTemporaryDir dir;
    const std::string image = dir.filePath(QStringLiteral("disk.img")).toStdString();
    // One byte creates the file, and the resize then extends it to 64 MiB, so that the size cannot
    // be what gets the request refused.
    std::ofstream(image, std::ios::binary).put('\0');
    std::filesystem::resize_file(image, 64u << 20);
    // The expected text shows which check answered: an unknown style and a missing image are
    // reported as such, and just the request that passes those checks reaches the platform's own
    // refusal.
    const struct {
        const char *name;
        std::string path;
        sim::ImageFormat format;
        const char *said;
    } cases[] = {
        {"fine request", image, {"GPT", "exFAT", "DATA"}, "the Windows build does not format"},
        {"bad request", image, {"APM", "exFAT", ""}, "unknown partition style"},
        {"no image", image + ".missing", {"GPT", "exFAT", ""}, "no disk image"},
    };
    for (const auto &c : cases) {
        sim::ImageVolume volume;
        // Set beforehand so that the test sees a refused format clear it.
        volume.present = true;
        std::string output;
        EXPECT_EQ(sim::format_image(c.path, c.format, &volume, &output), -2) << c.name;
        EXPECT_NE(output.find(c.said), std::string::npos) << c.name << ": " << output;
        EXPECT_FALSE(volume.present) << c.name;
    }
    EXPECT_EQ(std::filesystem::file_size(image), 64u << 20); // untouched
}

} // namespace

#else

namespace
{

using namespace platform;
using simtest::SimLineTest;

// What blkid itself says about a place in the image (not through the code under test).
std::string blkid_value(const std::string &image, const char *tag, std::uint64_t offset = 0)
{
    std::vector<std::string> args = {"-p", "-o", "value", "-s", tag};
    // Without an offset blkid probes the start of the image, where the partition table is; with
    // one it probes the file system that begins there.
    if (offset)
        args.insert(args.end(), {"-O", std::to_string(offset)});
    args.push_back(image);
    std::string out = sim::ProcessRunner::run("blkid", args).output;
    // blkid ends its answer with a newline, which would spoil the comparison with a plain value.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A request for the disk at `path` that carries the identity of the device
// behind it now, as the engine's gate takes it; no identity when the path
// does not open.
FormatRequest checked(Backend &b, const std::string &path, const std::string &style, const std::string &fs,
                      const std::string &label)
{
    FormatRequest r{path, style, fs, label};
    NativeHandle h = kInvalidHandle;
    if (b.deviceIo().open(path, &h) == 0) {
        EXPECT_EQ(b.deviceIo().queryUsbIdentity(h, &r.usb), 0u);
        b.deviceIo().close(h);
        // Set together with the identity, so a path that does not open yields a request with
        // neither.
        r.icUuid = 0x12345678;
    }
    return r;
}

TEST_F(SimLineTest, FormatWritesStyleFileSystemAndLabelThatBlkidReadsBack)
{
    // The last three columns are the same facts in other words: blkid calls an MBR table "dos" and
    // writes file system names in lower case. The NTFS label has a non-ASCII letter to test that
    // it survives the whole way.
    const struct {
        const char *style;
        const char *fileSystem;
        const char *label;
        const char *pttype;
        const char *type;
        int partitionStyle;
    } cases[] = {
        {"GPT", "exFAT", "MP_EXFAT", "gpt", "exfat", kStyleGpt},
        {"MBR", "NTFS", "Prüfung NTFS", "dos", "ntfs", kStyleMbr},
    };
    auto b = build("controller r ports 1\nenclosure a at r:1 disk=64M\n");
    ASSERT_TRUE(b);
    std::vector<DeviceChange> changes;
    b->notifications().setSink([&](const DeviceChange &c) { changes.push_back(c); });
    std::uint32_t err = 0;
    // Only volume events are asked for at first, so the counts in the loop are not mixed with disk
    // events.
    b->notifications().start(kNotifyVolume, &err);
    const std::string image = folder() + "/a/disk.img";
    std::string drive;
    EXPECT_FALSE(b->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE1", &drive)); // a blank disk has no volume

    for (const auto &c : cases) {
        SCOPED_TRACE(c.style);
        // Cleared every round, so after the loop the list holds just what the second format
        // caused.
        changes.clear();
        std::string output;
        ASSERT_EQ(b->formatter().format(checked(*b, "\\\\.\\PHYSICALDRIVE1", c.style, c.fileSystem, c.label),
                                        &output),
                  0)
            << output;
        EXPECT_EQ(blkid_value(image, "PTTYPE"), c.pttype);
        const std::string sfdisk = sim::ProcessRunner::run("sfdisk", {"--dump", image}).output;
        // The partition starts at sector 2048, which is byte 2048 * 512 = 1048576; the two probes
        // below look for the file system there.
        EXPECT_NE(sfdisk.find("start=        2048"), std::string::npos) << sfdisk;
        EXPECT_EQ(blkid_value(image, "TYPE", 2048 * 512), c.type);
        EXPECT_EQ(blkid_value(image, "LABEL", 2048 * 512), c.label);

        ASSERT_TRUE(b->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE1", &drive));
        // In the second round this also proves that old.txt, written at the end of the first, is
        // gone.
        EXPECT_TRUE(QDir(QString::fromStdString(drive)).isEmpty());
        VolumeInfo info;
        ASSERT_TRUE(b->volumes().volumeInfo(drive + "/", &info));
        EXPECT_TRUE(info.haveInfo);
        EXPECT_EQ(info.label, c.label);
        EXPECT_EQ(info.fileSystem, c.fileSystem);
        EXPECT_EQ(info.partitionStyle, c.partitionStyle);
        EXPECT_FALSE(info.readOnly);

        // A file on the volume, which the next format must remove.
        std::ofstream(drive + "/old.txt") << "x";

        // Waits for the latest event to be an arrival, not for the first event, because the second
        // round starts with the removal of the old volume.
        ASSERT_TRUE(simtest::spin_until([&] { return !changes.empty() && changes.back().arrival; }));
        EXPECT_EQ(changes.back().kind, kNotifyVolume);
        StorageNumber n;
        // A volume's interface path resolves to its disk as well as its partition: disk 1,
        // partition 1.
        ASSERT_EQ(b->deviceIo().queryStorageNumber(changes.back().interfacePath, &n), 0u);
        EXPECT_EQ(n.deviceType, kStorageDisk);
        EXPECT_EQ(n.deviceNumber, 1u);
        EXPECT_EQ(n.partitionNumber, 1u);
    }
    // The second format took the first volume away before the new one came.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[0].arrival);
    // The path does not change with the format, so a listener learns of the new volume from the
    // pair of events and not from a new path.
    EXPECT_EQ(changes[0].interfacePath, changes[1].interfacePath);

    // A restart takes the volume away before its disk and brings it back
    // after the disk, on the disk's new number.
    changes.clear();
    // Adds disk events to the volume events already running; the order checked below contains both
    // kinds, so the second start must not replace the first.
    b->notifications().start(kNotifyDisk, &err);
    NativeHandle h;
    ASSERT_EQ(b->deviceIo().open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    // The scripted device looks for the restart code in byte 1, right after 0xE3. It then reports
    // itself off the bus and comes back after its delay of 5 ms.
    const std::uint8_t restart[16] = {0xE3, 0x30};
    PassThroughResult r;
    // The command that takes the device away still completes with success; the loss shows up in
    // the events.
    ASSERT_EQ(b->deviceIo().passThrough(h, {restart, 16, nullptr, 0, kDataOut}, &r), 0u);
    b->deviceIo().close(h);
    ASSERT_TRUE(simtest::spin_until([&] { return changes.size() >= 4; }));
    const struct {
        bool arrival;
        std::uint32_t kind;
    } order[] = {{false, kNotifyVolume}, {false, kNotifyDisk}, {true, kNotifyDisk}, {true, kNotifyVolume}};
    ASSERT_EQ(changes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(changes[i].arrival, order[i].arrival) << i;
        EXPECT_EQ(changes[i].kind, order[i].kind) << i;
    }
    StorageNumber n;
    ASSERT_EQ(b->deviceIo().queryStorageNumber(changes[3].interfacePath, &n), 0u);
    EXPECT_EQ(n.deviceNumber, 2u);
    std::string again;
    EXPECT_FALSE(b->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE1", &again));
    ASSERT_TRUE(b->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE2", &again));
    // The disk number went from 1 to 2, but the volume is mounted at the same folder as before.
    EXPECT_EQ(again, drive);

    // The image stays sparse: a 64 MiB disk holds a few MiB of data.
    struct stat st {
    };
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    // st_blocks counts units of 512 bytes, so this compares the space really used with 16 MiB
    // while st_size stays at the full 64 MiB.
    EXPECT_LT(st.st_blocks * 512, 16 << 20);
}

TEST_F(SimLineTest, AVolumeSurvivesARestartOfTheProgram)
{
    const std::string text = "controller r ports 1\nenclosure a at r:1 disk=32M\n";
    {
        // The block ends the first backend, so the second has to find the volume from what was
        // left in the folder.
        auto b = build(text);
        ASSERT_TRUE(b);
        std::string out;
        ASSERT_EQ(b->formatter().format(checked(*b, "\\\\.\\PHYSICALDRIVE1", "gpt", "exfat", "KEEP"), &out),
                  0)
            << out;
    }
    auto b = build(text);
    ASSERT_TRUE(b);
    std::string drive;
    ASSERT_TRUE(b->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE1", &drive));
    VolumeInfo info;
    ASSERT_TRUE(b->volumes().volumeInfo(drive, &info));
    EXPECT_EQ(info.label, "KEEP");
    // The request said "gpt" and "exfat" in lower case; the volume is still reported under the
    // usual spelling of its file system.
    EXPECT_EQ(info.fileSystem, "exFAT");
    EXPECT_EQ(info.partitionStyle, kStyleGpt);
}

// The preload step's volume writes below the volume's folder only (a link
// planted on the volume leads nowhere), stays the disk's until the device
// leaves, and is unmounted by its release until the device comes back.
TEST_F(SimLineTest, PreloadVolumeWritesBelowItsFolderUntilReleasedOrGone)
{
    auto b = build("controller r ports 1\nenclosure a at r:1 disk=32M\n");
    ASSERT_TRUE(b);
    const std::string disk = "\\\\.\\PHYSICALDRIVE1";
    // Used just for the identity of the device; nothing is formatted by this call.
    const UsbDeviceIdentity usb = checked(*b, disk, "gpt", "exfat", "P").usb;
    PreloadOpen none = b->preloader().open(disk, usb);
    EXPECT_FALSE(none.volume);
    // A disk without a volume is told apart from the other refusals by this flag.
    EXPECT_TRUE(none.noVolume) << none.reason;
    std::string out;
    ASSERT_EQ(b->formatter().format(checked(*b, disk, "gpt", "exfat", "P"), &out), 0) << out;

    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const std::string source = elsewhere.filePath("source.bin").toStdString();
    std::ofstream(source) << "preloaded bytes";
    // A mounted volume is not enough: an empty identity and the identity of some other device are
    // both turned down.
    EXPECT_FALSE(b->preloader().open(disk, {}).volume) << "no checked identity";
    EXPECT_FALSE(b->preloader().open(disk, {"elsewhere", 9, 9}).volume) << "another device";
    PreloadOpen opened = b->preloader().open(disk, usb);
    ASSERT_TRUE(opened.volume) << opened.reason;
    // The volume belongs to `opened`, which therefore has to stay in scope as long as `v` is used.
    PreloadVolume &v = *opened.volume;
    // These calls return an empty string for success and otherwise the reason, hence the
    // comparisons with "" below.
    EXPECT_EQ(v.check(), "");
    ASSERT_EQ(v.makeFolder("a/b"), "");
    ASSERT_EQ(v.writeFile("a/b/f.bin", source), "");
    std::string back;
    // The contents arrive through the callback in pieces of any size, so they are appended and
    // compared as a whole.
    ASSERT_EQ(v.readBack("a/b/f.bin", [&](const char *d, std::size_t n) { back.append(d, n); }), "");
    EXPECT_EQ(back, "preloaded bytes");

    // Links and climbing out are refused; nothing lands outside the volume.
    ASSERT_EQ(::symlink(elsewhere.path().toLocal8Bit().constData(), (v.root() + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(source.c_str(), (v.root() + "/source-link").c_str()), 0);
    EXPECT_NE(v.makeFolder("link/x"), "");
    EXPECT_NE(v.writeFile("link/f.bin", source), "");
    EXPECT_NE(v.writeFile("../f.bin", source), "");
    // The target is a proper place on the volume here; it is the source being a link that is
    // refused, and g.bin must not be left behind.
    EXPECT_NE(v.writeFile("a/g.bin", v.root() + "/source-link"), "");
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{QStringLiteral("source.bin")});
    EXPECT_FALSE(QFile::exists(QString::fromStdString(v.root() + "/a/g.bin")));

    EXPECT_EQ(v.syncVolume(), "");
    EXPECT_EQ(v.release(), "");
    std::string drive;
    EXPECT_FALSE(b->volumes().driveOfDisk(disk, &drive)) << "still mounted after the release";
    // The disk is still attached with the same identity, yet after the release it counts as having
    // no volume.
    EXPECT_TRUE(b->preloader().open(disk, usb).noVolume);

    // A restart mounts it again, as a new disk; a volume opened before the
    // device left is no longer the disk's.
    const auto restart = [&](const std::string &path) {
        NativeHandle h;
        ASSERT_EQ(b->deviceIo().open(path, &h), 0u);
        const std::uint8_t cdb[16] = {0xE3, 0x30};
        PassThroughResult r;
        ASSERT_EQ(b->deviceIo().passThrough(h, {cdb, 16, nullptr, 0, kDataOut}, &r), 0u);
        b->deviceIo().close(h);
    };
    const std::string second = "\\\\.\\PHYSICALDRIVE2";
    restart(disk);
    ASSERT_TRUE(simtest::spin_until([&] { return b->volumes().driveOfDisk(second, &drive); }));
    // The identity is read again because the one taken before the restart no longer matches the
    // device.
    PreloadOpen held = b->preloader().open(second, checked(*b, second, "gpt", "exfat", "P").usb);
    ASSERT_TRUE(held.volume) << held.reason;
    EXPECT_EQ(held.volume->check(), "");
    restart(second);
    ASSERT_TRUE(simtest::spin_until([&] { return b->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE3", &drive); }));
    // The object is still alive, but its disk has moved on to number 3, so both the check and a
    // write must refuse.
    EXPECT_NE(held.volume->check(), "");
    EXPECT_NE(held.volume->writeFile("late.bin", source), "") << "no file after the device left";
}

TEST_F(SimLineTest, FormatRefusesBeforeTouchingTheImage)
{
    auto b = build("controller r ports 2\nenclosure a at r:1 disk=16M\nenclosure ro at r:2 readonly=yes\n");
    ASSERT_TRUE(b);
    const std::string image = folder() + "/a/disk.img";
    {
        int fd = ::open(image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // A marker on the otherwise blank disk; it is read back after the refused requests to show
        // that the image was not written at that place.
        ASSERT_EQ(::pwrite(fd, "KEEPME", 6, 4096), 6);
        ::close(fd);
    }
    // The results fall into two groups: -2 when the request itself or a read-only disk rules the
    // format out, -1 when the path does not lead to a disk of the line, such as number 0, the
    // unused number 7 or a CD-ROM.
    const struct {
        FormatRequest request;
        int result;
    } cases[] = {
        {{"\\\\.\\PHYSICALDRIVE1", "GPT", "exFAT", "TWELVE_CHARS"}, -2},
        {{"\\\\.\\PHYSICALDRIVE1", "MBR", "NTFS", std::string(129, 'n')}, -2},
        {{"\\\\.\\PHYSICALDRIVE1", "GPT", "exFAT", "two\nlines"}, -2},
        {{"\\\\.\\PHYSICALDRIVE1", "APM", "exFAT", ""}, -2},
        {{"\\\\.\\PHYSICALDRIVE1", "GPT", "FAT32", ""}, -2},
        {{"\\\\.\\PHYSICALDRIVE0", "GPT", "exFAT", ""}, -1},
        {{"\\\\.\\PHYSICALDRIVE7", "GPT", "exFAT", ""}, -1},
        {{"\\\\.\\CDROM1", "GPT", "exFAT", ""}, -1},
        {{"\\\\.\\PHYSICALDRIVE2", "GPT", "exFAT", ""}, -2}, // the read-only one
    };
    for (const auto &c : cases) {
        std::string output;
        // Rebuilt with the identity of the attached device, so that a row is refused for its own
        // reason and not for a missing identity.
        const FormatRequest request =
            checked(*b, c.request.devicePath, c.request.style, c.request.fileSystem, c.request.label);
        EXPECT_EQ(b->formatter().format(request, &output), c.result)
            << c.request.devicePath << c.request.label;
        // Output that names neither tool shows that the refusal came before partitioning or making
        // a file system.
        EXPECT_EQ(output.find("mkfs"), std::string::npos) << output;
        EXPECT_EQ(output.find("sfdisk"), std::string::npos) << output;
        EXPECT_FALSE(output.empty());
    }
    char buf[6] = {};
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, buf, 6, 4096), 6);
    ::close(fd);
    EXPECT_EQ(std::string(buf, 6), "KEEPME");
    VolumeInfo info;
    std::string drive;
    EXPECT_FALSE(b->volumes().driveOfDisk("\\\\.\\PHYSICALDRIVE2", &drive));
}

// The formatter formats an enclosure's disk only while the device the
// request names is behind it: not a stick, not a request without the
// checked identity, not the identity of the device before its restart.
TEST_F(SimLineTest, FormatRefusesDisksThatAreNotTheCheckedBridges)
{
    auto b = build("controller r ports 2\nenclosure a at r:1 disk=16M\nstick s at r:2 disk=16M\n");
    ASSERT_TRUE(b);
    const std::string a1 = "\\\\.\\PHYSICALDRIVE1", stick = "\\\\.\\PHYSICALDRIVE2";
    // Taken before the restart and kept, to serve below as the outdated identity.
    const FormatRequest before = checked(*b, a1, "GPT", "exFAT", "A");
    ASSERT_FALSE(before.usb.empty());

    NativeHandle h;
    ASSERT_EQ(b->deviceIo().open(a1, &h), 0u);
    const std::uint8_t restart[16] = {0xE3, 0x30};
    PassThroughResult r;
    ASSERT_EQ(b->deviceIo().passThrough(h, {restart, 16, nullptr, 0, kDataOut}, &r), 0u);
    b->deviceIo().close(h);
    const std::string a3 = "\\\\.\\PHYSICALDRIVE3";
    // Polls until the disk opens under its new number. Number 2 belongs to the stick, so the
    // enclosure returns as 3. Each successful open is closed again at once, and `x` is not read
    // unless the open succeeded.
    ASSERT_TRUE(simtest::spin_until([&] {
        NativeHandle x;
        return b->deviceIo().open(a3, &x) == 0 && b->deviceIo().close(x) == 0;
    }));
    FormatRequest stale = before;
    // The path is right and the identity is old, so nothing but the identity can cause the
    // refusal. The last row of the table keeps the old path as well.
    stale.devicePath = a3;
    FormatRequest unchecked{a3, "GPT", "exFAT", "A"};
    const struct {
        const char *what;
        FormatRequest request;
        const char *reason;
    } cases[] = {
        {"the stick", checked(*b, stick, "GPT", "exFAT", "S"), "not the disk of a bridge"},
        {"no identity", unchecked, "names no checked bridge"},
        {"the identity before the restart", stale, "not the checked bridge"},
        {"the old path", before, "not a disk of the line"},
    };
    for (const auto &c : cases) {
        std::string output;
        EXPECT_EQ(b->formatter().format(c.request, &output), -1) << c.what;
        EXPECT_NE(output.find(c.reason), std::string::npos) << c.what << ": " << output;
    }
    std::string output;
    // The counterpart to the refusals: the same disk is formatted once the request carries its
    // present identity.
    EXPECT_EQ(b->formatter().format(checked(*b, a3, "GPT", "exFAT", "A"), &output), 0) << output;
}

TEST(ImageFormatCheck, LabelLimitsAndSizes)
{
    // An MBR entry holds 32-bit sector numbers, so with 512-byte sectors it reaches 2^32 * 512
    // bytes = 2 TiB. `huge` is one sector more, which MBR must refuse and GPT accept.
    const std::uint64_t small = 64ull << 20, huge = (2ull << 40) + 512;
    // Label limits count UTF-16 units, not bytes: 11 for exFAT and 128 for NTFS. Eleven two-byte
    // letters pass, while one emoji (2 units) with ten digits makes 12 and fails. Broken UTF-8 and
    // control characters are refused at any length, and an empty label is allowed.
    const struct {
        const char *fs;
        const char *style;
        std::string label;
        std::uint64_t size;
        bool ok;
    } cases[] = {
        {"exFAT", "GPT", std::string(11, 'x'), small, true},
        {"exFAT", "GPT", std::string(12, 'x'), small, false},
        {"exfat", "gpt", "ÄÄÄÄÄÄÄÄÄÄÄ", small, true}, // 11 characters, 22 bytes
        {"exFAT", "GPT", "ÄÄÄÄÄÄÄÄÄÄÄÄ", small, false},
        {"exFAT", "GPT",
         "\xF0\x9F\x92\xBE"
         "0123456789",
         small, false}, // a surrogate pair counts 2
        {"NTFS", "MBR", std::string(128, 'n'), small, true},
        {"NTFS", "MBR", std::string(129, 'n'), small, false},
        {"NTFS", "MBR", "bad\xC3", small, false}, // cut UTF-8
        {"NTFS", "MBR", "tab\there", small, false},
        {"NTFS", "MBR", "", small, true},
        {"NTFS", "MBR", "x", 2ull << 40, true},
        {"NTFS", "MBR", "x", huge, false},
        {"NTFS", "GPT", "x", huge, true},
        {"exFAT", "GPT", "x", 1 << 20, false},
    };
    for (const auto &c : cases) {
        // An empty answer means the format is allowed; otherwise it is the reason.
        const std::string why = sim::check_image_format({c.style, c.fs, c.label}, c.size);
        EXPECT_EQ(why.empty(), c.ok) << c.fs << " " << c.style << " '" << c.label << "' " << c.size << ": "
                                     << why;
    }
}

TEST(VolumeProbe, PartitionStyleReadsOnlyTheWholeDisk)
{
    // A file system found on the whole disk outweighs a reported table and makes the disk raw, as
    // does finding nothing. A table of some other type gives unknown, not raw.
    const struct {
        const char *output;
        int style;
    } cases[] = {
        {"ID_PART_TABLE_TYPE=gpt\n", kStyleGpt},
        {"ID_PART_TABLE_TYPE=dos\n", kStyleMbr},
        // blkid 2.38 reports a dos table for a bare exFAT file system.
        {"ID_FS_TYPE=exfat\nID_PART_TABLE_TYPE=dos\n", kStyleRaw},
        {"ID_FS_TYPE=ntfs\n", kStyleRaw},
        {"", kStyleRaw},
        {"ID_PART_TABLE_TYPE=atari\n", kStyleUnknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim::partition_style_of_disk(sim::parse_blkid_udev(c.output)), c.style) << c.output;

    // The encoded label wins over the plain one, whose space was replaced by an underscore.
    // Decoding goes through once: \x20 becomes a space and \x5c a backslash, the x after it stays
    // a letter, and the final \x2 is kept as it is because it lacks a second hex digit.
    const auto v =
        sim::parse_blkid_udev("ID_FS_LABEL=A_b\nID_FS_LABEL_ENC=A\\x20b\\x5cx\\x2\nID_FS_TYPE=exfat\n");
    EXPECT_EQ(v.at("ID_FS_LABEL"), "A b\\x\\x2");
}

TEST(VolumeProbe, ABareExfatImageIsRaw)
{
    QTemporaryDir dir;
    const std::string image = dir.path().toStdString() + "/bare.img";
    // The temporary stream creates the empty file before truncate extends it to 16 MiB; the comma
    // gives truncate the path.
    ASSERT_EQ(::truncate((std::ofstream(image), image.c_str()), 16 << 20), 0);
    // Makes the file system on the whole image, with no partition table, so the probe should find
    // it at offset 0.
    ASSERT_EQ(sim::ProcessRunner::run("mkfs.exfat", {"-L", "BARE", image}).exitCode, 0);
    sim::ImageVolume v;
    std::string log;
    ASSERT_TRUE(sim::probe_image(image, &v, &log)) << log;
    EXPECT_TRUE(v.present);
    EXPECT_EQ(v.partitionStyle, kStyleRaw);
    EXPECT_EQ(v.offset, 0u);
    EXPECT_EQ(v.label, "BARE");
}

TEST(ProcessRunner, ArgumentsReachTheProgramVerbatimAndOnlySystemProgramsRun)
{
    // A shell would split or expand these arguments; they must arrive unchanged. printf repeats
    // its format for each remaining argument, which gives the three bracketed parts.
    auto r = sim::ProcessRunner::run("printf", {"[%s]", "a b", ";echo no", "$(x)"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "[a b][;echo no][$(x)]");
    // The third argument is fed to the program's standard input, which cat copies to its output.
    r = sim::ProcessRunner::run("cat", {}, "input text");
    EXPECT_EQ(r.output, "input text");
    // A name given with a path is refused even where the program exists. `started` being false
    // means nothing ran, unlike `false` below, which runs and exits with 1.
    EXPECT_FALSE(sim::ProcessRunner::run("/bin/echo", {"x"}).started);
    EXPECT_FALSE(sim::ProcessRunner::run("no-such-program-here", {}).started);
    EXPECT_EQ(sim::ProcessRunner::run("false", {}).exitCode, 1);
}

} // namespace

#endif
