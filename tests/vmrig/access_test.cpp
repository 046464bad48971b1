// The station's access rule under the guest's real udevd: the rule that
// mptool-cli made from the line's configuration file (installed by the
// scenario in /etc/udev/rules.d) gives a user of the group "mptool" the
// nodes of the bridge and of nothing else.
#include "platform/linux/sysfs.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{

constexpr gid_t kGroup = 990;
constexpr uid_t kOperator = 1000;

// The whole sd disk whose USB device shows this "vvvv:pppp"; empty when none.
std::string usb_disk_with_id(const std::string &id)
{
    for (const std::string &disk : vmrig::usb_disks()) {
        const std::string usb = vmrig::usb_device_of_disk(disk);
        if (lnx::read_attr(usb, "idVendor") + ":" + lnx::read_attr(usb, "idProduct") == id)
            return disk;
    }
    return {};
}

// The sd disk below no USB device: the guest's own SATA disk.
std::string own_disk()
{
    for (const auto &name : lnx::list_dir("/sys/block"))
        if (name.rfind("sd", 0) == 0 && vmrig::usb_device_of_disk(name).empty())
            return name;
    return {};
}

// The generic node of a whole disk ("/dev/sg1"); empty when none.
std::string sg_of(const std::string &disk)
{
    const lnx::SystemRoots roots;
    lnx::BlockNode node;
    if (!lnx::find_block_node(roots, disk, &node))
        return {};
    return lnx::sg_node_of(roots, node);
}

// Which nodes a process of the operator opens for reading and writing, one
// bit per node; with `inGroup` it has the group as a supplementary one.
unsigned opened_as_operator(const std::vector<std::string> &nodes, bool inGroup)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t groups[] = {kGroup};
        if (::setgroups(inGroup ? 1 : 0, groups) != 0 || ::setgid(kOperator) != 0 || ::setuid(kOperator) != 0)
            ::_exit(255);
        unsigned bits = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const int fd = ::open(nodes[i].c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                bits |= 1u << i;
                ::close(fd);
            }
        }
        ::_exit(int(bits));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? unsigned(WEXITSTATUS(status)) : 255u;
}

std::string output_of(const std::string &command)
{
    std::string out;
    if (std::FILE *p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

} // namespace

TEST(Access, TheGeneratedRuleGivesTheGroupTheBridgeAndNothingElse)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 30));
    ASSERT_TRUE(vmrig::wait_until([] { return !own_disk().empty(); }, 30)) << "the guest has no SATA disk";
    const std::string bridge = usb_disk_with_id(vmrig::setting("VMRIG_BRIDGE_USBID"));
    const std::string stick = usb_disk_with_id(vmrig::setting("VMRIG_STICK_USBID"));
    const std::string own = own_disk();
    ASSERT_FALSE(bridge.empty());
    ASSERT_FALSE(stick.empty());

    // The rule is the one mptool-cli made: it names the file's identity.
    std::ifstream rule("/etc/udev/rules.d/70-mptool.rules");
    ASSERT_TRUE(rule) << "the scenario installs no rule";
    const std::string ruleText((std::istreambuf_iterator<char>(rule)), std::istreambuf_iterator<char>());
    EXPECT_NE(ruleText.find("ENV{ID_VENDOR_ID}==\"1234\", ENV{ID_MODEL_ID}==\"4550\", GROUP=\"mptool\""),
              std::string::npos);

    // The group, then a udevd that resolves group names (the rig starts one
    // that does not), and every disk and generic node announced again.
    std::ofstream("/etc/group", std::ios::app) << "mptool:x:" << kGroup << ":\n";
    ASSERT_EQ(std::system("udevadm control --exit"), 0);
    ASSERT_EQ(std::system("/lib/systemd/systemd-udevd --daemon --resolve-names=early >/dev/null 2>&1"), 0);
    // A partition on the bridge's disk, as the format step makes one.
    ASSERT_EQ(std::system(("echo ',,L' | sfdisk -q /dev/" + bridge + " >/dev/null").c_str()), 0);
    ASSERT_EQ(
        std::system("udevadm trigger --action=add --subsystem-match=block --subsystem-match=scsi_generic "
                    "&& udevadm settle --timeout=30"),
        0);
    ASSERT_TRUE(vmrig::wait_until([&] { return ::access(("/dev/" + bridge + "1").c_str(), F_OK) == 0; }, 10));

    // The partition before its disk: closing the disk after opening it for
    // writing makes udevd re-read the partition table (its watch option),
    // which takes the partition's node away for a moment.
    const std::vector<std::string> granted = {sg_of(bridge), "/dev/" + bridge + "1", "/dev/" + bridge};
    const std::vector<std::string> refused = {sg_of(stick), "/dev/" + stick, sg_of(own), "/dev/" + own};
    std::vector<std::string> nodes = granted;
    nodes.insert(nodes.end(), refused.begin(), refused.end());
    for (const std::string &node : nodes) {
        ASSERT_FALSE(node.empty());
        struct stat st;
        ASSERT_EQ(::stat(node.c_str(), &st), 0) << node;
        const bool grant = std::find(granted.begin(), granted.end(), node) != granted.end();
        EXPECT_EQ(st.st_gid == kGroup, grant) << node << " belongs to group " << st.st_gid;
        if (grant) {
            EXPECT_EQ(st.st_mode & 0777, 0660u) << node;
        }
    }

    // In the group: the bridge's three nodes, nothing else. Outside it: none.
    EXPECT_EQ(opened_as_operator(nodes, true), 0x7u);
    EXPECT_EQ(opened_as_operator(nodes, false), 0u);

    // The check the rule's README gives: udev reads the rule for the node.
    const std::string test = output_of(
        "udevadm test " + lnx::canonical("/sys/class/scsi_generic/" + sg_of(bridge).substr(5)) + " 2>&1");
    EXPECT_NE(test.find("70-mptool.rules"), std::string::npos) << test;
    std::printf("udevadm test of the bridge's generic node, the lines of the rule:\n");
    std::istringstream lines(test);
    for (std::string line; std::getline(lines, line);)
        if (line.find("70-mptool") != std::string::npos || line.find("GROUP") != std::string::npos)
            std::printf("  %s\n", line.c_str());
}
