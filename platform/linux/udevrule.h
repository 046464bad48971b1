// The udev rule that lets the operators' group reach the enclosures the
// station makes, and nothing else: the SCSI generic node (vendor commands)
// and the disk and partition nodes (the format step) of USB storage devices
// whose USB vendor and product ID is one of the bridge's identities. Every
// other USB disk, and every internal disk, keeps the system's own access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lnx
{

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const UsbId &o) const { return vendor == o.vendor && product == o.product; }
};

// What the bridge shows on the bus while its boot ROM runs, and what its
// firmware shows when the parameter page sets no identity of its own.
constexpr UsbId kBootRomUsbId{0xFFF0, 0x0102};
constexpr UsbId kDefaultFirmwareUsbId{0xFFF0, 0x0101};

// "fff0:0102", the form the rule and the operator's messages use.
std::string usb_id_text(const UsbId &id);

// The rule file for the boot ROM's and the default identity and the
// station's own identities (from its configuration files), each once, in
// that order. With no station identity it is the packaged rule file.
std::string udev_rule_text(const std::vector<UsbId> &stationIds);

// The identities a rule file grants: every line that matches both
// ENV{ID_VENDOR_ID} and ENV{ID_MODEL_ID} and sets a GROUP. Empty for a text
// that grants none.
std::vector<UsbId> rule_identities(const std::string &ruleText);

} // namespace lnx
