#include "opal/opalsed_p.h"

#include "bridge/dhandle.h"
#include "common/log.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace opal;

namespace
{

// A failure inside an operation, with the result the operation returns.
class Failure : public std::runtime_error
{
public:
    Failure(int code, const std::runtime_error &text) : std::runtime_error(text.what()), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

// Wipes a payload that carried a credential when it goes out of scope.
struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    ~WipedBytes() { wipe(bytes.data(), bytes.size()); }
};

// A credential copy that is wiped when it goes out of scope.
struct WipedCredential {
    Credential c;
    ~WipedCredential() { wipe(&c, sizeof(c)); }
};

// A text of the ownership sequence, on standard output. The texts are fixed
// and carry no credential.
void print_out(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

} // namespace

OpalSed_p::OpalSed_p()
{
    MP_LOG(LogLevel::Trace, "OpalSed_p::OpalSed_p", "%s", "");
    new_block();
}

OpalSed_p::~OpalSed_p()
{
    MP_LOG(LogLevel::Trace, "OpalSed_p::~OpalSed_p", "%s", "");
    wipe(&m_msid, sizeof(m_msid));
    if (m_block)
        wipe(m_block.get(), xfer::kSize);
}

void OpalSed_p::new_block()
{
    if (m_block)
        wipe(m_block.get(), xfer::kSize);
    m_block.reset(new std::uint8_t[xfer::kSize]());
}

void OpalSed_p::clear_info()
{
    std::memset(m_discovery, 0, sizeof(m_discovery));
    std::memset(m_identify, 0, sizeof(m_identify));
    wipe(&m_msid, sizeof(m_msid));
}

int OpalSed_p::opal_query(dHandle &h, std::uint8_t code, std::uint8_t *reply)
{
    const std::uint32_t length = query_reply_length(code);
    std::uint8_t sense[32] = {};
    int rc = read_flash(h, CmdDescriptor(kQueryCommand, code, 0), length, reply, timeout(), false, sense);
    const int status = method_status_from_sense(sense);
    if (status != 0) {
        print_opal_method_status_code_msg(status);
        return status;
    }
    return rc;
}

int OpalSed_p::opal_action(dHandle &h, std::uint8_t code, const std::uint8_t *payload, std::uint32_t length)
{
    std::uint8_t sense[32] = {};
    int rc = write_flash(h, CmdDescriptor(kActionCommand, code, 0), length, payload, timeout(), false, sense);
    const int status = method_status_from_sense(sense);
    if (status != 0) {
        print_opal_method_status_code_msg(status);
        return status;
    }
    return rc;
}

int OpalSed_p::send_credential_action(dHandle &h, std::uint8_t code, const Credential &c)
{
    try {
        WipedBytes payload{action_payload(code, c)};
        return opal_action(h, code, payload.bytes.data(), static_cast<std::uint32_t>(payload.bytes.size()));
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::send_credential_action", "%s", e.what());
        return -1;
    }
}

int OpalSed_p::get_ssdinfo(dHandle &h)
{
    try {
        clear_info();
        if (opal_query(h, kQueryDiscovery0, m_discovery) != 0)
            throw Failure(1, format_runtime_error("opal_fw_get_discovery0 failed. %d", 1));
        if (opal_query(h, kQueryIdentify, m_identify) != 0)
            throw Failure(1, format_runtime_error("opal_fw_get_identify failed. %d", 1));
        WipedBytes reply{std::vector<std::uint8_t>(kMsidReplyLength, 0)};
        int rc = opal_query(h, kQueryMsid, reply.bytes.data());
        if (rc != 0)
            throw Failure(rc, format_runtime_error("Get msid failed. %d", rc));
        msid_from_reply(reply.bytes.data(), &m_msid);
        return 0;
    } catch (const Failure &e) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::get_ssdinfo", "%s", e.what());
        return e.code();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::get_ssdinfo", "%s", e.what());
        return -1;
    }
}

int OpalSed_p::mbr_isEnabled(dHandle &h, bool *supported, bool *enabled)
{
    bool isSupported = false;
    bool isEnabled = false;
    int rc = get_ssdinfo(h);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::mbr_isEnabled", "Opal get ssidinfo failed. %d", rc);
    } else {
        isSupported = discovery_supported(m_discovery);
        isEnabled = send_credential_action(h, kActMsidCheck, m_msid) == 0;
    }
    if (supported)
        *supported = isSupported;
    if (enabled)
        *enabled = isEnabled;
    return rc;
}

