// Formatting: the request check, the judgement of what was read back, and
// the real tools on image files and loop devices.
#include "platform/linux/blkidprobe.h"
#include "platform/linux/diskformatter.h"
#include "platform/processrunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using platform::FormatRequest;

TEST(FormatPlan, RequestsAreCheckedBeforeAnythingIsWritten)
{
    const std::uint64_t gib = 1ull << 30;
    // Eleven characters in 22 bytes: this label passes only if the limit counts characters and not
    // bytes.
    const std::string umlauts11 =
        "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6";
    // The device field stays empty because these verdicts rest on style, file system, label and
    // size alone. The MBR limit is inclusive: exactly kMbrLimitBytes passes, one 512-byte sector
    // more does not. The emoji labels are split into two literals because a hex escape takes every
    // hex digit that follows, and would swallow the A, B, C of the label.
    const struct {
        FormatRequest request;
        std::uint64_t bytes;
        const char *refusal; // empty: accepted
    } cases[] = {
        {{"", "GPT", "exFAT", "MP_EXFAT"}, gib, ""},
        {{"", "mbr", "ntfs", ""}, gib, ""},
        {{"", "GPT", "exFAT", "ABCDEFGHIJK"}, gib, ""},
        {{"", "GPT", "exFAT", "ABCDEFGHIJKL"}, gib, "has 12 characters; exFAT holds 11"},
        {{"", "GPT", "exFAT", umlauts11}, gib, ""},
        {{"", "GPT", "exFAT", umlauts11 + "\xC3\xA4"}, gib, "has 12 characters"},
        {{"", "GPT", "exFAT",
          "\xF0\x9F\x98\x80"
          "ABCDEFGHI"},
         gib,
         ""}, // a surrogate pair counts twice: 11
        {{"", "GPT", "exFAT",
          "\xF0\x9F\x98\x80"
          "ABCDEFGHIJ"},
         gib,
         "has 12 characters"},
        {{"", "GPT", "NTFS", std::string(128, 'N')}, gib, ""},
        {{"", "GPT", "NTFS", std::string(129, 'N')}, gib, "NTFS holds 128"},
        {{"", "GPT", "exFAT", "BAD\xFF"}, gib, "not valid text"},
        {{"", "GPT", "exFAT", "TAB\tX"}, gib, "not valid text"},
        {{"", "GPT", "exFAT", "\xC0\x80"}, gib, "not valid text"}, // overlong NUL
        {{"", "MBR", "exFAT", "X"}, lnx::kMbrLimitBytes, ""},
        {{"", "MBR", "exFAT", "X"}, lnx::kMbrLimitBytes + 512, "more than 2 TiB"},
        {{"", "GPT", "exFAT", "X"}, 3 * lnx::kMbrLimitBytes, ""},
        {{"", "APM", "exFAT", "X"}, gib, "unknown partition style"},
        {{"", "GPT", "FAT32", "X"}, gib, "unknown file system"},
        {{"", "GPT", "exFAT", "X"}, 1u << 20, "too small"},
    };
    for (const auto &c : cases) {
        lnx::FormatPlan plan;
        const std::string why = lnx::check_format_request(c.request, c.bytes, &plan);
        // Accepted cases need their own branch: searching for an empty refusal would succeed in
        // any message, so a wrong refusal would go unnoticed.
        if (*c.refusal == '\0') {
            EXPECT_EQ(why, "") << c.request.label;
            EXPECT_EQ(plan.label, c.request.label);
        } else {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.request.label << ": " << why;
        }
    }
    lnx::FormatPlan plan;
    // Style and file system are matched without regard to case and stored in the tools' spelling,
    // so "Mbr" becomes sfdisk's "dos".
    ASSERT_EQ(lnx::check_format_request({"", "Mbr", "NTFS", "L"}, gib, &plan), "");
    EXPECT_EQ(plan.table, "dos");
    EXPECT_EQ(plan.fileSystem, "ntfs");
    EXPECT_EQ(lnx::first_partition_node("/dev/sdb"), "/dev/sdb1");
    // A name ending in a digit needs the "p": without it partition 1 of loop12 would read as
    // loop121, a different device.
    EXPECT_EQ(lnx::first_partition_node("/dev/loop12"), "/dev/loop12p1");
}

