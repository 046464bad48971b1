// The drive behind the bridge as the bridge's Opal requests see it: plain, or
// a self-encrypting drive with MSID, ownership, locking SP, one locking range
// and a shadow MBR. The bridge firmware runs the Opal methods itself; the host
// only sends request codes with a credential.
//
// Each request returns 0 or the Opal method status that the bridge reports in
// the sense data (1 not authorized, 3 SP busy, 9 insufficient space,
// 12 invalid parameter, 18 authority locked out, 63 failed). A request the
// bridge does not take at all (unknown code, wrong length) throws
// CheckCondition.
//
// Flag byte 2 of the discovery reply, as this bridge fills it:
//   0x10  an Opal drive with a shadow MBR table that the bridge can drive;
//   0x08  the drive is owned by someone else: the MSID no longer authenticates;
//   0x04  the drive keeps its shadow MBR enabled by itself (set from the
//         factory, cannot be turned off or on by the host, so enabling it is
//         never needed).
// A host can use the shadow MBR of a drive with 0x10 set and 0x08, 0x04 clear.
//
// Authentications (every action except the MSID check) count failures; after
// try_limit consecutive failures the authority is locked out and every
// authentication answers 18 until the drive is power-cycled (re-plug). The MSID
// check (action 11) is a comparison made by the bridge, not an
// authentication: it answers 0 when the shadow MBR is enabled and the given
// credential is the locking SP's admin credential, 63 otherwise.
#pragma once

#include "emulator/blockstore.h"
#include "emulator/config.h"
#include "emulator/opalstate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu
{

class OpalDrive
{
public:
    // `table_path`: file that keeps the shadow MBR table; empty keeps it in memory.
    OpalDrive(const OpalConfig &config, const std::string &table_path);

    std::uint8_t query(std::uint8_t code, std::uint8_t *out, std::uint32_t length);
    std::uint8_t action(std::uint8_t code, const std::uint8_t *data, std::uint32_t length, bool hw_dma_on);
    void power_cycle();

    // The host sees the shadow MBR in place of the first blocks of the disk.
    bool shadow_active() const { return config_.present && mbr_enabled_ && !mbr_done_; }
    std::uint64_t table_size() const { return table_.size(); }
    bool read_table(std::uint64_t offset, std::uint8_t *out, std::uint64_t length) const;
    OpalState state() const;

    // Persistent drive state as text lines, and back.
    std::string save() const;
    void load(const std::string &text);

private:
    std::uint8_t authenticate(const std::string &credential, const std::string &pin);
    void factory_reset();

    OpalConfig config_;
    BlockStore table_;
    std::string sid_pin_;
    std::string admin_pin_;
    bool owned_ = false;
    bool locking_active_ = false;
    bool range_set_up_ = false;
    bool mbr_enabled_ = false;
    bool mbr_done_ = false;
    bool locked_out_ = false;
    bool first_power_ = true;
    std::uint32_t failed_ = 0;
    std::uint64_t mbr_high_ = 0;
};

} // namespace emu
