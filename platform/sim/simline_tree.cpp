/*
 * Answers the walk through the simulated USB tree and lists the storage objects hanging from it. A
 * caller goes from a controller path to its root hub's name, from a hub name to its ports, and
 * from a port's device node to the nodes of its storage objects, which storageInterfaces pairs
 * with their interface paths. Slot state is read under m_mutex; m_hubs is also read outside it, so
 * the walk relies on the hubs staying unchanged.
 */
#include "platform/sim/simline_p.h"

#include "common/log.h"
#include "platform/devicepaths.h"
#include "platform/errors.h"

namespace sim
{

using namespace simline_detail;

std::vector<std::string> SimLine::hostControllers()
{
    settle();
    std::vector<std::string> out;
    int index = 0;
    for (const Hub &h : m_hubs) {
        if (h.desc.root)
            out.push_back(
                lower(std::string("\\\\?\\PCI#SIM_USB_HOST#") + std::to_string(index++) + "#" + kHostClass));
    }
    return out;
}

// Rebuilds the paths of hostControllers with the same counting, so both loops must stay in step.
// The index counts root hubs alone: root, child, root gives 0 and 1. The match is exact, so the
// controller must be passed in the lower case that hostControllers returns.
bool SimLine::rootHub(const std::string &controller, std::string *hubName)
{
    int index = 0;
    for (const Hub &h : m_hubs) {
        if (!h.desc.root)
            continue;
        if (lower(std::string("\\\\?\\PCI#SIM_USB_HOST#") + std::to_string(index++) + "#" + kHostClass) ==
            controller) {
            *hubName = h.hubName;
            return true;
        }
    }
    return false;
}

bool SimLine::hubPorts(const std::string &hubName, std::vector<platform::UsbPort> *ports)
{
    settle();
    const Hub *hub = nullptr;
    for (const Hub &h : m_hubs) {
        if (h.hubName == hubName)
            hub = &h;
    }
    if (!hub)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    ports->clear();
    // Ports count from 1, and an empty one is listed too, with its connection at the default.
    for (std::uint32_t i = 1; i <= hub->desc.ports; ++i) {
        platform::UsbPort p;
        p.index = i;
        for (const Hub &h : m_hubs) {
            if (!h.desc.root && h.desc.parent == hub->desc.name && h.desc.parentPort == i) {
                p.connection = platform::kDeviceConnected;
                p.isHub = true;
                p.hubName = h.hubName;
                p.deviceNode = h.node;
                p.description = "Generic USB Hub";
            }
        }
        for (const auto &s : m_slots) {
            if (s->desc.hub == hub->desc.name && s->desc.port == i && s->present) {
                p.connection = platform::kDeviceConnected;
                p.deviceNode = s->node;
                p.description = s->description;
            }
        }
        ports->push_back(p);
    }
    return true;
}

std::vector<std::string> SimLine::descendants(const std::string &deviceNode)
{
    settle();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto &s : m_slots) {
        if (s->present && s->node == deviceNode) {
            for (const Object &o : s->objects)
                out.push_back(o.node);
        }
    }
    return out;
}

std::vector<platform::StorageInterface> SimLine::storageInterfaces()
{
    settle();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<platform::StorageInterface> out;
    // The station's own disk comes first and is listed even when the line is empty.
    out.push_back({kSystemDiskNode, platform::kStorageDisk, system_disk_path()});
    for (const auto &s : m_slots) {
        for (const Object &o : s->objects)
            out.push_back({o.node, o.type, o.interfacePath});
    }
    return out;
}

// Must not be called with m_mutex held, since storageInterfaces locks it.
std::vector<std::string> SimLine::interfacePaths(std::uint32_t kind)
{
    std::vector<std::string> out;
    for (const auto &i : storageInterfaces()) {
        if (i.kind == kind)
            out.push_back(i.interfacePath);
    }
    return out;
}

} // namespace sim
