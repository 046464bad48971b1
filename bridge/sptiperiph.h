// eFuse commands on an open handle.
#pragma once

#include <cstdint>
#include <memory>

class SptiUsb_p;
class dHandle;

class SptiPeriph
{
public:
    SptiPeriph();
    virtual ~SptiPeriph();
    SptiPeriph(const SptiPeriph &) = delete;
    SptiPeriph &operator=(const SptiPeriph &) = delete;

    // eFuse (sptiperiph_efuse.cpp). An unprogrammed byte reads 0xFF; a byte
    // can be programmed once.
    // The 32-bit IC UUID, preset to 0xFFFFFFFF: 0 or a failure.
    int efuse_read_ic_uuid(dHandle &h, std::uint32_t *uuid);
    // Programs the bytes one by one and stops at the first failure; -1 when a
    // byte is already programmed (the bytes before it stay programmed).
    int efuse_write(dHandle &h, std::uint16_t offset, const std::uint8_t *data, std::uint32_t length);
    // Programs a new random user UUID at offset 0x80.
    int efuse_write_user_uuid(dHandle &h);
    // The update's UUID step, which a rerun after a power cut must pass: a
    // user UUID already burnt whole is kept; one whose burn was cut (some of
    // its bytes still blank) gets its blank bytes from a new random UUID
    // (a byte burnt in part keeps the bits it has); a blank area gets a new
    // UUID. 0, or the first failure (a read that fails writes nothing).
    int efuse_complete_user_uuid(dHandle &h);

    static constexpr std::uint16_t kUserUuidOffset = 0x80;
    static constexpr std::uint16_t kIcUuidOffset = 0xFC;

private:
    // One eFuse byte (command 0x96).
    int efuse_read(dHandle &h, std::uint16_t offset, std::uint8_t *value);

    std::unique_ptr<SptiUsb_p> p;
};
