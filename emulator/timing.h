// Durations of the bridge's work under a timing profile.
#pragma once

#include "emulator/config.h"

#include <cstdint>

namespace emu
{

// One command on the given link: round-trip latency plus the data phase.
std::uint64_t command_us(const TimingProfile &t, LinkSpeed link, std::uint64_t data_bytes);
// Erasing and programming flash for a write of `length` bytes at `offset`.
std::uint64_t flash_write_us(const TimingProfile &t, std::uint32_t offset, std::uint32_t length);
std::uint64_t flash_read_us(const TimingProfile &t, std::uint32_t length);

} // namespace emu
