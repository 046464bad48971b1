// The track ID a bridge gets when it has none: one draw of the
// minimal-standard generator (multiplier 16807, modulus 2^31 - 1) seeded from
// the clock.
#pragma once

#include <cstdint>

// The current system time in 100-nanosecond units since 1601-01-01 (UTC).
std::uint64_t system_time_100ns();

// The time a new track ID is drawn from: the system time, yet never the same
// value twice in this process (a call gets at least the previous value + 1),
// so that bridges given a track ID at the same moment (a search tests many at
// once) get different ones.
std::uint64_t trackid_time_100ns();

// Seed = low 32 bits of the time modulo 2^31 - 1 (0 becomes 1); the track ID
// is seed * 16807 modulo 2^31 - 1, never 0.
std::uint32_t trackid_from_time(std::uint64_t time100ns);
