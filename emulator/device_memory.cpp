// The device address space that commands 0x92, 0x10 / 0x11, 0xA2 and 0x23
// reach: the signature sector, the flash window, RAM and the registers.
// The window passes on every address bit below the window bit: a part above
// 16 MiB is driven with 4-byte addresses, so each byte of it has one window
// address and nothing written past 16 MiB lands on the firmware at its start.
// (An image's own segment addresses keep the image format's 24 bits.)
#include "emulator/device.h"

#include "emulator/checkcondition.h"
#include "emulator/pageidentity.h"
#include "emulator/signatureblock.h"
#include "emulator/timing.h"

#include <algorithm>
#include <cstring>

namespace emu
{

namespace
{

[[noreturn]] void bad_address()
{
    throw CheckCondition{sense::kIllegalRequest, sense::kAscAddressOutOfRange, 0};
}

constexpr std::uint32_t kWindowSpan = 0x10000000;

bool in_window(std::uint32_t address)
{
    return address >= Device::kFlashWindow && address - Device::kFlashWindow < kWindowSpan;
}

bool within(std::uint64_t address, std::uint64_t length, std::uint64_t base, std::uint64_t size)
{
    return address >= base && address - base <= size && length <= size - (address - base);
}

// Register offsets in the miscellaneous block.
constexpr std::uint32_t kPackage = 16;
constexpr std::uint32_t kInternalId = 196;
constexpr std::uint32_t kHardwareId = 200;
constexpr std::uint32_t kTrackId = 216;
constexpr std::uint32_t kBootControl = 248;
constexpr std::uint32_t kMiscSize = 0x1000;

} // namespace

std::uint8_t *Device::ram(std::uint32_t address, std::uint32_t length)
{
    if (within(address, length, kRamBase, kRamSize))
        return ram_.data() + (address - kRamBase);
    if (within(address, length, kOpalRamBase, kOpalRamSize))
        return opal_ram_.data() + (address - kOpalRamBase);
    return nullptr;
}

void Device::read_memory(std::uint32_t address, std::uint8_t *out, std::uint32_t length,
                         std::uint64_t *extra_us)
{
    if (within(address, length, kSignatureAddress, sector_.size())) {
        std::memcpy(out, sector_.data() + (address - kSignatureAddress), length);
        *extra_us += flash_read_us(config_.timing, length);
        // Running the normal firmware, this read opens flash writes.
        if (mode_ == BootMode::Normal && address == kSignatureAddress && length == 96)
            unlocked_ = true;
        return;
    }
    if (in_window(address)) {
        const std::uint32_t offset = address - kFlashWindow;
        if (!flash_.contains(offset, length))
            bad_address();
        flash_.read(offset, out, length);
        faults_.corrupt_readback(offset, out, length);
        *extra_us += flash_read_us(config_.timing, length);
        return;
    }
    if (const std::uint8_t *p = ram(address, length)) {
        std::memcpy(out, p, length);
        // The boot ROM and the golden firmware open flash writes with this read.
        if (mode_ != BootMode::Normal && address == kRomUnlockAddress && length == 24)
            unlocked_ = true;
        return;
    }
    bad_address();
}

void Device::write_memory(std::uint32_t address, const std::uint8_t *data, std::uint32_t length,
                          std::uint64_t *extra_us, bool *power_cut)
{
    const bool to_sector = address == kSignatureAddress && length == sector_.size();
    const bool to_flash = in_window(address);
    if (to_sector || to_flash) {
        const std::uint32_t offset = to_flash ? address - kFlashWindow : 0;
        if (to_flash && !flash_.contains(offset, length))
            bad_address();
        if (!unlocked_)
            throw CheckCondition{sense::kDataProtect, sense::kAscWriteProtected, 0};
        unsigned kinds = FaultState::bit(PowerCut::At::FlashWrite) |
                         FaultState::bit(PowerCut::At::FlashProgram) | FaultState::bit(PowerCut::At::Erase);
        if (to_sector) {
            kinds |= FaultState::bit(PowerCut::At::SignatureSector);
            if (!std::equal(data + 2048, data + sector_.size(), sector_.begin() + 2048))
                kinds |= FaultState::bit(PowerCut::At::PageWrite);
        } else {
            const PageIdentity page = PageIdentity::decode(sector_.data() + 2048, 2048);
            if (page.cdrom_enabled() && std::uint64_t(offset) + length > page.cdrom_offset())
                kinds |= FaultState::bit(PowerCut::At::CdromWrite);
        }
        *extra_us += flash_write_us(config_.timing, offset, length);
        if (cut_during(kinds)) {
            *power_cut = true;
            const PowerCut &cut = *faults_.power_cut();
            if (cut.at == PowerCut::At::FlashWrite && cut.programmed_bytes) {
                // The older form: every sector erased, so many bytes programmed.
                const std::uint32_t programmed = std::min(length, *cut.programmed_bytes);
                if (to_flash) {
                    flash_.write(offset, data, length, programmed);
                } else {
                    std::fill(sector_.begin(), sector_.end(), 0xFF);
                    std::copy_n(data, programmed, sector_.begin());
                }
            } else {
                const CutPhase phase = cut.at == PowerCut::At::Erase          ? CutPhase::Erase
                                       : cut.at == PowerCut::At::FlashProgram ? CutPhase::Program
                                                                              : CutPhase::Any;
                const auto random = [this] { return faults_.next_random(); };
                if (to_flash)
                    write_interrupted(flash_.bytes().data(), flash_.capacity(), offset, data, length, phase,
                                      random);
                else
                    write_interrupted(sector_.data(), sector_.size(), 0, data, length, phase, random);
            }
            // A golden block that reached the sector whole is one the bridge has seen written.
            if (to_sector && std::equal(data, data + SignatureBlock::kSize, sector_.begin()) &&
                SignatureBlock::parse(sector_.data()).boot_kind() == BootMode::Golden)
                std::copy_n(sector_.begin(), SignatureBlock::kSize, golden_block_.begin());
        } else if (to_flash) {
            flash_.write(offset, data, length, length);
        } else {
            std::copy_n(data, sector_.size(), sector_.begin());
            if (SignatureBlock::parse(sector_.data()).boot_kind() == BootMode::Golden)
                std::copy_n(sector_.begin(), SignatureBlock::kSize, golden_block_.begin());
        }
        if (const auto loss = faults_.page_half_loss()) {
            for (auto it = sector_.begin() + 2048; it != sector_.end(); ++it)
                *it = loss->kind == PageHalfLoss::Kind::Erased ? std::uint8_t(0xFF) : std::uint8_t(~*it);
        }
        return;
    }
    if (within(address, length, kSignatureAddress, sector_.size()))
        throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0}; // the sector goes whole
    std::uint8_t *p = ram(address, length);
    if (!p)
        bad_address();
    std::memcpy(p, data, length);
}

