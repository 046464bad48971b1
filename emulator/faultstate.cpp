/*
 * Decides when the faults of a script fire by counting the events the caller reports, and parses
 * the text form of a power cut. The decisions rest on counters that start at zero, so the outcome
 * follows from the script and the order of calls. on_operation() has to run before
 * page_half_loss(), which only looks at the flash writes counted so far. Nothing here locks, so
 * calls on one object must not overlap.
 */
#include "emulator/faultstate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace emu
{

// script_ is declared before the counters and so is initialised first; their sizes must come from
// it, because the parameter has been moved from by then.
FaultState::FaultState(FaultScript script)
    : script_(std::move(script)), seen_(script_.commands.size(), 0), corrupted_(script_.readback.size(), 0)
{
    if (script_.power_cut)
        random_ = script_.power_cut->seed;
}

namespace
{

bool matches(const CommandMatch &m, const std::uint8_t *cdb, std::size_t cdb_length)
{
    if (cdb_length == 0)
        return false;
    if (m.opcode && *m.opcode != cdb[0])
        return false;
    // Code and subcode are read from CDB bytes 4 and 5 for these two opcodes only; a rule that
    // names either never matches another opcode.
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
        // Counted even when an earlier rule has already fired, so each rule's nth refers to the
        // commands received. With nth 3 and count 2 the rule fires on matches 3 and 4; subtracting
        // avoids the overflow that nth + count could bring.
        const std::uint32_t n = ++seen_[i];
        if (!fired && n >= f.nth && n - f.nth < f.count)
            fired = f;
    }
    return fired;
}

bool FaultState::on_received()
{
    return on_operation(bit(PowerCut::At::Command));
}

bool FaultState::on_operation(unsigned kinds)
{
    // Counted before the early returns, so the page-half loss keeps its numbering without a power
    // cut or after one has fired.
    if (kinds & bit(PowerCut::At::FlashWrite))
        ++flash_writes_;
    if (!script_.power_cut || cut_fired_ || !(kinds & bit(script_.power_cut->at)))
        return false;
    if (++cut_counted_ != script_.power_cut->nth)
        return false;
    cut_fired_ = true;
    return true;
}

std::uint64_t FaultState::next_random()
{
    // splitmix64: every partial effect follows from the cut's seed alone.
    std::uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

namespace
{

// Indexed by the value of PowerCut::At in both directions, so the order must follow the
// enumerators.
const char *const kKindNames[PowerCut::kKinds] = {"command", "flash",   "program", "erase", "sector", "page",
                                                  "efuse",   "restart", "cdrom",   "disk",  "opal"};

bool decimal(const std::string &s, std::uint64_t max, std::uint64_t *value)
{
    // strtoull would accept signs and leading spaces, hence the digit check. The largest 64-bit
    // value has 20 digits; a larger number of that length is caught by ERANGE.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno == ERANGE || v > max)
        return false;
    *value = v;
    return true;
}

} // namespace

const char *power_cut_kind_name(PowerCut::At at)
{
    const auto i = static_cast<std::size_t>(at);
    return i < PowerCut::kKinds ? kKindNames[i] : "?";
}

std::optional<PowerCut::At> power_cut_kind(const std::string &name)
{
    for (int i = 0; i < PowerCut::kKinds; ++i)
        if (name == kKindNames[i])
            return static_cast<PowerCut::At>(i);
    return std::nullopt;
}

// Takes "flash:3:seed=7:never" (a kind, then the count) or the older "3:512:never" (a count, then
// programmed bytes). "never" has to come last, since every field after it is rejected. *cut is
// written only on success.
bool parse_power_cut(const std::string &text, PowerCut *cut)
{
    std::vector<std::string> f;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = text.find(':', from);
        f.push_back(text.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    PowerCut p;
    std::uint64_t v = 0;
    std::size_t i = 0;
    const auto kind = power_cut_kind(f[0]);
    if (kind) {
        p.at = *kind;
        ++i;
    }
    if (i >= f.size() || !decimal(f[i], 0xFFFFFFFFu, &v) || v == 0)
        return false;
    p.nth = static_cast<std::uint32_t>(v);
    bool bytes = false, seed = false, never = false;
    for (++i; i < f.size(); ++i) {
        if (f[i] == "never" && !never) {
            never = true;
            p.comes_back = false;
        } else if (!kind && !bytes && !never && decimal(f[i], 0xFFFFFFFFu, &v)) {
            bytes = true;
            p.programmed_bytes = static_cast<std::uint32_t>(v);
        } else if (kind && !seed && !never && f[i].compare(0, 5, "seed=") == 0 &&
                   decimal(f[i].substr(5), ~std::uint64_t(0), &v)) {
            seed = true;
            p.seed = v;
        } else {
            return false;
        }
    }
    // The older form always says how much of the write reached the flash.
    if (!kind && !p.programmed_bytes)
        p.programmed_bytes = 0;
    *cut = p;
    return true;
}

std::optional<PageHalfLoss> FaultState::page_half_loss() const
{
    // Stays true until the next flash write is counted, so asking twice gives the same answer.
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
        // A read of 0x100 bytes at 0x100 against a range of 0x100 bytes at 0x180 inverts out[0x80]
        // to out[0xFF]. The whole read uses up one of the range's times, however many bytes
        // overlap.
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
