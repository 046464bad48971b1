// Self-encrypting drive operations on an open handle: the state of the
// drive's shadow MBR, disabling it with the drive's MSID, and writing a disk
// image into it chunk by chunk.
//
// A write is mbr_write_init, then mbr_write_prepare and mbr_write for offset
// 0 and for each offset the previous chunks reached until the image is
// covered, then mbr_done.
#pragma once

#include <cstdint>
#include <memory>

class dHandle;
class OpalSed_p;

class OpalSed
{
public:
    OpalSed();
    virtual ~OpalSed();
    OpalSed(const OpalSed &) = delete;
    OpalSed &operator=(const OpalSed &) = delete;

    // Whether the drive serves a shadow MBR and whether it is enabled. On a
    // failure both are false and the failure is returned.
    int mbr_isEnabled(dHandle &h, bool *supported, bool *enabled);
    // Disables the shadow MBR with the MSID (0 when there is none to disable).
    int mbr_clean_with_msid(dHandle &h);
    // Takes ownership with the MSID, enables the shadow MBR and prepares a
    // write of an image of *totalSize bytes.
    int mbr_write_init(dHandle &h, int *totalSize);
    // Where the image bytes of the chunk at `offset` go and how many they are.
    void mbr_write_prepare(std::uint32_t offset, void **data, unsigned *length);
    // Sends the prepared chunk.
    int mbr_write(dHandle &h);
    // Marks the shadow MBR done.
    int mbr_done(dHandle &h);

private:
    std::unique_ptr<OpalSed_p> p;
};
