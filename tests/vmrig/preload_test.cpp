// The preload step on the guest's real USB storage stack: a tree of nested
// files and a large file lands on the bridge's disk, the step unmounts the
// volume, and the files are read back from the device after the enclosure
// was unplugged and plugged in again; an enclosure that leaves in the middle
// of the copy fails the step without a hang, and the rerun after it is back
// passes.
#include "app/engine/qfwupdatethread.h"
#include "platform/linux/mounttable.h"
#include "platform/linux/sysfs.h"
#include "platform/platform.h"
#include "tests/bridge/capturedlog.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace
{

struct SourceFile {
    std::string relative;
    std::size_t size;
};

// The folder the step copies: nested folders (one empty), small files and
// a file larger than 64 MiB whose bytes differ from block to block.
const std::vector<std::string> kFolders = {"nested", "nested/deeper", "nested/deeper/empty"};
const std::vector<SourceFile> kFiles = {
    {"top.txt", 1000},
    {"nested/a.bin", 70000},
    {"nested/deeper/b.bin", 3},
    {"big.bin", (std::size_t{64} << 20) + 12345},
};

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

std::string make_source(const std::string &root)
{
    for (const std::string &f : kFolders)
        EXPECT_EQ(::system(("mkdir -p " + root + "/" + f).c_str()), 0);
    unsigned seed = 1;
    for (const SourceFile &f : kFiles)
        std::ofstream(root + "/" + f.relative, std::ios::binary) << pattern(f.size, seed++);
    return root;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
              : std::string("(missing)");
}

// Mounts of the disk or its partitions, by source node.
std::vector<std::string> mounts_of(const std::string &disk)
{
    std::vector<lnx::MountEntry> mounts;
    EXPECT_TRUE(lnx::read_mount_table("/proc/self/mountinfo", &mounts));
    std::vector<std::string> out;
    for (const lnx::MountEntry &m : mounts)
        if (m.source.rfind("/dev/" + disk, 0) == 0)
            out.push_back(m.target);
    return out;
}

int preload(Dlist::DEVICE_INF &dev, const std::string &source)
{
    QFwUpdateData data;
    data.options.preloadFolder = QString::fromStdString(source);
    QFwUpdateThread worker;
    worker.setRunData(data);
    worker.setCurrentDevice(&dev);
    worker.setWorkDir(QStringLiteral("/tmp"));
    return worker.Write_preload_files();
}

// The bridge with this IC UUID after a fresh search; the test fails when it
// is not there.
Dlist::DEVICE_INF *bridge(Dlist::list &list, std::uint32_t uuid)
{
    list.devices.clear();
    vmrig::search(&list);
    Dlist::DEVICE_INF *dev = vmrig::find_bridge(list, uuid);
    EXPECT_NE(dev, nullptr) << std::hex << uuid;
    return dev;
}

// Every file as the device holds it, from a read-only mount of its own.
void expect_on_device(const std::string &disk, const std::string &source)
{
    const std::string part = "/dev/" + disk + "1";
    ::mkdir("/mnt/check", 0755);
    ASSERT_EQ(::mount(part.c_str(), "/mnt/check", "exfat", MS_RDONLY, nullptr), 0) << part;
    for (const std::string &f : kFolders) {
        struct stat st;
        EXPECT_TRUE(::stat(("/mnt/check/" + f).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << f;
    }
    for (const SourceFile &f : kFiles)
        EXPECT_TRUE(slurp("/mnt/check/" + f.relative) == slurp(source + "/" + f.relative)) << f.relative;
    ASSERT_EQ(::umount("/mnt/check"), 0);
}

// Unplugs a USB device as far as the guest can tell (its authorisation is
// withdrawn, so the kernel removes its disk) and plugs it in again.
void replug(const std::string &disk, std::size_t disks)
{
    const std::string usb = vmrig::usb_device_of_disk(disk);
    ASSERT_FALSE(usb.empty());
    std::ofstream(usb + "/authorized") << "0";
    ASSERT_TRUE(vmrig::wait_for_usb_disks(disks - 1, 30)) << "the disk did not leave";
    std::ofstream(usb + "/authorized") << "1";
    ASSERT_TRUE(vmrig::wait_for_usb_disks(disks, 60)) << "the disk did not come back";
}

// The USB disks of the scenario (the bridges and a stick).
std::size_t disks()
{
    return std::stoul(vmrig::setting("VMRIG_DISKS"));
}

TEST(Preload, NestedTreeAndLargeFileAreOnTheDeviceAfterAReplug)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(disks(), 30));
    const std::uint32_t uuid = vmrig::hex_setting("VMRIG_UUID");
    Dlist::list list;
    Dlist::DEVICE_INF *dev = bridge(list, uuid);
    ASSERT_TRUE(dev);
    const std::string path = dev->userData(Dlist::RoleDevicePath);
    std::string output;
    ASSERT_EQ(platform::backend().formatter().format(vmrig::checked_request(*dev, "GPT", "exFAT", "PRELOAD"), &output), 0)
        << output;
    const std::string source = make_source("/tmp/preload-tree");

    CapturedLog log;
    ASSERT_EQ(preload(*dev, source), 0) << log.all();
    const std::string disk = vmrig::disk_of_path(path);
    EXPECT_EQ(mounts_of(disk), std::vector<std::string>{}) << "a pass leaves the volume unmounted";

    replug(disk, disks());
    dev = bridge(list, uuid);
    ASSERT_TRUE(dev);
    expect_on_device(vmrig::disk_of_path(dev->userData(Dlist::RoleDevicePath)), source);
}

TEST(Preload, AnUnplugDuringTheCopyFailsAndTheRerunPasses)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(disks(), 30));
    const std::uint32_t uuid = vmrig::hex_setting("VMRIG_UNPLUG_UUID");
    Dlist::list list;
    Dlist::DEVICE_INF *dev = bridge(list, uuid);
    ASSERT_TRUE(dev);
    const std::string path = dev->userData(Dlist::RoleDevicePath);
    std::string output;
    ASSERT_EQ(platform::backend().formatter().format(vmrig::checked_request(*dev, "GPT", "exFAT", "UNPLUG"), &output), 0)
        << output;
    const std::string disk = vmrig::disk_of_path(path);
    // The enclosure leaves at its N-th disk write: that must fall into the
    // copy, not into the format.
    const std::vector<std::string> stat = vmrig::words(lnx::read_attr("/sys/block/" + disk, "stat"));
    ASSERT_GE(stat.size(), 5u);
    const unsigned long writesSoFar = std::stoul(stat[4]);
    const unsigned long unplugAt = std::stoul(vmrig::setting("VMRIG_UNPLUG_AT_WRITE"));
    std::printf("disk writes after the format: %lu, the enclosure leaves at write %lu\n", writesSoFar, unplugAt);
    ASSERT_LT(writesSoFar + 10, unplugAt) << "the unplug would not fall into the copy";
    const std::string source = make_source("/tmp/preload-unplug");

    {
        CapturedLog log;
        EXPECT_EQ(preload(*dev, source), -1);
        EXPECT_TRUE(log.contains("Write preload files failed.")) << log.all();
        std::printf("%s\n", log.all().c_str());
    }
    // The enclosure comes back by itself; nothing of the old disk stays mounted.
    ASSERT_TRUE(vmrig::wait_until(
        [&] {
            if (vmrig::usb_disks().size() != disks())
                return false;
            list.devices.clear();
            vmrig::search(&list);
            return vmrig::find_bridge(list, uuid) != nullptr;
        },
        60))
        << "the enclosure did not come back";
    EXPECT_EQ(mounts_of(disk), std::vector<std::string>{});

    dev = bridge(list, uuid);
    ASSERT_TRUE(dev);
    CapturedLog log;
    ASSERT_EQ(preload(*dev, source), 0) << log.all();
    const std::string again = vmrig::disk_of_path(dev->userData(Dlist::RoleDevicePath));
    EXPECT_EQ(mounts_of(again), std::vector<std::string>{});
    expect_on_device(again, source);
}

} // namespace