TEST(FormatPlan, ReadBackMustShowExactlyThePlan)
{
    const lnx::FormatPlan gpt{"gpt", "exfat", "MP EXFAT"};
    const std::map<std::string, std::string> disk{{"ID_PART_TABLE_TYPE", "gpt"}};
    // libblkid 2.38 also reports a "dos" table on every exFAT partition.
    const std::map<std::string, std::string> part{
        {"ID_FS_TYPE", "exfat"}, {"ID_FS_LABEL", "MP EXFAT"}, {"ID_PART_TABLE_TYPE", "dos"}};
    // Mimics the JSON that sfdisk prints. The partition text is pasted in as it is, so an empty
    // string gives an empty array and two joined objects give two partitions.
    auto json = [](const std::string &label, const std::string &parts) {
        return "{\"partitiontable\": {\"label\": \"" + label +
               "\", \"unit\": \"sectors\", \"sectorsize\": 512, \"partitions\": [" + parts + "]}}";
    };
    const std::string one = "{\"node\": \"/dev/sdb1\", \"start\": 2048, \"size\": 2093056, \"type\": "
                            "\"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\"}";
    // The accepted baseline. Each row below changes just one of the three inputs, the disk's
    // properties, the table or the partition's properties, so a refusal there can be put down to
    // that change.
    EXPECT_EQ(lnx::verify_readback(gpt, disk, json("gpt", one), part), "");

    // 1e300 is a valid JSON number that no integer type holds, so the start has to be
    // range-checked before it is converted. The label row differs from the plan only by an
    // underscore for a space, which must not count as equal. Text that is not JSON must come back
    // as an error message too.
    const struct {
        const char *what;
        std::map<std::string, std::string> disk, part;
        std::string table;
    } bad[] = {
        {"table style", {{"ID_PART_TABLE_TYPE", "dos"}}, part, json("gpt", one)},
        {"sfdisk style", disk, part, json("dos", one)},
        {"two partitions", disk, part, json("gpt", one + "," + one)},
        {"no partition", disk, part, json("gpt", "")},
        {"start", disk, part,
         json("gpt", "{\"start\": 34, \"type\": \"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\"}")},
        {"negative start", disk, part,
         json("gpt", "{\"start\": -1, \"type\": \"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\"}")},
        {"start beyond any integer", disk, part,
         json("gpt", "{\"start\": 1e300, \"type\": \"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\"}")},
        {"type", disk, part,
         json("gpt", "{\"start\": 2048, \"type\": \"0FC63DAF-8483-4772-8E79-3D69D8477DE4\"}")},
        {"bare partition", disk, {{"ID_PART_ENTRY_SCHEME", "gpt"}}, json("gpt", one)},
        {"label", disk, {{"ID_FS_TYPE", "exfat"}, {"ID_FS_LABEL", "MP_EXFAT"}}, json("gpt", one)},
        {"garbage", disk, part, "sfdisk: cannot open"},
    };
    for (const auto &c : bad)
        EXPECT_NE(lnx::verify_readback(gpt, c.disk, c.table, c.part), "") << c.what;

    // With an empty label in the plan, a partition that reports no label at all is a match. MBR
    // types are short numbers, not GUIDs.
    const lnx::FormatPlan mbr{"dos", "ntfs", ""};
    EXPECT_EQ(lnx::verify_readback(mbr, {{"ID_PART_TABLE_TYPE", "dos"}},
                                   json("dos", "{\"start\": 2048, \"size\": 9, \"type\": \"7\"}"),
                                   {{"ID_FS_TYPE", "ntfs"}}),
              "");

    // The plain label has unsafe characters replaced, so the encoded one wins and is stored under
    // the plain key. Each \x takes exactly two hex digits: in \x20B the B stays a letter, and the
    // result is "A B/C".
    const auto parsed =
        lnx::parse_blkid_udev("ID_FS_LABEL=A_B\nID_FS_LABEL_ENC=A\\x20B\\x2fC\nID_FS_TYPE=exfat\n");
    EXPECT_EQ(parsed.at("ID_FS_LABEL"), "A B/C");
    EXPECT_EQ(parsed.at("ID_FS_TYPE"), "exfat");
}

