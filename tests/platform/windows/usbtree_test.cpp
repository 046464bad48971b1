// The USB tree on a replayed station: a controller, its root hub and an
// external hub with two bridges, an empty port, a port answered only by the
// older request, a port that does not answer and a device that matches no
// present device; the storage interfaces in the system's order.
#include "replayfixture.h"

#include <gtest/gtest.h>

namespace
{

using namespace platform;

const std::string kBridgeA = "USB\\VID_1234&PID_5678\\0001";
const std::string kBridgeB = "USB\\VID_1234&PID_5678\\0002";
const std::string kDiskA = "USBSTOR\\DISK&VEN_M2&PROD_BRIDGE&REV_1.00\\0001&0";
const std::string kCdromA = "USBSTOR\\CDROM&VEN_M2&PROD_BRIDGE&REV_1.00\\0001&1";
const std::string kDiskB = "USBSTOR\\DISK&VEN_M2&PROD_BRIDGE&REV_1.00\\0002&0";
const std::string kExtHub = "USB#VID_05E3&PID_0610#5&1a2b3c&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

struct PortView {
    std::uint32_t index, connection;
    bool isHub;
    std::string hubName, deviceNode, description;
    bool operator==(const PortView &o) const
    {
        return index == o.index && connection == o.connection && isHub == o.isHub && hubName == o.hubName &&
               deviceNode == o.deviceNode && description == o.description;
    }
};

std::ostream &operator<<(std::ostream &os, const PortView &p)
{
    return os << "{" << p.index << " " << p.connection << " hub " << p.isHub << " " << p.hubName << " "
              << p.deviceNode << " '" << p.description << "'}";
}

std::vector<PortView> view(const std::vector<UsbPort> &ports)
{
    std::vector<PortView> out;
    for (const UsbPort &p : ports)
        out.push_back({p.index, p.connection, p.isHub, p.hubName, p.deviceNode, p.description});
    return out;
}

TEST(WindowsUsbTree, WalksControllersHubsAndPorts)
{
    wintest::ReplayedBackend b("tree.replay");
    UsbTree &tree = b.backend->usbTree();
    const std::vector<std::string> controllers = tree.hostControllers();
    ASSERT_EQ(controllers.size(), 1u);
    std::string root;
    ASSERT_TRUE(tree.rootHub(controllers[0], &root));
    EXPECT_EQ(root, "USB#ROOT_HUB30#4&2f1d9b2&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");

    std::vector<UsbPort> ports;
    ASSERT_TRUE(tree.hubPorts(root, &ports));
    // Port 4 answers neither request and is left out.
    EXPECT_EQ(view(ports), (std::vector<PortView>{
                               {1, kNoDeviceConnected, false, "", "", ""},
                               {2, kDeviceConnected, false, "", kBridgeA, "USB Mass Storage Device"},
                               {3, kDeviceConnected, true, kExtHub, "USB\\VID_05E3&PID_0610\\5&1A2B3C&0&3",
                                "Generic USB Hub"},
                           }));
    ASSERT_TRUE(tree.hubPorts(kExtHub, &ports));
    EXPECT_EQ(view(ports),
              (std::vector<PortView>{
                  {1, kDeviceConnected, false, "", kBridgeB, "USB Mass Storage Device"},
                  {2, kNoDeviceConnected, false, "", "", ""},
                  {3, kDeviceConnected, false, "", "", ""}, // no present device has its driver key
              }));
    EXPECT_FALSE(tree.hubPorts("USB#NO_SUCH_HUB", &ports)); // the hub does not open
    EXPECT_TRUE(ports.empty());
    EXPECT_FALSE(tree.rootHub("\\\\?\\pci#gone", &root));
    EXPECT_EQ(b.replay->misses().size(), 2u) << wintest::misses(*b.replay); // the two opens that failed
}

TEST(WindowsUsbTree, FindsTheStorageBelowADevice)
{
    wintest::ReplayedBackend b("tree.replay");
    UsbTree &tree = b.backend->usbTree();
    EXPECT_EQ(tree.descendants(kBridgeA), (std::vector<std::string>{kDiskA, kCdromA}));
    EXPECT_EQ(tree.descendants(kBridgeB), (std::vector<std::string>{kDiskB}));

    const std::vector<StorageInterface> all = tree.storageInterfaces();
    std::vector<std::string> order;
    for (const StorageInterface &i : all)
        order.push_back(std::to_string(i.kind) + " " + i.deviceNode);
    EXPECT_EQ(order, (std::vector<std::string>{"7 SCSI\\DISK&VEN_&PROD_SYSTEM\\4&1&0&000000", "7 " + kDiskA,
                                               "2 " + kCdromA, "7 " + kDiskB}));
    // Each interface path leads to its storage number.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> numbers = {{7, 0}, {7, 1}, {2, 1}, {7, 2}};
    for (std::size_t i = 0; i < all.size(); ++i) {
        StorageNumber n;
        ASSERT_EQ(b.backend->deviceIo().queryStorageNumber(all[i].interfacePath, &n), 0u)
            << all[i].interfacePath;
        EXPECT_EQ(n.deviceType, numbers[i].first);
        EXPECT_EQ(n.deviceNumber, numbers[i].second);
    }
    EXPECT_EQ(tree.interfacePaths(kStorageCdrom).size(), 1u);
    EXPECT_EQ(tree.interfacePaths(kStorageDisk).size(), 3u);
    EXPECT_TRUE(tree.interfacePaths(kStorageNone).empty());
    EXPECT_TRUE(b.replay->misses().empty()) << wintest::misses(*b.replay);
}

} // namespace
