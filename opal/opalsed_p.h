// The private half of OpalSed: the Opal request layer on the vendor command
// base, the drive information and the transfer block of a shadow-MBR write.
//
// The MSID read from the drive is a credential. It is kept here and in the
// transfer block only, sent to the drive in request payloads, and never
// printed or logged; memory that held it is wiped before it is released.
#pragma once

#include "bridge/sptiusb_p.h"
#include "opal/opal_func.h"

#include <cstdint>
#include <memory>

class dHandle;

// The bridge's password slot and its length slot.
constexpr std::uint32_t kOpalPwdAddr = 0xBA002FD0;
constexpr std::uint32_t kOpalPwdLenAddr = 0xBA002FF0;

class OpalSed_p : public virtual SptiUsb_p
{
public:
    OpalSed_p();
    ~OpalSed_p() override;

    // The request layer. A query reads its reply (query_reply_length bytes)
    // into `reply`; an action sends `length` bytes. When the bridge reports
    // an Opal method status in the sense data, it is logged with its text and
    // returned; otherwise the transport's result is returned.
    int opal_query(dHandle &h, std::uint8_t code, std::uint8_t *reply);
    int opal_action(dHandle &h, std::uint8_t code, const std::uint8_t *payload, std::uint32_t length);

    // Discovery, identify and MSID of the drive. 0, 1 when discovery or
    // identify fails, or the MSID query's result.
    int get_ssdinfo(dHandle &h);
    // On a failure of get_ssdinfo both flags are false and its result is
    // returned.
    int mbr_isEnabled(dHandle &h, bool *supported, bool *enabled);
    // Disables the shadow MBR with the MSID. A drive without a shadow MBR is
    // left alone (result 0); a drive owned by someone else or keeping its
    // shadow MBR enabled by itself gets no request either, and -1.
    int mbr_clean_with_msid(dHandle &h);
    // Reverts the locking SP and the TPer with the credential and clears the
    // bridge's password slot. 0 or the failing request's result.
    int pwd_remove(dHandle &h, const std::uint8_t *credential, std::uint32_t length, bool *removed = nullptr);
    // Writes `length` bytes into the password slot and the length into its
    // length slot.
    int pwd_ram_save(dHandle &h, const std::uint8_t *bytes, std::uint32_t length);

    // Takes ownership with the MSID, enables the shadow MBR and prepares the
    // transfer block for an image of *totalSize bytes.
    int mbr_write_init(dHandle &h, int *totalSize);
    // Prepares the chunk at `offset` in the transfer block: the caller copies
    // *length image bytes to *data, then calls mbr_write. No device access.
    void mbr_write_prepare(std::uint32_t offset, void **data, unsigned *length);
    int mbr_write(dHandle &h);
    int mbr_done(dHandle &h);

    // The drive information of the last successful get_ssdinfo.
    const std::uint8_t *discovery() const { return m_discovery; }
    const std::uint8_t *identify() const { return m_identify; }
    // The transfer block (opal::xfer::kSize bytes).
    const std::uint8_t *transfer_block() const { return m_block.get(); }

private:
    // Sends an action whose payload carries the credential, and wipes the
    // payload afterwards.
    int send_credential_action(dHandle &h, std::uint8_t code, const opal::Credential &c);
    int ownership_sequence(dHandle &h, const opal::Credential &c);
    void clear_info();
    void new_block();

    std::uint8_t m_discovery[opal::kDiscoveryLength] = {};
    std::uint8_t m_identify[opal::kIdentifyLength] = {};
    opal::Credential m_msid;
    std::unique_ptr<std::uint8_t[]> m_block;
};