namespace
{

// Gives each test its own temporary directory and, on request, a loop device over an image in it.
// m_loop is filled only once a device is attached, which is how TearDown knows whether there is
// one to detach.
class ImageDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/linux-format-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        // Detached before the directory goes, as the device is backed by a file in it. Being in
        // TearDown, this also runs after a failed assertion or a skip.
        if (!m_loop.empty())
            platform::ProcessRunner::run("losetup", {"-d", m_loop});
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string image(std::uint64_t bytes)
    {
        const std::string path = m_dir + "/disk.img";
        // truncate does not create files, so the temporary stream in the comma expression does
        // that first. The file is then extended without writing data: it reads as zeros and takes
        // up hardly any disk space. A second call in the same test would empty and reuse the same
        // image.
        EXPECT_EQ(::truncate((std::ofstream(path), path).c_str(), off_t(bytes)), 0);
        return path;
    }
    // A loop device over the image, or empty (the test then skips).
    std::string attach(const std::string &path, std::string *why)
    {
        const auto r = platform::ProcessRunner::run("losetup", {"-f", "--show", path});
        if (r.exitCode != 0) {
            *why = "no loop device available here: " + r.output;
            return {};
        }
        // losetup prints the device name followed by a newline, which must not end up in the path.
        // If there is none, find returns npos and substr keeps the whole text.
        m_loop = r.output.substr(0, r.output.find('\n'));
        return m_loop;
    }
    std::string m_dir, m_loop;
};

} // namespace

TEST_F(ImageDir, AnExfatFileSystemOnTheWholeDiskReadsAsRawNotMbr)
{
    const std::string img = image(64u << 20);
    ASSERT_EQ(platform::ProcessRunner::run("mkfs.exfat", {"-L", "BARE", img}).exitCode, 0);
    // The image is passed both as the disk and as the partition, since the file system starts at
    // the disk's first sector. blkid may report a "dos" table for such an exFAT, which must not be
    // taken for a real MBR.
    const platform::VolumeInfo v = lnx::probe_volume(img, img);
    EXPECT_TRUE(v.haveInfo);
    EXPECT_EQ(v.fileSystem, "exFAT");
    EXPECT_EQ(v.label, "BARE");
    EXPECT_EQ(v.partitionStyle, platform::kStyleRaw);

    ASSERT_EQ(platform::ProcessRunner::run("sfdisk", {"-q", img}, "label: gpt\ntype=L\n").exitCode, 0);
    EXPECT_EQ(lnx::probe_volume(img, img).partitionStyle, platform::kStyleGpt);
    // A partition node that does not exist gives no information, even though the disk beside it
    // can be read.
    EXPECT_FALSE(lnx::probe_volume(img, m_dir + "/missing").haveInfo);
}

// One parameter set. The style, file system and label go into the request, and the latter two are
// also what the probe must report. The name becomes part of the test's name, where gtest allows no
// spaces, so the label could not serve.
struct Layout {
    const char *style, *fileSystem, *label;
    int partitionStyle;
    const char *name;
};

class FormatLoop : public ImageDir, public ::testing::WithParamInterface<Layout>
{
};

TEST_P(FormatLoop, FormatsALoopDeviceAndTheBackendReadsTheVolumeBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const Layout &l = GetParam();
    std::string why;
    const std::string loop = attach(image(96u << 20), &why);
    if (loop.empty())
        GTEST_SKIP() << why;

    lnx::FormatPlan plan;
    // The size must be that of the image attached above, since the check sees only the number it
    // is given.
    ASSERT_EQ(lnx::check_format_request({loop, l.style, l.fileSystem, l.label}, 96u << 20, &plan), "");
    lnx::FormatSettings settings;
    settings.makeReachable = false;
    int rechecks = 0;
    std::string output;
    const int rc = lnx::format_disk_node(
        loop, plan, settings,
        [&](int fd) {
            // The descriptor under the lock is the loop device itself.
            struct stat held, named;
            EXPECT_EQ(::fstat(fd, &held), 0);
            EXPECT_EQ(::stat(loop.c_str(), &named), 0);
            // st_rdev identifies the device that a node stands for, so equal values tie the open
            // descriptor to the device named by the path.
            EXPECT_EQ(held.st_rdev, named.st_rdev);
            // The comma counts the call and then grants permission. The count shows afterwards
            // that the check ran exactly once.
            return ++rechecks, lnx::GateDecision{true, ""};
        },
        &output);
    ASSERT_EQ(rc, 0) << output;
    EXPECT_EQ(rechecks, 1);

    const platform::VolumeInfo v = lnx::probe_volume(loop, lnx::first_partition_node(loop));
    EXPECT_TRUE(v.haveInfo) << output;
    // The probe reports the spelling used in the request, "exFAT" or "NTFS", while the plan holds
    // the lower-case form.
    EXPECT_EQ(v.fileSystem, l.fileSystem);
    EXPECT_EQ(v.label, l.label);
    EXPECT_EQ(v.partitionStyle, l.partitionStyle);
}

