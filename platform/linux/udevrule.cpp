/*
 * Writes udev rules for a set of USB identities and reads the identities back from such a text.
 * Both directions work on strings in memory and leave file access to the caller. udev_rule_text
 * emits one grant line per identity, and rule_identities searches for the same ENV keys and four
 * quoted hex digits, so a change to the form of that line must be made on both sides.
 * gather_station_facts uses the list read back to choose which devices to probe.
 */
#include "platform/linux/udevrule.h"

#include "platform/linux/stationaccess.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace lnx
{

std::string usb_id_text(const UsbId &id)
{
    // A 16-bit value takes at most four hex digits, so the text is nine characters and its
    // terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", unsigned(id.vendor), unsigned(id.product));
    return text;
}

std::string udev_rule_text(const std::vector<UsbId> &stationIds)
{
    std::vector<std::pair<UsbId, std::string>> ids = {
        {kBootRomUsbId, "the bridge's boot ROM"},
        {kDefaultFirmwareUsbId, "the bridge's firmware, parameter page without an identity"},
    };
    for (const UsbId &id : stationIds)
        if (std::none_of(ids.begin(), ids.end(), [&](const auto &known) { return known.first == id; }))
            ids.push_back({id, "a configuration file of this station"});

    const std::string group = kOperatorGroup;
    std::ostringstream out;
    out << "# " << kRuleFileName << ": the group \"" << group
        << "\" reaches the enclosures this station makes, and nothing else.\n"
           "#\n"
           "# Members may send any SCSI command to these devices (firmware download,\n"
           "# erase, format) and read and write their disks and partitions. They get\n"
           "# no access to any other USB disk, nor to the station's own disks. A\n"
           "# device that shows one of the identities below is treated as an\n"
           "# enclosure whoever made it.\n"
           "#\n"
           "# Made by \"mptool-cli udev-rule [--cfg FILE]...\" (see\n"
           "# platform/linux/udev/README.md). Identities (USB vendor:product):\n";
    // The leading '#' keeps this list from being taken as grants, by udev and by rule_identities
    // alike.
    for (const auto &id : ids)
        out << "#   " << usb_id_text(id.first) << "  " << id.second << "\n";
    // udev works through these lines in order. Generic nodes and sd nodes jump over the bare GOTO
    // to mptool_usb, and other devices fall into it and leave. The usb_id import must come before
    // the ID_ matches because it sets the values they compare. The grant lines therefore have to
    // stay between the driver check and the mptool_end label.
    out << "\n"
           "# The SCSI generic driver is not always loaded on demand: load it when a\n"
           "# USB mass-storage interface appears, so that each disk and CD-ROM of the\n"
           "# enclosure gets its /dev/sgN node (vendor commands pass only there).\n"
           "ACTION==\"add\", SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_interface\", "
           "ATTR{bInterfaceClass}==\"08\", "
           "RUN{builtin}+=\"kmod load sg\"\n"
           "\n"
           "# The generic nodes, and the sd disks and partitions, of USB storage\n"
           "# devices; the identity is the USB device's, read by the usb_id builtin\n"
           "# (the ATTRS{} keys of one line must all match the same parent device,\n"
           "# so they cannot tie the USB device's IDs to the driver of its interface).\n"
           "ACTION==\"remove\", GOTO=\"mptool_end\"\n"
           "SUBSYSTEM==\"scsi_generic\", GOTO=\"mptool_usb\"\n"
           "SUBSYSTEM==\"block\", KERNEL==\"sd*\", GOTO=\"mptool_usb\"\n"
           "GOTO=\"mptool_end\"\n"
           "LABEL=\"mptool_usb\"\n"
           "IMPORT{builtin}=\"usb_id\"\n"
           "ENV{ID_USB_DRIVER}!=\"usb-storage|uas\", GOTO=\"mptool_end\"\n";
    for (const auto &id : ids) {
        char vendor[8], product[8];
        // udev compares these values as text, and usb_id supplies four lower-case digits, so
        // 0x0102 has to be written "0102" with its leading zero.
        std::snprintf(vendor, sizeof vendor, "%04x", unsigned(id.first.vendor));
        std::snprintf(product, sizeof product, "%04x", unsigned(id.first.product));
        out << "ENV{ID_VENDOR_ID}==\"" << vendor << "\", ENV{ID_MODEL_ID}==\"" << product << "\", GROUP=\""
            << group << "\", MODE=\"0660\"\n";
    }
    out << "LABEL=\"mptool_end\"\n";
    return out.str();
}

std::vector<UsbId> rule_identities(const std::string &ruleText)
{
    // The four hex digits after `key`, or -1.
    auto value = [](const std::string &text, const std::string &key) -> long {
        const std::size_t at = text.find(key);
        // The five characters are the four digits and the closing quote; the opening quote is part
        // of the key. A line cut short is refused before anything is read past its end.
        if (at == std::string::npos || text.size() < at + key.size() + 5)
            return -1;
        const std::string digits = text.substr(at + key.size(), 4);
        // Requiring the quote right after the fourth digit refuses longer values: in "fff01" the
        // fifth character is '1'. Upper-case digits are accepted, and four checked hex digits
        // cannot make stol throw.
        if (text[at + key.size() + 4] != '"' ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); }))
            return -1;
        return std::stol(digits, nullptr, 16);
    };
    std::vector<UsbId> ids;
    std::istringstream in(ruleText);
    std::string text;
    while (std::getline(in, text)) {
        const std::size_t first = text.find_first_not_of(" \t");
        // Comment lines are dropped even if they quote a complete rule, and a line that matches an
        // identity without setting a group grants nothing.
        if (first == std::string::npos || text[first] == '#' || text.find("GROUP=") == std::string::npos)
            continue;
        const long vendor = value(text, "ENV{ID_VENDOR_ID}==\""),
                   product = value(text, "ENV{ID_MODEL_ID}==\"");
        // Absence is negative because 0 is a value that "0000" can give.
        if (vendor < 0 || product < 0)
            continue;
        const UsbId id{std::uint16_t(vendor), std::uint16_t(product)};
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}

} // namespace lnx
