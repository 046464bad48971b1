/*
 * Gives callers firmware, boot and parameter-page access to a bridge on a handle they pass in.
 * Most calls go straight to the command layer the object owns and return its result unchanged. The
 * parameter page lies behind the signature in one sector, so the page calls work on a copy of that
 * whole sector: a read copies the page out, a write replaces the page in the copy and writes
 * everything back. The CD-ROM test bypasses the layer and sends its INQUIRY directly through the
 * transport.
 */
#include "bridge/sptiupdate.h"

#include "bridge/spti.h"
#include "bridge/sptiupdate_p.h"
#include "common/log.h"

#include <cstring>
#include <stdexcept>

SptiUpdate::SptiUpdate() : p(new SptiUpdate_p)
{
    MP_LOG(LogLevel::Trace, "SptiUpdate::SptiUpdate", "%s", "");
}

SptiUpdate::~SptiUpdate()
{
    MP_LOG(LogLevel::Trace, "SptiUpdate::~SptiUpdate", "%s", "");
}

int SptiUpdate::fw_write_unlock(dHandle &h)
{
    return p->fw_write_unlock(h);
}

int SptiUpdate::get_boot(dHandle &h, std::uint8_t *state)
{
    return p->get_boot(h, state);
}

int SptiUpdate::get_fw_ver(dHandle &h, int *major, int *minor, int *patch)
{
    return get_fw_ver(h, major, minor, patch, false);
}

int SptiUpdate::get_fw_max_bufSize(dHandle &h, std::uint32_t *size)
{
    return p->get_fw_max_bufSize(h, size);
}

int SptiUpdate::read_flash_id(dHandle &h, std::uint32_t *id)
{
    return p->read_flash_id(h, id);
}

// An empty `convert` gives -1 before the device is asked. The converter's own value is returned as
// it is, so a converter that returns -1 looks the same as a failed read.
int SptiUpdate::get_flash_id_value(dHandle &h, const std::function<int(std::uint32_t)> &convert)
{
    std::uint32_t id = 0;
    if (!convert || p->read_flash_id(h, &id) != 0)
        return -1;
    return convert(id);
}

int SptiUpdate::hwdma_set_enable(dHandle &h, std::uint8_t wanted)
{
    return p->hwdma_set_enable(h, wanted);
}

bool SptiUpdate::is_cdrom(dHandle &h)
{
    std::uint8_t inquiry[kInquiryLength] = {};
    // The low five bits of INQUIRY byte 0 are the device type, and 5 is CD/DVD; the mask drops the
    // qualifier in the top three bits. A failed INQUIRY gives false.
    return InquiryProperty(h, inquiry, 10) == 0 && (inquiry[0] & 0x1F) == 5;
}

int SptiUpdate::read_pg(dHandle &h, std::uint8_t *buffer, std::uint32_t length)
{
    try {
        // A null buffer is accepted only with length 0. The throw ends in the catch below, so a
        // bad length returns -1 without any device access.
        if (length > kPageMax || (!buffer && length))
            throw format_runtime_error("Invalid page length %u.", length);
        std::uint8_t sector[kSigSectorSize];
        int rc = p->read_mem(h, kSigSectorAddr, sector, kSigSectorSize);
        if (rc != 0)
            return rc;
        if (length)
            std::memcpy(buffer, sector + kFwSigSize, length);
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate::read_pg", "%s", e.what());
        return -1;
    }
}

int SptiUpdate::write_pg(dHandle &h, const std::uint8_t *buffer, std::uint32_t length)
{
    try {
        if (length > kPageMax || (!buffer && length))
            throw format_runtime_error("Invalid page length %u.", length);
        // Eight bytes is the largest alignment the transport accepts from an adapter (mask 7).
        alignas(8) std::uint8_t sector[kSigSectorSize];
        int rc = p->read_mem(h, kSigSectorAddr, sector, kSigSectorSize);
        if (rc != 0)
            return rc;
        // Only `length` bytes change; the signature before them and the rest of the page go back
        // as they were read. That is why a failed read must return before this point.
        if (length)
            std::memcpy(sector + kFwSigSize, buffer, length);
        return p->write_mem(h, kSigSectorAddr, sector, kSigSectorSize, kSigSectorSize);
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate::write_pg", "%s", e.what());
        return -1;
    }
}
