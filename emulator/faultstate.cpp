#include "emulator/faultstate.h"

#include <algorithm>

namespace emu
{

FaultState::FaultState(FaultScript script)
    : script_(std::move(script)), seen_(script_.commands.size(), 0), corrupted_(script_.readback.size(), 0)
{
}

namespace
{

bool matches(const CommandMatch &m, const std::uint8_t *cdb, std::size_t cdb_length)
{
    if (cdb_length == 0)
        return false;
    if (m.opcode && *m.opcode != cdb[0])
        return false;
    const bool vendor = cdb[0] == 0xE2 || cdb[0] == 0xE3;
    if (m.code && (!vendor || cdb_length < 5 || *m.code != cdb[4]))
        return false;
    if (m.subcode && (!vendor || cdb_length < 6 || *m.subcode != cdb[5]))
        return false;
    return true;
}

} // namespace

std::optional<CommandFault> FaultState::on_command(const std::uint8_t *cdb, std::size_t cdb_length)
{
    std::optional<CommandFault> fired;
    for (std::size_t i = 0; i < script_.commands.size(); ++i) {
        const CommandFault &f = script_.commands[i];
        if (!matches(f.match, cdb, cdb_length))
            continue;
        const std::uint32_t n = ++seen_[i];
        if (!fired && n >= f.nth && n - f.nth < f.count)
            fired = f;
    }
    return fired;
}

bool FaultState::on_flash_write()
{
    ++flash_writes_;
    return script_.power_cut && script_.power_cut->nth_flash_write == flash_writes_;
}

std::optional<PageHalfLoss> FaultState::page_half_loss() const
{
    if (script_.page_half_loss && script_.page_half_loss->nth_flash_write == flash_writes_)
        return script_.page_half_loss;
    return std::nullopt;
}

std::optional<RestartFault> FaultState::on_restart()
{
    ++restarts_;
    for (const auto &r : script_.restarts)
        if (r.nth_restart == restarts_)
            return r;
    return std::nullopt;
}

void FaultState::corrupt_readback(std::uint32_t offset, std::uint8_t *out, std::uint32_t length)
{
    for (std::size_t i = 0; i < script_.readback.size(); ++i) {
        const ReadbackCorruption &c = script_.readback[i];
        if (corrupted_[i] >= c.times)
            continue;
        const std::uint64_t lo = std::max<std::uint64_t>(offset, c.flash_offset);
        const std::uint64_t hi =
            std::min<std::uint64_t>(std::uint64_t(offset) + length, std::uint64_t(c.flash_offset) + c.length);
        if (lo >= hi)
            continue;
        for (std::uint64_t a = lo; a < hi; ++a)
            out[a - offset] = std::uint8_t(~out[a - offset]);
        ++corrupted_[i];
    }
}

} // namespace emu
