// A snapshot of the self-encrypting drive's state, for tests and displays.
#pragma once

#include <cstdint>

namespace emu
{

struct OpalState {
    bool present = false;
    bool owned = false;          // ownership taken (SID credential set)
    bool locking_active = false; // locking SP activated
    bool range_set_up = false;
    bool mbr_enabled = false;
    bool mbr_done = false;
    bool locked_out = false;
    std::uint32_t failed_tries = 0;
    std::uint64_t mbr_bytes_written = 0; // highest table offset written so far
};

} // namespace emu