int OpalSed_p::mbr_clean_with_msid(dHandle &h)
{
    bool supported = false;
    int rc = mbr_isEnabled(h, &supported, nullptr);
    if (rc != 0)
        return rc;
    // The reverts below reset the drive's security state; a drive that does
    // not report a usable shadow MBR gets none of them. Without a shadow MBR
    // there is nothing to do; a drive owned by someone else (a revert would
    // only spend the owner's tries) or keeping its shadow MBR enabled by
    // itself cannot have it disabled, which is a failure.
    if (!supported) {
        const std::uint8_t flags = m_discovery[2];
        if ((flags & 0x10) == 0) {
            MP_LOG(LogLevel::Warning, "OpalSed_p::mbr_clean_with_msid", "No shadow MBR to disable.");
            return 0;
        }
        MP_LOG(
            LogLevel::Critical, "OpalSed_p::mbr_clean_with_msid", "%s",
            (flags & 0x08) != 0
                ? "Shadow MBR not disabled: the drive is owned by someone else and the MSID does not open it."
                : "Shadow MBR not disabled: the drive keeps it enabled by itself.");
        return -1;
    }
    rc = pwd_remove(h, m_msid.bytes, m_msid.length);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "OpalSed_p::mbr_clean_with_msid", "pwd remove msid failed. %d", rc);
    return rc;
}

int OpalSed_p::pwd_remove(dHandle &h, const std::uint8_t *credential, std::uint32_t length, bool *removed)
{
    if (removed)
        *removed = false;
    try {
        if (length > kCredentialMax || (!credential && length))
            throw Failure(-1, std::runtime_error("Invalid credential."));
        WipedCredential w;
        w.c.length = static_cast<std::uint8_t>(length);
        if (length)
            std::memcpy(w.c.bytes, credential, length);
        int rc = send_credential_action(h, kActRevertLockingSp, w.c);
        if (rc != 0)
            throw Failure(rc, format_runtime_error("opal_revert_locking_sp failed. %d", rc));
        rc = send_credential_action(h, kActRevertTper, w.c);
        if (rc != 0)
            throw Failure(rc, format_runtime_error("opal_revert_tper failed. %d", rc));
        const std::uint8_t zeros[kCredentialMax] = {};
        rc = pwd_ram_save(h, zeros, kCredentialMax);
        if (rc != 0)
            throw Failure(rc, format_runtime_error("Clean pwd failed. %d", rc));
        if (removed)
            *removed = true;
        return 0;
    } catch (const Failure &e) {
        if (e.code() == 18)
            MP_LOG(LogLevel::Critical, "OpalSed_p::pwd_remove",
                   "Reach max fail tries. Device has locked out. Re-plug to retry.");
        MP_LOG(LogLevel::Critical, "OpalSed_p::pwd_remove", "%s", e.what());
        return e.code();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::pwd_remove", "%s", e.what());
        return -1;
    }
}

int OpalSed_p::pwd_ram_save(dHandle &h, const std::uint8_t *bytes, std::uint32_t length)
{
    try {
        if (!bytes && length)
            throw Failure(-1, std::runtime_error("No password bytes."));
        int rc = write_reg(h, kOpalPwdAddr, bytes, length);
        if (rc != 0)
            throw Failure(rc, format_runtime_error("Write OPAL_PWD_ADDR failed. %d", rc));
        std::uint8_t len[4];
        put_le32(len, length);
        rc = write_reg(h, kOpalPwdLenAddr, len, 4);
        if (rc != 0)
            throw Failure(rc, std::runtime_error("Write OPAL_PWD_LEN_ADDR failed"));
        return 0;
    } catch (const Failure &e) {
        MP_LOG(LogLevel::Warning, "OpalSed_p::pwd_ram_save", "%s", e.what());
        return e.code();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Warning, "OpalSed_p::pwd_ram_save", "%s", e.what());
        return -1;
    }
}