bool Device::cut_during(unsigned kinds)
{
    if (faults_.on_operation(kinds))
        cutting_ = true;
    return cutting_;
}

bool Device::is_register(std::uint32_t address) const
{
    const std::uint32_t base = config_.model.misc_base;
    return (address >= base && address - base < kMiscSize) || address == kLinkStateRegister;
}

std::uint32_t Device::read_register(std::uint32_t address) const
{
    if (address == kLinkStateRegister) // bits 0..2: 0 high speed, 4 super speed; upper bits carry other state
        return 0x00010100u | (link_ == LinkSpeed::Super ? 4u : 0u);
    const std::uint32_t base = config_.model.misc_base;
    const ModelIdentity &m = config_.model;
    switch (address - base) {
    case kPackage:
        // The package field is bits 27..29 in the first register layout and
        // bits 28..29 in the second; the other bits hold unrelated state.
        if (base == 0xB3500000u)
            return 0x8000A5A5u | std::uint32_t(m.package_type & 7) << 27;
        return 0x8800A5A5u | std::uint32_t(m.package_type & 3) << 28;
    case kInternalId:
        return 0x5A001234u | std::uint32_t(m.internal_id) << 16;
    case kHardwareId:
        return std::uint32_t(m.hardware_id) << 16 | m.hw_revision;
    case kTrackId:
        return track_id_;
    case kBootControl:
        return boot_control_;
    default: {
        auto it = scratch_registers_.find(address);
        return it == scratch_registers_.end() ? 0 : it->second;
    }
    }
}

void Device::write_register(std::uint32_t address, std::uint32_t value)
{
    if (address == kLinkStateRegister)
        return;
    switch (address - config_.model.misc_base) {
    case kPackage:
    case kInternalId:
    case kHardwareId:
        return; // read-only identification
    case kTrackId:
        track_id_ = value;
        return;
    case kBootControl:
        boot_control_ = value;
        return;
    default:
        scratch_registers_[address] = value;
    }
}

} // namespace emu
