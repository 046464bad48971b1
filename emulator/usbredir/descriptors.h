// The USB descriptors of an emulated enclosure as a mass-storage device: one
// configuration with one interface. Its alternate setting 0 is Bulk-Only
// (class 08, subclass 06, protocol 50) with a bulk-in endpoint 0x81 and a
// bulk-out endpoint 0x02. A super-speed enclosure that offers UAS has an
// alternate setting 1 (protocol 0x62) with four pipes, each endpoint followed
// by its pipe-usage descriptor: command (0x04), status (0x83), data-in (0x81)
// and data-out (0x02); status and the data pipes carry bulk streams, one per
// command tag. High speed and super speed differ in the endpoint sizes, the
// super-speed companions and the BOS descriptor.
#pragma once

#include "emulator/config.h"
#include "emulator/types.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace emu::usb
{

constexpr std::uint8_t kBulkInEndpoint = 0x81;
constexpr std::uint8_t kBulkOutEndpoint = 0x02;
constexpr std::uint8_t kUasCommandEndpoint = 0x04;
constexpr std::uint8_t kUasStatusEndpoint = 0x83;
// The UAS data pipes are the Bulk-Only endpoints of alternate setting 0.
constexpr std::uint8_t kUasDataInEndpoint = kBulkInEndpoint;
constexpr std::uint8_t kUasDataOutEndpoint = kBulkOutEndpoint;
// Streams of each UAS status and data pipe (the companion's exponent 5).
constexpr std::uint32_t kUasStreams = 32;
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;

// Largest packet of the bulk endpoints and of endpoint 0 at a link speed.
std::uint16_t bulk_max_packet(LinkSpeed speed);
std::uint16_t control_max_packet(LinkSpeed speed);

std::vector<std::uint8_t> device_descriptor(const UsbIdentity &identity, LinkSpeed speed);
// `uas`: with the UAS alternate setting (super speed only; ignored below).
std::vector<std::uint8_t> configuration_descriptor(LinkSpeed speed, bool uas = false);
// String `index` (0 = the language list); empty for an index the identity has
// no text for (an empty serial has none), which the device answers with a stall.
std::vector<std::uint8_t> string_descriptor(const UsbIdentity &identity, std::uint8_t index);

// The answer to GET_DESCRIPTOR(type, index), cut to `max_length`; nothing for
// a descriptor the device does not have at this speed (a stall).
std::optional<std::vector<std::uint8_t>> get_descriptor(const UsbIdentity &identity, LinkSpeed speed,
                                                        std::uint8_t type, std::uint8_t index,
                                                        std::uint16_t max_length, bool uas = false);

} // namespace emu::usb
