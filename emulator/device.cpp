// Power, boot selection and what the bridge presents.
#include "emulator/device.h"

#include "emulator/hostfile.h"
#include "emulator/log.h"
#include "emulator/signatureblock.h"

#include <algorithm>
#include <cstring>

namespace emu
{

// Builds the storage and fills it from the configuration, but leaves the bridge off the bus: the
// mode and what it presents are settled in come_up().
Device::Device(const EnclosureConfig &config)
    : config_(config), flash_(config.flash_capacity), faults_(config.faults), ram_(kRamSize, 0),
      opal_ram_(kOpalRamSize, 0)
{
    sector_.fill(0xFF);
    golden_block_.fill(0xFF);
    efuse_.set_ic_uuid(config_.ic_uuid);
    // Presets go in after the IC UUID, so one aimed at the UUID's bytes wins. Offsets beyond the
    // eFuse are ignored.
    for (const auto &preset : config_.faults.efuse_preset)
        if (preset.first < Efuse::kSize)
            efuse_.bytes()[preset.first] = preset.second;
    track_id_ = config_.track_id;
    // A disk image that cannot be opened does not stop construction; an empty path selects storage
    // in memory.
    try {
        disk_ = std::make_unique<BlockStore>(config_.disk_image_path, config_.disk_size);
    } catch (const std::exception &e) {
        log(LogSeverity::Error, "Device::Device", std::string(e.what()) + "; the disk is kept in memory");
        disk_ = std::make_unique<BlockStore>(std::string(), config_.disk_size);
    }
    if (!config_.state_dir.empty())
        hostfile::make_folder(config_.state_dir);
    const std::string table =
        config_.state_dir.empty() || !config_.opal.present ? std::string() : config_.state_dir + "/mbr.bin";
    try {
        opal_ = std::make_unique<OpalDrive>(config_.opal, table);
    } catch (const std::exception &e) {
        log(LogSeverity::Error, "Device::Device",
            std::string(e.what()) + "; the MBR table is kept in memory");
        opal_ = std::make_unique<OpalDrive>(config_.opal, std::string());
    }

    // At most one image is written to the signature sector, since boot_from holds a single value.
    // With boot_from unset, the sector's lower half stays erased although the images are in flash.
    if (!config_.golden_image.empty())
        install_image(config_.golden_image, config_.boot_from == BootMode::Golden);
    if (!config_.normal_image.empty())
        install_image(config_.normal_image, config_.boot_from == BootMode::Normal);
    // The page fills the upper half from byte 2048. install_image() writes the lower half only, so
    // neither overwrites the other.
    if (!config_.parameter_page.empty())
        std::copy_n(config_.parameter_page.begin(),
                    std::min<std::size_t>(2048, config_.parameter_page.size()), sector_.begin() + 2048);
}

// Places the image in flash and keeps its first 2048 bytes as a signature block. A golden block is
// also remembered in golden_block_, even when boot is false, so that select_boot() can fall back
// to it. Returns -1 when the image cannot be placed, else 0.
int Device::install_image(const std::vector<std::uint8_t> &image, bool boot)
{
    if (!place_image(image, flash_))
        return -1;
    const auto kind = SignatureBlock::parse(image.data()).boot_kind();
    if (kind == BootMode::Golden)
        std::copy_n(image.begin(), 2048, golden_block_.begin());
    if (boot)
        std::copy_n(image.begin(), 2048, sector_.begin());
    return 0;
}

// ---- power and the bus ----

bool Device::plug()
{
    if (bus_ == Bus::Present)
        return true;
    power_on();
    return true;
}

// A cold start: clears boot control and any boot-ROM request, and power-cycles the Opal drive,
// before the common come_up() path selects what to boot.
void Device::power_on()
{
    boot_control_ = 0;
    rom_request_ = false;
    opal_->power_cycle();
    come_up(std::nullopt);
}

void Device::unplug()
{
    bus_ = Bus::Gone;
    reattach_delay_us_ = 0;
    power_lost_ = true;
}

// Says nothing about power: callers whose device also loses power set power_lost_ themselves.
void Device::leave_bus(bool returning)
{
    bus_ = returning ? Bus::Returning : Bus::Gone;
    reattach_delay_us_ = returning ? config_.timing.reenumeration_us : 0;
}

// Finishes a return that leave_bus(true) began. In the other two states it changes nothing and
// just tells whether the bridge is present.
bool Device::reattach()
{
    if (bus_ != Bus::Returning)
        return bus_ == Bus::Present;
    // Taken and cleared before anything else, so a scripted restart fault affects one return only.
    const std::optional<RestartFault> fault = pending_restart_fault_;
    pending_restart_fault_.reset();
    if (fault && fault->never) {
        bus_ = Bus::Gone;
        return false;
    }
    if (power_lost_) {
        power_lost_ = false;
        power_on();
    } else {
        come_up(fault ? fault->comes_back_as : std::nullopt);
    }
    return true;
}

// ---- boot ----

BootMode Device::select_boot() const
{
    // An explicit boot-ROM request wins over whatever the signature sector selects.
    if (rom_request_)
        return BootMode::Rom;
    const std::uint8_t chip = config_.model.chip_id;
    const auto kind = SignatureBlock::parse(sector_.data()).boot_kind();
    if (!kind || *kind == BootMode::Rom)
        return BootMode::Rom;
    // The block alone is not enough: the image in flash must also check out for this controller's
    // chip id.
    if (image_boots(sector_.data(), flash_, chip))
        return *kind;
    // The requested image does not check out: the golden image, if any, takes over.
    if (*kind == BootMode::Normal &&
        SignatureBlock::parse(golden_block_.data()).boot_kind() == BootMode::Golden &&
        image_boots(golden_block_.data(), flash_, chip))
        return BootMode::Golden;
    return BootMode::Rom;
}

// The common end of a power-on and a restart: picks the mode, resets the session and puts the
// bridge on the bus. A forced mode skips the image checks of select_boot().
void Device::come_up(std::optional<BootMode> forced)
{
    mode_ = forced ? *forced : select_boot();
    // A foreign stick has no boot ROM to show, so this overrides even a forced mode.
    if (!config_.bridge)
        mode_ = BootMode::Normal;
    // The request has served its purpose in select_boot(); left set, it would send the next
    // restart to the boot ROM too.
    rom_request_ = false;
    // RAM does not survive a restart; registers in the always-on block
    // (track ID, boot control) do.
    std::fill(ram_.begin(), ram_.end(), 0);
    std::fill(opal_ram_.begin(), opal_ram_.end(), 0);

    version_.fill(0);
    if (mode_ != BootMode::Rom && config_.bridge) {
        // False after a fallback: the sector still asks for Normal while the mode is Golden, so
        // the version must come from golden_block_ instead.
        const bool from_sector = SignatureBlock::parse(sector_.data()).boot_kind() == mode_;
        if (mode_ == BootMode::Golden && from_sector)
            std::copy_n(sector_.begin(), 2048, golden_block_.begin());
        const std::uint8_t *block = from_sector ? sector_.data() : golden_block_.data();
        std::copy_n(block + 76, 20, version_.begin());
        // The parameter page is read from the signature sector even when the golden fallback
        // supplied the boot block.
        page_ = PageIdentity::decode(sector_.data() + 2048, 2048);
    } else {
        page_ = PageIdentity{};
    }
    // Has to follow the clearing of RAM, which would otherwise wipe the structure again.
    refresh_version_structure();

    // Bit 0 of boot control holds the link at High whatever the configuration says; bit 0x40 below
    // keeps the CD-ROM hidden.
    link_ = (boot_control_ & 0x01) ? LinkSpeed::High : config_.link;
    presents_ = Presentation::Disk;
    // The offset must lie inside the flash, because block_count() subtracts it from the capacity
    // without a check.
    if (mode_ == BootMode::Normal && config_.bridge && page_.cdrom_enabled() && !(boot_control_ & 0x40) &&
        page_.cdrom_offset() < flash_.capacity())
        presents_ = Presentation::CdRom;

    unlocked_ = false;
    hw_dma_ = true;
    write_address_.reset();
    last_sense_.fill(0);
    bus_ = Bus::Present;
    reattach_delay_us_ = 0;
    ++attach_count_;
}

// Writes 24 bytes at the model's version address: a four-byte tag, then the 20 version bytes taken
// from the boot block. They are zero in the boot ROM.
void Device::refresh_version_structure()
{
    std::uint8_t *v = ram(config_.model.version_address, 24);
    if (!v)
        return;
    const std::uint8_t tag[4] = {'V', 'E', 'R', 0};
    std::memcpy(v, tag, 4);
    std::memcpy(v + 4, version_.data(), 20);
}

// ---- what it presents ----

UsbIdentity Device::usb_identity() const
{
    if (mode_ == BootMode::Rom)
        return config_.rom_usb;
    // Page values replace the configured defaults field by field, so a page may set the serial
    // alone.
    UsbIdentity id = config_.firmware_usb;
    if (page_.vendor_id)
        id.vendor_id = *page_.vendor_id;
    if (page_.product_id)
        id.product_id = *page_.product_id;
    if (page_.bcd_device)
        id.bcd_device = *page_.bcd_device;
    if (page_.manufacturer)
        id.manufacturer = *page_.manufacturer;
    if (page_.product)
        id.product = *page_.product;
    if (page_.serial)
        id.serial = *page_.serial;
    return id;
}

std::string Device::inquiry_vendor() const
{
    return firmware() && page_.scsi_vendor ? *page_.scsi_vendor : config_.inquiry_vendor;
}

std::string Device::inquiry_product() const
{
    return firmware() && page_.scsi_product ? *page_.scsi_product : config_.inquiry_product;
}

// Counts in units of block_size(): 512 bytes for the disk, 2048 for the CD-ROM. The boot ROM
// reports no blocks.
std::uint64_t Device::block_count() const
{
    if (presents_ == Presentation::Disk)
        return mode_ == BootMode::Rom && config_.bridge ? 0 : disk_->size() / 512;
    // The CD-ROM: the ISO image's own volume size when its primary volume
    // descriptor is there, else the rest of the flash.
    const std::uint32_t at = page_.cdrom_offset();
    // For 8 MiB of flash and a CD-ROM at 1 MiB this is 7340032 / 2048 = 3584 blocks.
    const std::uint64_t room = (flash_.capacity() - at) / 2048;
    // The descriptor sits in sector 16 of the image, 32768 bytes in. The 64-bit sum cannot wrap,
    // and 88 bytes reach past the volume size field at 80.
    const std::uint64_t pvd = std::uint64_t(at) + 16 * 2048;
    if (flash_.contains(pvd, 88)) {
        const std::uint8_t *p = flash_.bytes().data() + pvd;
        if (p[0] == 1 && std::memcmp(p + 1, "CD001", 5) == 0) {
            const std::uint64_t blocks = std::uint64_t(p[80]) | std::uint64_t(p[81]) << 8 |
                                         std::uint64_t(p[82]) << 16 | std::uint64_t(p[83]) << 24;
            // An image that claims more than the flash can hold is cut to the room, so accepted
            // reads stay inside the flash.
            return std::min(blocks, room);
        }
    }
    return room;
}

std::uint32_t Device::max_transfer() const
{
    if (mode_ == BootMode::Rom)
        return kRomMaxTransfer;
    return std::max<std::uint32_t>(config_.max_transfer, 4096);
}

} // namespace emu
