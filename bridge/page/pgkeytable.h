// The parameter keys of the bridge's parameter page, in page order.
#pragma once

#include <string>
#include <vector>

// How a key's value is laid out on the page after its id byte.
enum PGValueType : int {
    kPgPhyTable = 1,  // count byte, then count entries of 2 (id 1) or 3 bytes
    kPgByteArray = 2, // exactly the key size, padded with 0x00
    kPgUsbString = 3, // USB string descriptor: length, 0x03, UTF-16LE characters
    kPgTextZero = 4,  // text of the key size, padded with 0x00
    kPgTextBlank = 5, // text of the key size, padded with blanks
    kPgCounted = 6,   // length byte, then the text
    kPgNumber = 7,    // unsigned little-endian integer of the key size
};

struct PGKey {
    unsigned id = 0; // one byte on the page; 0 ends a page
    std::string name;
    int size = 0;    // bytes of the value
    int type = 0;    // PGValueType
    int exclude = 0; // set: left out of the page
};

// Ids of the keys that the code refers to by id.
enum PGKeyId : unsigned {
    kPgIdU2Phy = 1,
    kPgIdVid = 3,
    kPgIdPid = 4,
    kPgIdProduct = 5,
    kPgIdManufacture = 6,
    kPgIdSerial = 7,
    kPgIdDiskIpsThres = 21,
    kPgIdScsiVendor = 12,
    kPgIdScsiProduct = 13,
    kPgIdCdromCfg = 42,
    kPgIdBcdDevice = 48,
};

// The full table with "PRODUCT" and "SERIAL" at their larger size (62).
std::vector<PGKey> default_pg_keys();

// Sizes of "PRODUCT" and "SERIAL" for the normal firmware a page is built for.
int pg_product_size(int major, int minor, int patch);
int pg_serial_size(int major, int minor, int patch);
