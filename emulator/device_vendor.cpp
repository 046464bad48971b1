// The bridge's vendor commands: 0xE2 reads and 0xE3 writes.
#include "emulator/device.h"

#include "emulator/bytes.h"
#include "emulator/checkcondition.h"
#include "emulator/timing.h"

#include <algorithm>
#include <cstring>

namespace emu
{

namespace
{

[[noreturn]] void unknown()
{
    throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidOpcode, 0};
}
[[noreturn]] void bad_field()
{
    throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
}
[[noreturn]] void bad_address()
{
    throw CheckCondition{sense::kIllegalRequest, sense::kAscAddressOutOfRange, 0};
}

void require_length(std::uint32_t length, std::uint32_t wanted)
{
    if (length != wanted)
        bad_field();
}

void require_zero(std::uint32_t parameter)
{
    if (parameter != 0)
        bad_field();
}

// Vendor commands that only running firmware knows; the boot ROM rejects them.
bool firmware_only_read(std::uint8_t code)
{
    switch (code) {
    case 0xA5:
    case 0xA6:
    case 0xA8:
    case 0xB5:
    case 0xC3:
    case 0xCA:
    case 0xCB:
        return true;
    default:
        return false;
    }
}

bool firmware_only_write(std::uint8_t code)
{
    return code == 0x27 || code == 0x4B;
}

// Throws the Opal method status the way the bridge reports it in sense data.
void opal_result(std::uint8_t status)
{
    if (status != 0)
        throw CheckCondition{sense::kVendorSpecific, sense::kAscOpalStatus, status};
}

} // namespace

std::uint32_t Device::vendor_read(const std::uint8_t *cdb, std::uint8_t *data, std::uint32_t length,
                                  std::uint64_t *extra_us)
{
    const std::uint8_t code = cdb[4];
    const std::uint32_t address = le32(cdb + 8);
    if (!firmware() && firmware_only_read(code))
        unknown();

    switch (code) {
    case 0x92: // device memory
        if (length == 0 || length > max_transfer())
            bad_field();
        read_memory(address, data, length, extra_us);
        return length;
    case 0x96: // eFuse bytes
        if (length != 1 && length != 4)
            bad_field();
        if (std::uint64_t(address) + length > Efuse::kSize)
            bad_address();
        for (std::uint32_t i = 0; i < length; ++i)
            data[i] = efuse_.read(std::uint16_t(address + i));
        return length;
    case 0xA2: // register or RAM
        if (is_register(address)) {
            require_length(length, 4);
            if (address % 4 != 0)
                bad_address();
            put_le32(data, read_register(address));
            return 4;
        } else {
            if (length == 0 || length > max_transfer())
                bad_field();
            const std::uint8_t *p = ram(address, length);
            if (!p)
                bad_address();
            std::memcpy(data, p, length);
            return length;
        }
    case 0xA5: // version record of the running firmware
        require_zero(address);
        require_length(length, 20);
        std::memcpy(data, version_.data(), 20);
        return 20;
    case 0xA6: // boot state
        require_zero(address);
        require_length(length, 1);
        data[0] = mode_ == BootMode::Normal ? 1 : 2;
        return 1;
    case 0xA8: // Opal query
        require_zero(address);
        // Cut by the power, the query is answered by nobody.
        if (cut_during(FaultState::bit(PowerCut::At::Opal)))
            return 0;
        opal_result(opal_->query(cdb[5], data, length));
        return length;
    case 0xB5: { // firmware debug variables
        require_zero(address);
        require_length(length, 116);
        std::memset(data, 0, 116);
        put_le32(data, std::uint32_t(attach_count_));
        data[4] = std::uint8_t(mode_);
        data[5] = hw_dma_ ? 1 : 0;
        data[6] = unlocked_ ? 1 : 0;
        data[7] = presents_ == Presentation::CdRom ? 1 : 0;
        put_le32(data + 8, boot_control_);
        put_le32(data + 12, std::uint32_t(history_.size()));
        return 116;
    }
    case 0xC2: // flash identification
        require_zero(address);
        require_length(length, 4);
        std::memcpy(data, config_.flash_id.data(), 4);
        return 4;
    case 0xC3: // IC UUID, read by the firmware from the eFuse
        require_zero(address);
        require_length(length, 4);
        for (std::uint16_t i = 0; i < 4; ++i)
            data[i] = efuse_.read(Efuse::kIcUuidOffset + i);
        return 4;
    case 0xCA: // largest transfer
        if (address != 2)
            bad_field();
        require_length(length, 4);
        put_le32(data, config_.max_transfer);
        return 4;
    case 0xCB: // hardware DMA state
        require_zero(address);
        require_length(length, 1);
        data[0] = hw_dma_ ? 1 : 0;
        return 1;
    default:
        unknown();
    }
}

