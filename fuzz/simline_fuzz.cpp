// Any bytes as the description of a simulated line and the options of its
// devices (files a trainer writes). A description that reads writes back in
// its plain form to the same description; one that is refused says which
// line and leaves what the caller held untouched; every device's options
// either build an enclosure configuration or are refused with a reason.
#include "platform/sim/enclosureoptions.h"
#include "platform/sim/linedescription.h"
#include "fuzz/fuzzhelp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

using fuzz::check;

// Renders the line in vector order (profile, hubs, devices), so that same() can compare the reread
// result index by index. A device d on port 2 of hub h with option a=1 becomes "enclosure d at h:2
// a=1".
std::string written(const sim::LineDescription &d)
{
    std::string out = "profile " + d.profile + "\n";
    for (const sim::LineHub &h : d.hubs) {
        // A root's line carries no parent or port, yet same() compares those fields for roots too,
        // so both parses must give a root equal values there.
        if (h.root)
            out += "controller " + h.name + " ports " + std::to_string(h.ports) + "\n";
        else
            out += "hub " + h.name + " at " + h.parent + ":" + std::to_string(h.parentPort) + " ports " +
                   std::to_string(h.ports) + "\n";
    }
    for (const sim::LineDevice &dev : d.devices) {
        out += std::string(dev.kind == sim::LineDevice::kStick ? "stick " : "enclosure ") + dev.name +
               " at " + dev.hub + ":" + std::to_string(dev.port);
        for (const auto &kv : dev.options)
            out += " " + kv.first + "=" + kv.second;
        out += "\n";
    }
    return out;
}

// Order counts: equal hubs in another sequence compare as different. Sizes are checked first
// because the loops index b with a's bounds.
bool same(const sim::LineDescription &a, const sim::LineDescription &b)
{
    if (a.profile != b.profile || a.hubs.size() != b.hubs.size() || a.devices.size() != b.devices.size())
        return false;
    for (std::size_t i = 0; i < a.hubs.size(); ++i) {
        const sim::LineHub &x = a.hubs[i], &y = b.hubs[i];
        if (x.name != y.name || x.ports != y.ports || x.root != y.root || x.parent != y.parent ||
            x.parentPort != y.parentPort)
            return false;
    }
    for (std::size_t i = 0; i < a.devices.size(); ++i) {
        const sim::LineDevice &x = a.devices[i], &y = b.devices[i];
        if (x.kind != y.kind || x.name != y.name || x.hub != y.hub || x.port != y.port ||
            x.options != y.options)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    sim::LineDescription line;
    // A marker that a refusing parse must leave alone; with the still empty vectors it exposes a
    // parse that stores part of its result and then fails.
    line.profile = "untouched";
    std::string error;
    if (!sim::parse_line_description(text, &line, &error)) {
        check(line.profile == "untouched" && line.hubs.empty() && line.devices.empty(),
              "a refused description changed what the caller held");
        check(!error.empty(), "a refusal without a reason");
        return 0;
    }
    check(!line.hubs.empty(), "a line without a controller");

    sim::LineDescription again;
    std::string why;
    // Reads into a fresh object, so that nothing left from the first parse can hide a field the
    // written text lost.
    check(sim::parse_line_description(written(line), &again, &why), "the written form is refused");
    check(same(line, again), "the written form reads back to another line");

    for (const sim::LineDevice &dev : line.devices) {
        sim::DeviceContext context;
        context.folder = "/nonexistent/" + dev.name;
        context.diskImage = context.folder + "/disk.img";
        context.diskSize = 1u << 20;
        emu::EnclosureConfig config;
        std::string reason;
        // Only a refusal is judged, by its reason; an accepted configuration is dropped without
        // building an enclosure from it.
        if (!sim::enclosure_config(dev, context, &config, &reason))
            check(!reason.empty(), "options refused without a reason");
    }
    std::uint64_t bytes = 0;
    // The whole input is also tried as a size. A refused text passes, but an accepted one has to
    // give more than zero.
    if (sim::parse_size(text, &bytes))
        check(bytes > 0, "a size of zero");
    return 0;
}
