// The plain configuration of one emulated enclosure: the bridge's identity,
// its flash part, the drive behind it, what the flash holds when the enclosure
// is first powered, how long things take, and the faults it is scripted to show.
#pragma once

#include "emulator/types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emu
{

// Register values by which a controller model is recognised, and the series
// facts that go with it.
struct ModelIdentity {
    std::uint16_t hardware_id = 0xA001;         // upper half of the hardware-ID register
    std::uint16_t hw_revision = 2;              // lower half of the hardware-ID register
    std::uint8_t internal_id = 0;               // bits 16..23 of the internal-ID register
    std::uint8_t package_type = 2;              // package-type field (bits 27..29 or 28..29, by misc base)
    std::uint8_t chip_id = 3;                   // chip id an image must carry to boot on this controller
    std::string product_revision = "1.00";      // INQUIRY bytes 32..35
    std::uint32_t misc_base = 0xB3500000;       // base of the miscellaneous register block
    std::uint32_t version_address = 0x8C013000; // firmware version structure in device memory
};

// USB descriptor identity. The boot ROM always shows its own; running firmware
// shows what its parameter page sets and these defaults for what it does not.
struct UsbIdentity {
    std::uint16_t vendor_id = 0xFFF0;
    std::uint16_t product_id = 0x0101;
    std::uint16_t bcd_device = 0x0100;
    std::string manufacturer = "Emulated";
    std::string product = "USB Bridge";
    std::string serial = "000000000001";
};

// Durations the bridge reports. The bridge never sleeps: the bus decides
// whether to wait for them.
struct TimingProfile {
    std::uint32_t command_latency_usb2_us = 0; // one bulk-only command round trip, no data
    std::uint32_t command_latency_usb3_us = 0;
    std::uint64_t usb2_bytes_per_s = 0; // sustained bulk data rate
    std::uint64_t usb3_bytes_per_s = 0;
    std::uint32_t flash_page_program_us = 0;  // per 256-byte page
    std::uint32_t flash_sector_erase_us = 0;  // per 4 KiB sector
    std::uint32_t flash_block_erase_us = 0;   // per aligned 64 KiB block
    std::uint64_t flash_read_bytes_per_s = 0; // serial read of the flash
    std::uint32_t efuse_program_us = 0;       // per byte
    std::uint64_t reenumeration_us = 0;       // from restart until the bridge is back on the bus

    static TimingProfile realistic();
    static TimingProfile fast();
};

// Which commands a command fault applies to. Unset fields match anything.
struct CommandMatch {
    std::optional<std::uint8_t> opcode;  // CDB byte 0
    std::optional<std::uint8_t> code;    // vendor command code, CDB byte 4 of 0xE2 / 0xE3
    std::optional<std::uint8_t> subcode; // vendor sub-command, CDB byte 5
};

// Fail the nth matching command (1 = the first since power-up of this object),
// and the following ones up to `count` in all. ShortData runs the command but
// sends at most `data_bytes` of a data-in answer and still ends with good
// status (the status phase reports the rest as residue); it changes nothing
// for a command without data in.
struct CommandFault {
    enum class Kind : std::uint8_t { Status, GeneralFailure, IoDeviceError, DeviceGone, ShortData };
    CommandMatch match;
    std::uint32_t nth = 1;
    std::uint32_t count = 1;
    Kind kind = Kind::Status;
    std::uint8_t status = 2;       // for Kind::Status
    std::uint8_t sense_key = 0x04; // hardware error
    std::uint8_t asc = 0x44;       // internal target failure
    std::uint8_t ascq = 0x00;
    std::uint32_t data_bytes = 0; // for Kind::ShortData
    // For Kind::DeviceGone: the device is plugged in again after the
    // re-enumeration delay (an unplug and re-plug) instead of staying away.
    bool comes_back = false;
};

// Read-back of flash bytes in [offset, offset + length) comes back with every
// byte inverted, `times` times; afterwards it reads true.
struct ReadbackCorruption {
    std::uint32_t flash_offset = 0;
    std::uint32_t length = 0;
    std::uint32_t times = 1;
};

// Power lost in the middle of one command, which never answers; the bridge
// leaves the bus at once. The command is the nth (1-based, counted from the
// enclosure's creation) of a kind:
//   Command          any command the bridge receives on the bus;
//   FlashWrite       a write into the flash window or the signature sector;
//   FlashProgram     the same, cut while it programs a sector;
//   Erase            the same, cut while it erases a sector;
//   SignatureSector  a write of the signature sector;
//   PageWrite        a write of the signature sector that changes its page half;
//   EfuseBurn        an eFuse byte program (0x17);
//   Restart          a restart (0x30) or the boot-ROM request (0x01);
//   CdromWrite       a flash window write at or above the CD-ROM offset that
//                    the page in the signature sector names;
//   DiskWrite        WRITE(10) / WRITE(16) to the disk;
//   Opal             an Opal query or action (0xA8 / 0x27).
// Every kind but Command counts the operations the bridge starts (a command it
// refuses counts only as a Command).
//
// What is left, drawn from `seed`: a flash write erases then programs each
// 4 KiB sector in turn; the sectors before the one cut hold the new bytes,
// those after it their old bytes; a sector cut while it erases holds a mix
// of erased and old bytes, one cut while it programs a prefix of the new
// bytes, some of the bits of the next byte, and erased bytes after them. An
// eFuse burn leaves some of its bits burnt. A disk write leaves each of its
// sectors whole, old or new. An Opal request has taken effect or not. Any
// other command takes effect and loses its answer.
//
// The older form: with `programmed_bytes` set (FlashWrite only), every
// sector of the write is erased and exactly that many bytes are programmed.
struct PowerCut {
    enum class At : std::uint8_t {
        Command,
        FlashWrite,
        FlashProgram,
        Erase,
        SignatureSector,
        PageWrite,
        EfuseBurn,
        Restart,
        CdromWrite,
        DiskWrite,
        Opal,
    };
    static constexpr int kKinds = 11;

    At at = At::FlashWrite;
    std::uint32_t nth = 1;
    std::optional<std::uint32_t> programmed_bytes;
    std::uint64_t seed = 0;
    bool comes_back = true; // power returns after the re-enumeration delay, else at a plug

    // The older form: the nth flash write, with `programmed` bytes of it written.
    static PowerCut flash_write(std::uint32_t nth, std::uint32_t programmed, bool comes_back)
    {
        PowerCut p;
        p.nth = nth;
        p.programmed_bytes = programmed;
        p.comes_back = comes_back;
        return p;
    }
};

// Names of the kinds ("command", "flash", "program", "erase", "sector",
// "page", "efuse", "restart", "cdrom", "disk", "opal"), and back.
const char *power_cut_kind_name(PowerCut::At at);
std::optional<PowerCut::At> power_cut_kind(const std::string &name);
// Reads a power cut written as "<n>[:<bytes>][:never]" (the nth flash write,
// the older form) or "<kind>:<n>[:seed=<number>][:never]"; false when malformed.
bool parse_power_cut(const std::string &text, PowerCut *cut);

// At the nth flash write (counted as for PowerCut) the upper half of the
// signature sector, where the parameter page lives, is lost: erased (every
// byte 0xFF) or garbled (every byte inverted). The write itself completes,
// as when a sector erase of the part spills into the neighbouring area.
struct PageHalfLoss {
    enum class Kind : std::uint8_t { Erased, Garbled };
    std::uint32_t nth_flash_write = 1;
    Kind kind = Kind::Erased;
};

// What the bridge does at its nth restart (1 = the first restart command).
struct RestartFault {
    std::uint32_t nth_restart = 1;
    std::optional<BootMode> comes_back_as; // ignore what the flash selects
    bool never = false;                    // stays off the bus
};

struct FaultScript {
    std::vector<CommandFault> commands;
    std::vector<ReadbackCorruption> readback;
    std::optional<PowerCut> power_cut;
    std::optional<PageHalfLoss> page_half_loss;
    std::vector<RestartFault> restarts;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> efuse_preset; // offset, programmed value
};

// The drive behind the bridge when it is a self-encrypting drive. How the
// bridge reports it (discovery flag bits, status codes, lock-out) is described
// in emulator/opaldrive.h: 0x10 Opal drive, 0x08 owned by someone else,
// 0x04 shadow MBR enabled by the drive itself.
struct OpalConfig {
    bool present = false;
    std::string msid = "EMULATED-MSID-0001"; // more than 32 characters reports that length
    std::uint32_t max_packet = 65536;        // first value of the properties reply
    std::uint64_t mbr_table_size = 128ull << 20;
    std::uint32_t try_limit = 5; // consecutive failed authentications before lock-out
    bool locked_out = false;     // starts locked out (until power-cycled)
    bool foreign_owner = false;  // someone else took ownership: the MSID no longer works
    bool mbr_fixed = false;      // the shadow MBR is enabled by the drive itself, for good
};

struct EnclosureConfig {
    std::string name = "enclosure";
    ModelIdentity model;
    std::uint32_t ic_uuid = 0x12345678;                           // eFuse bytes 0xFC..0xFF, little-endian
    std::uint32_t track_id = 0;                                   // track-ID register at power-up
    std::array<std::uint8_t, 4> flash_id{0x17, 0x40, 0xEF, 0x00}; // capacity code, type, maker, unused
    std::uint32_t flash_capacity = 8u << 20;
    LinkSpeed link = LinkSpeed::Super;
    std::uint32_t max_transfer = 65536; // what command 0xCA reports
    std::string inquiry_vendor = "EMU";
    std::string inquiry_product = "USB Bridge";
    UsbIdentity rom_usb{0xFFF0, 0x0102, 0x0001, "Emulated", "Boot ROM", ""};
    UsbIdentity firmware_usb;
    bool bridge = true; // false: a foreign USB stick that knows no vendor command

    // What the flash holds at first power-up (ignored when a saved state is loaded).
    std::vector<std::uint8_t> golden_image; // whole image files, placed by their segments
    std::vector<std::uint8_t> normal_image;
    std::optional<BootMode> boot_from;        // Normal or Golden: that image's block in the signature sector
    std::vector<std::uint8_t> parameter_page; // upper half of the signature sector (at most 2048 bytes)

    // The disk behind the bridge: a sparse image file, or memory when the path is empty.
    std::string disk_image_path;
    std::uint64_t disk_size = 64ull << 20;
    OpalConfig opal;

    TimingProfile timing = TimingProfile::fast();
    FaultScript faults;

    // Commands kept in the record; the oldest go first beyond this.
    std::size_t history_limit = 1'000'000;

    // Folder that keeps flash, eFuse and registers between runs; empty = none.
    std::string state_dir;
};

// Identity of a controller model by its model id (1..30, 5 excepted); empty for unknown ids.
std::optional<ModelIdentity> model_identity(int model_id);

} // namespace emu