// Pairs both partition styles with both file systems. The labels vary as well: one with a space,
// one with a non-ASCII letter, one with an underscore and an empty one.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FormatLoop,
    ::testing::Values(Layout{"GPT", "exFAT", "MP EXFAT", platform::kStyleGpt, "GptExfat"},
                      Layout{"MBR", "exFAT", "\xC3\x84RGER", platform::kStyleMbr, "MbrExfat"},
                      Layout{"GPT", "NTFS", "MP_NTFS", platform::kStyleGpt, "GptNtfs"},
                      Layout{"MBR", "NTFS", "", platform::kStyleMbr, "MbrNtfs"}),
    [](const ::testing::TestParamInfo<Layout> &p) { return std::string(p.param.name); });

TEST_F(ImageDir, ARefusalUnderTheLockLeavesTheDiskUntouched)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const std::string img = image(64u << 20);
    ASSERT_EQ(platform::ProcessRunner::run("mkfs.exfat", {"-L", "KEEP", img}).exitCode, 0);
    std::string why;
    const std::string loop = attach(img, &why);
    if (loop.empty())
        GTEST_SKIP() << why;
    lnx::FormatSettings settings;
    settings.makeReachable = false;
    std::string output;
    // A refusal by the callback gives -1, with its reason passed on in the output. Failures after
    // permission was granted give -2.
    EXPECT_EQ(lnx::format_disk_node(
                  loop, {"gpt", "exfat", "NEW"}, settings,
                  [](int) {
                      return lnx::GateDecision{false, "loop0 was mounted meanwhile"};
                  },
                  &output),
              -1);
    EXPECT_NE(output.find("mounted meanwhile"), std::string::npos);
    // The old file system begins in sector 0, where a new partition table would be written too, so
    // a label that still reads KEEP shows that the start of the disk was left alone.
    EXPECT_EQ(lnx::probe_volume(loop, loop).label, "KEEP");
}

TEST_F(ImageDir, AFailingToolFailsTheFormat)
{
    lnx::FormatSettings settings;
    settings.makeReachable = false;
    // Permission is always granted here, so a failure can only come from the formatting itself.
    const auto allow = [](int) { return lnx::GateDecision{true, ""}; };
    std::string output;
    // A plain file: sfdisk writes the table but no partition node appears.
    settings.settleTimeout = std::chrono::milliseconds(50);
    // Partition nodes exist only for block devices, so the wait for one is bound to run out. The
    // short timeout keeps the test quick.
    EXPECT_EQ(lnx::format_disk_node(image(64u << 20), {"gpt", "exfat", "X"}, settings, allow, &output), -2);
    EXPECT_NE(output.find("did not appear"), std::string::npos) << output;
    EXPECT_EQ(lnx::format_disk_node(m_dir + "/none", {"gpt", "exfat", "X"}, settings, allow, &output), -2);
}

// The check under the lock cannot be left out: without one nothing runs.
TEST_F(ImageDir, WithoutACheckUnderTheLockNothingIsWritten)
{
    const std::string img = image(64u << 20);
    ASSERT_EQ(platform::ProcessRunner::run("mkfs.exfat", {"-L", "KEEP", img}).exitCode, 0);
    lnx::FormatSettings settings;
    settings.makeReachable = false;
    settings.settleTimeout = std::chrono::milliseconds(50);
    std::string output;
    // The empty braces pass no callback at all. That counts as a refusal, -1, and not as
    // permission.
    EXPECT_EQ(lnx::format_disk_node(img, {"gpt", "exfat", "NEW"}, settings, {}, &output), -1);
    EXPECT_NE(output.find("no check under the lock"), std::string::npos) << output;
    // Relies on tool runs being logged with a leading "> ", so its absence stands for no tool
    // having been started.
    EXPECT_EQ(output.find("> "), std::string::npos) << "no tool may run: " << output;
    EXPECT_EQ(lnx::probe_volume(img, img).label, "KEEP");
}
