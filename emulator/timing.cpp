#include "emulator/timing.h"

namespace emu
{

TimingProfile TimingProfile::realistic()
{
    TimingProfile t;
    // Bulk-only transport needs at least three bus transactions per command
    // (command block, data, status). A USB 2 high-speed host schedules them in
    // 125 us microframes (USB 2.0 specification, 8.4.2.1), so three microframes
    // plus about 100 us of firmware handling.
    t.command_latency_usb2_us = 500;
    // USB 3 super speed has no microframe pacing for bulk; the round trip is
    // the link's turnaround (tens of us, USB 3.2 specification, ch. 8) plus the
    // same firmware handling.
    t.command_latency_usb3_us = 150;
    // USB 2 high speed: at most 13 bulk packets of 512 bytes per microframe,
    // 53.2 MB/s on the wire (USB 2.0 specification, table 5-10); bulk-only mass
    // storage reaches about 35 MB/s in practice.
    t.usb2_bytes_per_s = 35'000'000;
    // USB 3 Gen 1: 5 Gbit/s with 8b/10b coding is 500 MB/s raw (USB 3.2
    // specification, 6.3); bulk-only storage bridges sustain about 350 MB/s.
    t.usb3_bytes_per_s = 350'000'000;
    // Serial NOR flash, typical values of the AC characteristics tables of
    // common 3 V SPI NOR datasheets: page program (256 bytes) 0.7 ms typical,
    // 4 KiB sector erase 45 ms typical, 64 KiB block erase 150 ms typical.
    t.flash_page_program_us = 700;
    t.flash_sector_erase_us = 45'000;
    t.flash_block_erase_us = 150'000;
    // Dual-output fast read at 80 MHz: 20 MB/s (same datasheets, fast read
    // dual output command timing).
    t.flash_read_bytes_per_s = 20'000'000;
    // eFuse programming pulses of about 10 us per bit, typical of on-chip
    // eFuse macros: 8 bits per byte.
    t.efuse_program_us = 80;
    // From restart to a usable storage device: the attach debounce (100 ms,
    // USB 2.0 specification 7.1.7.3), reset and recovery (10 ms + 10 ms),
    // enumeration, the firmware's load from flash and the host storage
    // driver's probing (inquiry, capacity, partition table) add up to about
    // 1.5 s as seen on a production station.
    t.reenumeration_us = 1'500'000;
    return t;
}

TimingProfile TimingProfile::fast()
{
    TimingProfile t;
    t.command_latency_usb2_us = 2;
    t.command_latency_usb3_us = 1;
    t.usb2_bytes_per_s = 10'000'000'000ull;
    t.usb3_bytes_per_s = 20'000'000'000ull;
    t.flash_page_program_us = 0;
    t.flash_sector_erase_us = 0;
    t.flash_block_erase_us = 0;
    t.flash_read_bytes_per_s = 20'000'000'000ull;
    t.efuse_program_us = 0;
    t.reenumeration_us = 1000;
    return t;
}

namespace
{

std::uint64_t bytes_us(std::uint64_t bytes, std::uint64_t per_s)
{
    if (per_s == 0)
        return 0;
    return (bytes * 1'000'000 + per_s - 1) / per_s;
}

} // namespace

std::uint64_t command_us(const TimingProfile &t, LinkSpeed link, std::uint64_t data_bytes)
{
    const bool usb3 = link == LinkSpeed::Super;
    return (usb3 ? t.command_latency_usb3_us : t.command_latency_usb2_us) +
           bytes_us(data_bytes, usb3 ? t.usb3_bytes_per_s : t.usb2_bytes_per_s);
}

std::uint64_t flash_write_us(const TimingProfile &t, std::uint32_t offset, std::uint32_t length)
{
    if (length == 0)
        return 0;
    constexpr std::uint64_t kSector = 4096, kBlock = 65536, kPage = 256;
    const std::uint64_t first = offset / kSector * kSector;
    const std::uint64_t end = (std::uint64_t(offset) + length + kSector - 1) / kSector * kSector;
    std::uint64_t us = 0;
    // Whole aligned 64 KiB blocks take one block erase, the rest sector erases.
    for (std::uint64_t at = first; at < end;) {
        if (at % kBlock == 0 && end - at >= kBlock) {
            us += t.flash_block_erase_us;
            at += kBlock;
        } else {
            us += t.flash_sector_erase_us;
            at += kSector;
        }
    }
    const std::uint64_t pages = (length + kPage - 1) / kPage;
    return us + pages * t.flash_page_program_us;
}

std::uint64_t flash_read_us(const TimingProfile &t, std::uint32_t length)
{
    return bytes_us(length, t.flash_read_bytes_per_s);
}

} // namespace emu