std::uint32_t Device::vendor_write(const std::uint8_t *cdb, const std::uint8_t *data, std::uint32_t length,
                                   std::uint64_t *extra_us, bool *power_cut)
{
    const std::uint8_t code = cdb[4];
    const std::uint32_t address = le32(cdb + 8);
    if (!firmware() && firmware_only_write(code))
        unknown();

    switch (code) {
    case 0x01: // start the boot ROM's update mode at the next restart
        if (address != 0x2379)
            bad_field();
        require_length(length, 1);
        if (data[0] != 0)
            bad_field();
        rom_request_ = true;
        cut_during(FaultState::bit(PowerCut::At::Restart));
        return 1;
    case 0x10: // set the write address of the next 0x11
        require_length(length, 4);
        if (le32(data) != address || address % 4096 != 0)
            bad_field();
        write_address_ = address;
        return 4;
    case 0x11: { // write data at the set address
        require_zero(address);
        if (length == 0 || length % 4096 != 0 || length > max_transfer())
            bad_field();
        if (!write_address_)
            throw CheckCondition{sense::kIllegalRequest, sense::kAscSequenceError, 0};
        const std::uint32_t at = *write_address_;
        write_address_.reset();
        write_memory(at, data, length, extra_us, power_cut);
        return length;
    }
    case 0x17: // program one eFuse byte
        require_length(length, 1);
        if (address >= Efuse::kSize)
            bad_address();
        if (efuse_.programmed(std::uint16_t(address)))
            throw CheckCondition{sense::kDataProtect, sense::kAscAlreadyProgrammed, 0x01};
        *extra_us += config_.timing.efuse_program_us;
        if (cut_during(FaultState::bit(PowerCut::At::EfuseBurn))) {
            // Some of the bits it burns (the zero bits of the value) are burnt.
            const std::uint8_t burnt = std::uint8_t(~data[0] & faults_.next_random());
            efuse_.bytes()[address] = std::uint8_t(~burnt);
            return 1;
        }
        efuse_.program(std::uint16_t(address), data[0]);
        return 1;
    case 0x23: // register or RAM
        if (is_register(address)) {
            require_length(length, 4);
            if (address % 4 != 0)
                bad_address();
            write_register(address, le32(data));
            return 4;
        } else {
            if (length == 0 || length > max_transfer())
                bad_field();
            std::uint8_t *p = ram(address, length);
            if (!p)
                bad_address();
            std::memcpy(p, data, length);
            return length;
        }
    case 0x27: // Opal action
        require_zero(address);
        if (length > max_transfer())
            bad_field();
        // Cut by the power, the action has taken effect or not.
        if (cut_during(FaultState::bit(PowerCut::At::Opal)) && (faults_.next_random() & 1))
            return length;
        opal_result(opal_->action(cdb[5], data, length, hw_dma_));
        return length;
    case 0x30: // restart; the bridge leaves the bus once it has answered
        require_zero(address);
        require_length(length, 1);
        restart_pending_ = true;
        cut_during(FaultState::bit(PowerCut::At::Restart));
        return 1;
    case 0x4B: // hardware DMA on or off
        require_zero(address);
        require_length(length, 1);
        if (data[0] > 1)
            bad_field();
        hw_dma_ = data[0] == 1;
        return 1;
    default:
        unknown();
    }
}

} // namespace emu
