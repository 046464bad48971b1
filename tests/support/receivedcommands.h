// What an emulated enclosure received, reduced to what the host decides:
// operation code, command code, address and length of each command.
#pragma once

#include "emulator/enclosure.h"

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

namespace emutest
{

struct Cmd {
    std::uint8_t op = 0;
    std::uint8_t code = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    bool operator==(const Cmd &o) const
    {
        return op == o.op && code == o.code && address == o.address && length == o.length;
    }
};

inline void PrintTo(const Cmd &c, std::ostream *os)
{
    char b[64];
    std::snprintf(b, sizeof b, "{%02X %02X @%08X len %u}", c.op, c.code, c.address, c.length);
    *os << b;
}

// Vendor read and write commands, as the expected side of a comparison.
inline Cmd rd(std::uint8_t code, std::uint32_t address, std::uint32_t length)
{
    return {0xE2, code, address, length};
}
inline Cmd wr(std::uint8_t code, std::uint32_t address, std::uint32_t length)
{
    return {0xE3, code, address, length};
}

// The enclosure's command record. Vendor commands carry their address and
// length little-endian at bytes 8 and 12 of the 16-byte block; any other
// command gives its data length.
inline std::vector<Cmd> received_commands(const emu::Enclosure &dev)
{
    auto le32 = [](const std::uint8_t *p) {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    };
    std::vector<Cmd> out;
    for (const emu::CommandRecord &r : dev.history()) {
        Cmd c;
        c.op = r.cdb.at(0);
        if (r.cdb.size() == 16 && (c.op == 0xE2 || c.op == 0xE3)) {
            c.code = r.cdb[4];
            c.address = le32(r.cdb.data() + 8);
            c.length = le32(r.cdb.data() + 12);
        } else {
            c.length = r.length;
        }
        out.push_back(c);
    }
    return out;
}

} // namespace emutest
