// How a command handler ends a command with CHECK CONDITION: it throws one of
// these; the command dispatcher turns it into status 2 and fixed-format sense.
#pragma once

#include <array>
#include <cstdint>

namespace emu
{

// Sense keys and additional sense codes the bridge answers with.
namespace sense
{
constexpr std::uint8_t kNotReady = 0x02;
constexpr std::uint8_t kMediumError = 0x03;
constexpr std::uint8_t kHardwareError = 0x04;
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kUnitAttention = 0x06;
constexpr std::uint8_t kDataProtect = 0x07;
constexpr std::uint8_t kVendorSpecific = 0x09;

constexpr std::uint8_t kAscInvalidOpcode = 0x20; // unknown command
constexpr std::uint8_t kAscAddressOutOfRange = 0x21;
constexpr std::uint8_t kAscInvalidField = 0x24;  // bad length, bad parameter
constexpr std::uint8_t kAscSequenceError = 0x2C; // command out of its order
constexpr std::uint8_t kAscWriteProtected = 0x27;
constexpr std::uint8_t kAscMediumNotPresent = 0x3A;
constexpr std::uint8_t kAscAlreadyProgrammed = 0x27; // with ASCQ 0x01 under data protect
constexpr std::uint8_t kAscOpalStatus = 0x80;        // ASCQ carries the Opal method status
} // namespace sense

struct CheckCondition {
    std::uint8_t key;
    std::uint8_t asc;
    std::uint8_t ascq = 0;
};

// Fixed-format sense data, 32 bytes (additional length 24).
std::array<std::uint8_t, 32> make_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

} // namespace emu