int OpalSed_p::ownership_sequence(dHandle &h, const Credential &c)
{
    int rc = send_credential_action(h, kActTakeOwnership, c);
    if (rc != 0) {
        print_out("take_ownership fail\n");
        return rc;
    }
    rc = send_credential_action(h, kActActivateLockingSp, c);
    if (rc != 0) {
        print_out("activate_locking_sp fail\n");
        return rc;
    }
    rc = send_credential_action(h, kActLockingRangeSetup, c);
    if (rc != 0) {
        print_out("locking_range_setup fail\n");
        return rc;
    }
    // Only the flag matters here: a failed discovery leaves it clear and the
    // enable follows.
    std::uint8_t discovery[kDiscoveryLength] = {};
    opal_query(h, kQueryDiscovery0, discovery);
    if (discovery_mbr_ready(discovery))
        return 0;
    rc = send_credential_action(h, kActSetMbrEnable, c);
    if (rc != 0) {
        print_out("set_mbr_enable fail\n");
        return rc;
    }
    return 0;
}

int OpalSed_p::mbr_write_init(dHandle &h, int *totalSize)
{
    try {
        new_block();
        if (!totalSize || *totalSize < 0)
            throw Failure(-1, std::runtime_error("Invalid image size."));
        std::uint8_t *block = m_block.get();
        put_le32(block + xfer::kTotalSize, static_cast<std::uint32_t>(*totalSize));

        WipedBytes reply{std::vector<std::uint8_t>(kMsidReplyLength, 0)};
        int rc = opal_query(h, kQueryMsid, reply.bytes.data());
        if (rc != 0)
            throw Failure(rc, format_runtime_error("Opal get msid failed. %d", rc));
        WipedCredential msid;
        msid_from_reply(reply.bytes.data(), &msid.c);
        put_credential_block(block, msid.c);

        rc = ownership_sequence(h, msid.c);
        if (rc != 0)
            throw Failure(rc, format_runtime_error("Opal initial failed. %d", rc));

        rc = opal_query(h, kQueryProperties, block + xfer::kProperties);
        if (rc != 0)
            throw Failure(rc, format_runtime_error("Opal get properties failed. %d", rc));

        std::uint32_t packet = 0;
        rc = get_fw_max_bufSize(h, &packet);
        if (rc != 0)
            throw Failure(rc, std::runtime_error("Get max buffer size failed."));
        put_le32(block + xfer::kPacketLength, packet);
        return 0;
    } catch (const Failure &e) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::mbr_write_init", "%s", e.what());
        return e.code();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::mbr_write_init", "%s", e.what());
        return -1;
    }
}

void OpalSed_p::mbr_write_prepare(std::uint32_t offset, void **data, unsigned *length)
{
    std::uint8_t *block = m_block.get();
    const std::uint32_t packet = get_le32(block + xfer::kPacketLength);
    const std::uint32_t total = get_le32(block + xfer::kTotalSize);
    const ChunkPlan plan = plan_chunk(packet, get_le32(block + xfer::kProperties), offset, total);

    block[xfer::kHeaderFlag] = plan.headerFlag ? 1 : 0;
    block[xfer::kFirstChunk] = plan.first ? 1 : 0;
    if (plan.last)
        block[xfer::kLastChunk] = 1;
    if (packet > xfer::kData)
        std::memset(block + xfer::kData, 0, packet - xfer::kData);
    put_le32(block + xfer::kChunkOffset, offset);
    put_le32(block + xfer::kChunkOffset + 4, 0);
    put_le32(block + xfer::kChunkLength, plan.length);
    put_le32(block + xfer::kChunkLength + 4, 0);
    if (data)
        *data = block + xfer::kData + plan.header;
    if (length)
        *length = plan.length;
}

int OpalSed_p::mbr_write(dHandle &h)
{
    const std::uint32_t packet = get_le32(m_block.get() + xfer::kPacketLength);
    // A block that mbr_write_init has not prepared has no packet length.
    if (packet < kPageSize || packet > kMaxPacket) {
        MP_LOG(LogLevel::Critical, "OpalSed_p::mbr_write", "Transfer block not prepared.");
        return -1;
    }
    return opal_action(h, kActMbrWrite, m_block.get(), packet);
}

int OpalSed_p::mbr_done(dHandle &h)
{
    const std::uint8_t *block = m_block.get();
    WipedCredential w;
    w.c.length = block[xfer::kMsidLength] <= kCredentialMax ? block[xfer::kMsidLength] : 0;
    std::memcpy(w.c.bytes, block + xfer::kMsid, kCredentialMax);
    return send_credential_action(h, kActMbrDone, w.c);
}
