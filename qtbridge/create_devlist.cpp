/*
 * Collects storage candidates in one serial pass over the USB tree, then tests them in parallel.
 * EnumDevice fills a local vector through the recursive hubStep, and its threads claim indexes in
 * that vector from a shared atomic counter. The verdicts are read only after the helper threads
 * are joined, and only then is the caller's list written, so neither step needs a lock.
 */
#include "qtbridge/create_devlist.h"

#include "common/log.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{

// Target tests of different devices run side by side: each one waits mostly
// for its own device's answers.
constexpr std::size_t kSearchThreads = 16;

} // namespace

CREATE_DEVLIST::CREATE_DEVLIST(QObject *parent) : QObject(parent) {}

CREATE_DEVLIST::~CREATE_DEVLIST()
{
    MP_LOG(LogLevel::Trace, "CREATE_DEVLIST::~CREATE_DEVLIST", "%s", "");
}

int CREATE_DEVLIST::EnumDevice(Dlist::list *pDiskList)
{
    platform::UsbTree &tree = platform::backend().usbTree();
    std::vector<Dlist::DEVICE_INF> candidates;
    int number = 0;
    for (const std::string &controller : tree.hostControllers()) {
        // Counted before the root hub is asked for, so a controller whose root hub can't be read
        // still uses up its number and the ports of later controllers keep theirs.
        ++number;
        std::string rootHub;
        if (tree.rootHub(controller, &rootHub))
            hubStep(rootHub, std::to_string(number), &candidates);
    }

    // Every candidate gets the same target test as one found alone; the
    // accepted ones join the list in the tree's order.
    std::vector<char> accepted(candidates.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto test = [&] {
        // The atomic increment gives an index to exactly one thread, so no two threads touch the
        // same record or the same element of accepted. The elements are char because vector<bool>
        // packs flags into shared bytes, where such parallel writes would race.
        for (std::size_t i = next++; i < candidates.size(); i = next++) {
            if (isTarget_common(candidates[i])) {
                findInterfacePath(candidates[i]);
                accepted[i] = 1;
            }
        }
    };
    // The calling thread tests too, so one helper fewer is started: 5 candidates give 4 helpers,
    // 40 give 15. With no candidates nothing is subtracted, which keeps the unsigned result from
    // wrapping below zero.
    const std::size_t helpers = std::min(kSearchThreads, candidates.size()) - (candidates.empty() ? 0 : 1);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i)
        threads.emplace_back(test);
    test();
    for (std::thread &t : threads)
        t.join();

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!accepted[i])
            continue;
        Dlist::DEVICE_INF &dev = candidates[i];
        // The label has no length limit here: a long name is kept whole.
        const std::string name = dev.userData(Dlist::RoleDeviceName);
        // The size is read before the push, so the first device added to an empty list is "#0".
        const std::string label = " #" + std::to_string(pDiskList->devices.size());
        dev.setUserData(Dlist::RoleDeviceName, name + label);
        pDiskList->devices.push_back(dev);
    }
    emit Send_Enum_finished();
    return 0;
}

void CREATE_DEVLIST::hubStep(const std::string &hubName, const std::string &portPath,
                             std::vector<Dlist::DEVICE_INF> *candidates)
{
    platform::UsbTree &tree = platform::backend().usbTree();
    std::vector<platform::UsbPort> ports;
    if (!tree.hubPorts(hubName, &ports))
        return;
    for (const platform::UsbPort &port : ports) {
        if (port.connection == platform::kNoDeviceConnected)
            continue;
        // The first step below a controller adds "-", deeper ones add ".": port 3 of root hub "1"
        // is "1-3", and port 2 of a hub plugged in there is "1-3.2".
        const std::string here =
            portPath + (portPath.find('-') == std::string::npos ? "-" : ".") + std::to_string(port.index);
        if (port.isHub) {
            hubStep(port.hubName, here, candidates);
            continue;
        }
        if (port.deviceNode.empty())
            continue;
        const std::string path = storagePathOfNode(port.deviceNode);
        if (path.empty())
            continue;
        Dlist::DEVICE_INF dev;
        dev.setUserData(Dlist::RoleDevicePath, path);
        dev.setUserData(Dlist::RoleUsbPort, here);
        candidates->push_back(dev);
    }
}
