// The scripted faults of one enclosure and how far each has run.
#pragma once

#include "emulator/config.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace emu
{

class FaultState
{
public:
    explicit FaultState(FaultScript script);

    // Counts the command against every command fault it matches; returns the
    // fault that fires for it, if any.
    std::optional<CommandFault> on_command(const std::uint8_t *cdb, std::size_t cdb_length);
    // Counts one command that the bridge receives on the bus; true when the
    // power cut falls on it.
    bool on_received();
    // Counts one operation the bridge starts, of every kind in `kinds` (bits
    // 1 << PowerCut::At); true when the power cut falls on it. A flash write
    // also counts for the page-half loss.
    bool on_operation(unsigned kinds);
    static constexpr unsigned bit(PowerCut::At at) { return 1u << unsigned(at); }
    const std::optional<PowerCut> &power_cut() const { return script_.power_cut; }
    // The cut's own random numbers (for its partial effects).
    std::uint64_t next_random();
    // The page-half loss that the flash write just counted brings, if any.
    std::optional<PageHalfLoss> page_half_loss() const;
    // Counts one restart; the fault for it, if any.
    std::optional<RestartFault> on_restart();
    // Inverts the read-back bytes of `out` (flash bytes from `offset`) that lie
    // in a corruption range with reads left.
    void corrupt_readback(std::uint32_t offset, std::uint8_t *out, std::uint32_t length);
    const FaultScript &script() const { return script_; }

private:
    FaultScript script_;
    std::vector<std::uint32_t> seen_;      // per command fault: matching commands so far
    std::vector<std::uint32_t> corrupted_; // per corruption range: reads corrupted so far
    std::uint32_t flash_writes_ = 0;
    std::uint32_t cut_counted_ = 0; // operations of the cut's kind so far
    bool cut_fired_ = false;
    std::uint64_t random_ = 0;
    std::uint32_t restarts_ = 0;
};

} // namespace emu
