/*
 * Sends SCSI commands through SG_IO and turns their outcome into platform error codes. The file
 * descriptor serves as the handle: open() stores the node, its limits and its USB identity under
 * it, and later calls look it up first, so an unknown handle is refused before any system call.
 * passThrough also tells the registry when a reply identifies a bridge, which the safety gate
 * later requires of a disk. m_mutex guards the table of handles, not the running ioctl, so a
 * handle must not be closed while a command on it is under way.
 */
#include "platform/linux/sgdeviceio.h"

#include "common/log.h"
#include "platform/errors.h"
#include "platform/linux/safetygate.h"
#include "platform/linux/sgoutcome.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lnx
{

namespace
{

int system_ioctl(int fd, sg_io_hdr_t *header)
{
    return ::ioctl(fd, SG_IO, header);
}

// A queue attribute as the kernel writes it: decimal digits only (read_attr
// has dropped the line break), at most `max`. Signs, blanks, a NUL inside
// the text or anything after the digits make it unknown.
bool read_decimal(const std::string &text, unsigned long long max, unsigned long long *value)
{
    // `value` is written only on success, so callers keep their own default when the text is
    // refused.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = 0;
    for (const char c : text) {
        const unsigned digit = unsigned(c - '0');
        // Tests v * 10 + digit against `max` without computing it, so nothing overflows. With max
        // 65535 and v 6553, digit 5 passes (65530 / 10 = 6553) and digit 6 does not (65529 / 10 =
        // 6552). `max` must be at least 9, or the subtraction could wrap.
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

} // namespace

std::uint64_t max_transfer_bytes(const std::string &blockSyspath)
{
    const std::uint64_t sgLimit = (256ull << 20) - 512;
    unsigned long long kb = 0;
    // The 0 returned for a missing, malformed or zero value makes check_request skip its size
    // test.
    if (!read_decimal(read_attr(blockSyspath, "queue/max_hw_sectors_kb"), ~0ull, &kb) || kb == 0)
        return 0;
    // Compared in KiB before multiplying, so a huge value cannot overflow: 240 gives 245760 bytes,
    // while anything above 262143 gives the cap.
    return kb > sgLimit / 1024 ? sgLimit : kb * 1024ull;
}

std::uint32_t dma_alignment_mask(const std::string &blockSyspath)
{
    unsigned long long v = 0;
    // A readable 0 is a valid mask and is kept; text that is no number, or one above 65535, gives
    // 511.
    if (!read_decimal(read_attr(blockSyspath, "queue/dma_alignment"), 0xffff, &v))
        return 511;
    return std::uint32_t(v);
}

// The registry is not owned and must outlive this object; with a null one, replies are simply not
// recorded. An empty ioctlFn selects the real system call.
SgDeviceIo::SgDeviceIo(SystemRoots roots, BridgeRegistry *registry, IoctlFn ioctlFn)
    : m_roots(std::move(roots)), m_registry(registry), m_ioctl(ioctlFn ? std::move(ioctlFn) : system_ioctl)
{
}

// Closes what callers left open. No lock is taken, so no other thread may still be using the
// object.
SgDeviceIo::~SgDeviceIo()
{
    for (auto &entry : m_open)
        ::close(int(entry.first));
}

std::uint32_t SgDeviceIo::open(const std::string &devicePath, platform::NativeHandle *handle)
{
    *handle = platform::kInvalidHandle;
    BlockNode node;
    // Only whole devices of a known kind are opened; a partition path is reported as not found.
    if (!find_block_node(m_roots, devicePath, &node) || node.kind == 0 || node.partition != 0)
        return platform::kErrorFileNotFound;
    Open info;
    info.node = sg_node_of(m_roots, node);
    if (info.node.empty())
        info.node = m_roots.dev + "/" + node.name;
    // The limits come from the block device's folder even when the generic node is the one opened.
    info.maxBytes = max_transfer_bytes(node.syspath);
    info.alignment = dma_alignment_mask(node.syspath);
    // Fixed at open time: a later reply is credited to the device that stood here then, whereas
    // queryUsbIdentity looks it up anew.
    info.usbIdentity = BridgeRegistry::identity(usb_device_above(m_roots, node.syspath));

    const int fd = ::open(info.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because logging may change errno.
        const int err = errno;
        MP_LOG(LogLevel::Warning, "SgDeviceIo::open", "%s: %s (errno %d)", info.node.c_str(),
               std::strerror(err), err);
        // sg_errno_result would fold EBUSY into the general failure, so it is singled out here for
        // callers to tell a busy device from a broken one.
        return err == EBUSY ? std::uint32_t(platform::kErrorBusy) : sg_errno_result(err);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open[fd] = info;
    *handle = fd;
    return platform::kErrorSuccess;
}

std::uint32_t SgDeviceIo::close(platform::NativeHandle handle)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry goes before the descriptor is closed: the kernel may hand the same number to
        // another open() at once, and erasing afterwards could remove that one's entry. A second
        // close of a handle stops here.
        if (m_open.erase(handle) == 0)
            return platform::kErrorInvalidHandle;
    }
    ::close(int(handle));
    return platform::kErrorSuccess;
}

bool SgDeviceIo::lookup(platform::NativeHandle handle, Open *open)
{
    // Copies the entry out, so the lock is not held during a command that may take as long as its
    // timeout.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(handle);
    if (it == m_open.end())
        return false;
    *open = it->second;
    return true;
}

// The return value repeats result->systemError, which covers transport only. A command the device
// itself rejects returns success, with the verdict in scsiStatus and sense, so callers must look
// at both.
std::uint32_t SgDeviceIo::passThrough(platform::NativeHandle handle,
                                      const platform::PassThroughRequest &request,
                                      platform::PassThroughResult *result)
{
    *result = platform::PassThroughResult();
    Open info;
    if (!lookup(handle, &info))
        return result->systemError = platform::kErrorInvalidHandle;
    // This also bounds cdbLength, which the copy into the fixed cdb array below relies on.
    if (std::uint32_t refused = check_request(request, info.maxBytes)) {
        MP_LOG(LogLevel::Critical, "SgDeviceIo::passThrough",
               "%s: request refused before sending (cdb %u bytes, %u data bytes, limit %llu)",
               info.node.c_str(), unsigned(request.cdbLength), unsigned(request.length),
               static_cast<unsigned long long>(info.maxBytes));
        return result->systemError = refused;
    }

    std::uint8_t cdb[platform::kMaxCdbLength];
    std::memcpy(cdb, request.cdb, request.cdbLength);
    std::uint8_t sense[platform::kSenseLength] = {};
    sg_io_hdr_t h;
    std::memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.cmdp = cdb;
    h.cmd_len = request.cdbLength;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    if (request.length == 0) {
        h.dxfer_direction = SG_DXFER_NONE;
    } else {
        h.dxfer_direction = request.direction == platform::kDataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        h.dxferp = request.data;
        h.dxfer_len = request.length;
    }
    // Multiplied in 64 bits and capped to what a signed 32-bit count of milliseconds holds:
    // 2147484 seconds would be 2147484000 ms and becomes 2147483647.
    const std::uint64_t ms = std::uint64_t(request.timeoutSeconds) * 1000u;
    h.timeout = unsigned(std::min<std::uint64_t>(ms, 0x7fffffffu));

    // All signals blocked: an interrupted SG_IO is re-issued by the kernel
    // while the first copy still runs.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    SgOutcome outcome;
    // Cleared so that a failing call that sets no errno leaves 0, which sg_result reads as EIO,
    // instead of the leftover of some earlier call.
    errno = 0;
    outcome.rc = m_ioctl(int(handle), &h);
    outcome.err = outcome.rc == 0 ? 0 : errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    outcome.status = h.status;
    outcome.hostStatus = h.host_status;
    outcome.driverStatus = h.driver_status;
    outcome.durationMs = h.duration;
    outcome.timeoutMs = h.timeout;

    result->systemError = sg_result(outcome);
    // On this path scsiStatus, sense and residual keep their defaults, so nothing from a failed
    // transfer looks like an answer.
    if (result->systemError != platform::kErrorSuccess) {
        MP_LOG(LogLevel::Critical, "SgDeviceIo::passThrough", "%s: cdb 0x%02x failed, %s", info.node.c_str(),
               unsigned(cdb[0]), describe_outcome(outcome).c_str());
        return result->systemError;
    }
    result->scsiStatus = outcome.status;
    // Limits the copy to the buffer, whatever length the header reports.
    const std::size_t senseBytes = std::min<std::size_t>(h.sb_len_wr, sizeof sense);
    std::memcpy(result->sense, sense, senseBytes);
    // The bytes the device did not send: the kernel may leave the buffer's
    // old content there, which must never pass for the device's answer.
    result->residual = residual_of(h.resid, h.dxfer_len);
    // With 512 bytes asked for and a residual of 100, bytes 412 to 511 are zeroed. residual_of
    // never exceeds the transfer length, so the start cannot fall before the buffer.
    if (h.dxfer_direction == SG_DXFER_FROM_DEV && outcome.status == 0 && result->residual > 0)
        std::memset(static_cast<std::uint8_t *>(request.data) + (request.length - result->residual), 0,
                    result->residual);
    if (outcome.status != 0)
        MP_LOG(LogLevel::Warning, "SgDeviceIo::passThrough", "%s: cdb 0x%02x status, %s", info.node.c_str(),
               unsigned(cdb[0]), describe_outcome(outcome).c_str());
    else if (result->residual > 0)
        MP_LOG(LogLevel::Warning, "SgDeviceIo::passThrough", "%s: cdb 0x%02x moved %u of %u bytes",
               info.node.c_str(), unsigned(cdb[0]), unsigned(request.length - result->residual),
               unsigned(request.length));
    // Comes after the zeroing, so old buffer content cannot be taken for a chip's reply.
    if (m_registry && is_chip_id_reply(cdb, request.cdbLength, request.direction,
                                       static_cast<const std::uint8_t *>(request.data), request.length,
                                       result->residual, outcome.status))
        m_registry->markAnswered(info.usbIdentity);
    return platform::kErrorSuccess;
}

std::uint32_t SgDeviceIo::queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property)
{
    Open info;
    // The lookup is there to refuse a handle that is not open; the answer is the same for every
    // device.
    if (!lookup(handle, &info))
        return platform::kErrorInvalidHandle;
    // The queue's DMA alignment (511 below usb-storage and uas) binds the
    // kernel's own buffers, not the caller's: sg copies every transfer
    // through its buffers, and the block layer bounces an unaligned user
    // buffer. So the caller's buffer needs no alignment; a mask the logic
    // does not serve would make every command on the device fail.
    property->alignmentMask = 0;
    property->srbType = 0;
    return platform::kErrorSuccess;
}

// Works from the path alone, without a handle, and accepts partitions, which open() refuses.
std::uint32_t SgDeviceIo::queryStorageNumber(const std::string &path, platform::StorageNumber *number)
{
    BlockNode node;
    if (!find_block_node(m_roots, path, &node))
        return platform::kErrorFileNotFound;
    // The node exists but its kind is unknown, which is kept apart from a path that names nothing.
    if (node.kind == 0)
        return platform::kErrorNotSupported;
    number->deviceType = node.kind;
    number->deviceNumber = std::uint32_t(node.number);
    number->partitionNumber = node.partition;
    return platform::kErrorSuccess;
}

std::uint32_t SgDeviceIo::queryUsbIdentity(platform::NativeHandle handle,
                                           platform::UsbDeviceIdentity *identity)
{
    *identity = platform::UsbDeviceIdentity();
    Open info;
    if (!lookup(handle, &info))
        return platform::kErrorInvalidHandle;
    struct stat st;
    if (::fstat(int(handle), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return platform::kErrorDeviceNotConnected;
    // Character and block devices are numbered separately, so the folder must match the node
    // opened: the generic node is found under char, the fallback block node under block.
    const std::string link = m_roots.sysfs + (S_ISCHR(st.st_mode) ? "/dev/char/" : "/dev/block/") +
                             std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const std::string syspath = canonical(link);
    // The number no longer leads to a sysfs folder, so the device counts as gone although its
    // descriptor is still open.
    if (syspath.empty())
        return platform::kErrorDeviceNotConnected;
    *identity = usb_identity_above(m_roots, syspath);
    // A device with no USB device above it gets this error too, so success guarantees an identity
    // that is not empty.
    return identity->empty() ? std::uint32_t(platform::kErrorDeviceNotConnected) : platform::kErrorSuccess;
}

} // namespace lnx
