#include "emulator/checkcondition.h"

namespace emu
{

std::array<std::uint8_t, 32> make_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq)
{
    std::array<std::uint8_t, 32> s{};
    s[0] = 0x70; // current error, fixed format
    s[2] = key;
    s[7] = 24; // additional sense length: the whole 32 bytes
    s[12] = asc;
    s[13] = ascq;
    return s;
}

} // namespace emu
