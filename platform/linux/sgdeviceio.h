// Device I/O by SG_IO on the SCSI generic node of a disk or CD-ROM.
//
// The generic node opened read-write passes vendor commands without
// CAP_SYS_RAWIO (the block nodes filter them); the block node is used only
// when the sg driver offers no node. Every request is checked against the
// device's hardware transfer limit before it is sent, and the ioctl runs
// with all signals blocked, so that a signal can never make the kernel
// issue a vendor command a second time.
#pragma once

#include "platform/deviceio.h"
#include "platform/linux/bridgeregistry.h"
#include "platform/linux/sysfs.h"

#include <scsi/sg.h>

#include <functional>
#include <map>
#include <mutex>

namespace lnx
{

class SgDeviceIo : public platform::DeviceIo
{
public:
    // The system call, replaceable for tests: returns the ioctl's result
    // and sets errno as the kernel does.
    using IoctlFn = std::function<int(int fd, sg_io_hdr_t *header)>;

    SgDeviceIo(SystemRoots roots, BridgeRegistry *registry, IoctlFn ioctlFn = {});
    ~SgDeviceIo() override;

    std::uint32_t open(const std::string &devicePath, platform::NativeHandle *handle) override;
    std::uint32_t close(platform::NativeHandle handle) override;
    std::uint32_t passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                              platform::PassThroughResult *result) override;
    std::uint32_t queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property) override;
    std::uint32_t queryStorageNumber(const std::string &path, platform::StorageNumber *number) override;
    // From the opened node itself (its device number), not from its name.
    std::uint32_t queryUsbIdentity(platform::NativeHandle handle,
                                   platform::UsbDeviceIdentity *identity) override;

private:
    struct Open {
        std::string node;            // what was opened
        std::uint64_t maxBytes = 0;  // hardware transfer limit; 0 = unknown
        std::uint32_t alignment = 0; // DMA alignment mask
        std::string usbIdentity;     // BridgeRegistry::identity of the USB device
    };
    bool lookup(platform::NativeHandle handle, Open *open);

    SystemRoots m_roots;
    BridgeRegistry *m_registry;
    IoctlFn m_ioctl;
    std::mutex m_mutex;
    std::map<platform::NativeHandle, Open> m_open;
};

// The hardware transfer limit of a block device folder in bytes
// (queue/max_hw_sectors_kb), capped below the sg driver's own 256 MiB
// limit; 0 when unknown.
std::uint64_t max_transfer_bytes(const std::string &blockSyspath);

// The DMA alignment mask (queue/dma_alignment); 511 when unknown, the
// value the USB storage drivers set.
std::uint32_t dma_alignment_mask(const std::string &blockSyspath);

} // namespace lnx
