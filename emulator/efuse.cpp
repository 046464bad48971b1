/*
 * Refuses to program a byte that no longer reads 0xFF, and keeps the IC UUID low byte first, so
 * 0x11223344 is stored as 44 33 22 11.
 */
#include "emulator/efuse.h"

namespace emu
{

bool Efuse::program(std::uint16_t offset, std::uint8_t value)
{
    if (programmed(offset))
        return false;
    bytes_[offset] = value;
    return true;
}

void Efuse::set_ic_uuid(std::uint32_t uuid)
{
    for (int i = 0; i < 4; ++i)
        bytes_[kIcUuidOffset + i] = std::uint8_t(uuid >> (8 * i));
}

std::uint32_t Efuse::ic_uuid() const
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t(bytes_[kIcUuidOffset + i]) << (8 * i);
    return v;
}

} // namespace emu
