// Values that cross the emulated bridge's public interface: what one SCSI
// command brings back, and the record kept of every command received.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace emu
{

// The boot source the bridge runs from. The numbers are the bridge's own boot
// state numbers (1 boot ROM, 2 normal firmware in flash, 3 golden firmware).
enum class BootMode : std::uint8_t { Rom = 1, Normal = 2, Golden = 3 };

// USB link the bridge trains to: USB 2 high speed or USB 3 super speed.
enum class LinkSpeed : std::uint8_t { High, Super };

// What the bridge presents on its single logical unit.
enum class Presentation : std::uint8_t { Disk, CdRom };

// Direction of the data phase, seen from the host.
enum class DataDirection : std::uint8_t { None, In, Out };

// How the request fared below SCSI. The two transient kinds are the ones the
// host's transport retries once: GeneralFailure stands for the system error 31,
// IoDeviceError for 1117. DeviceGone is a hard failure: the device has left.
enum class TransportError : std::uint8_t { None, GeneralFailure, IoDeviceError, DeviceGone };

constexpr std::size_t kSenseLength = 32;

struct CommandOutcome {
    TransportError transport = TransportError::None;
    std::uint8_t status = 0;                        // SCSI status byte (0 good, 2 check condition)
    std::array<std::uint8_t, kSenseLength> sense{}; // fixed-format sense data, zero when good
    std::uint64_t duration_us = 0;                  // modelled time the command took on the bus
    std::uint32_t transferred = 0;                  // data bytes actually moved

    bool good() const { return transport == TransportError::None && status == 0; }
    std::uint8_t sense_key() const { return sense[2] & 0x0F; }
    std::uint8_t asc() const { return sense[12]; }
    std::uint8_t ascq() const { return sense[13]; }
};

// One command as the bridge received it.
struct CommandRecord {
    std::vector<std::uint8_t> cdb;
    std::uint32_t length = 0; // data buffer length the host gave
    DataDirection direction = DataDirection::None;
    BootMode mode = BootMode::Rom; // what the bridge ran when the command arrived
    CommandOutcome outcome;
};

} // namespace emu
