// The bridge's parameter page: built from a configuration file (the encoded
// book), read back from a page (the decoded book), and the serial number
// advanced in the configuration file after each device.
//
// A page is the concatenation of the records, in key-table order and without
// gaps, followed by zero bytes; an id 0 ends it.
#pragma once

#include "bridge/config/generalparser.h"
#include "bridge/page/pgkeytable.h"
#include "bridge/page/pgrecord.h"

#include <cstdint>
#include <string>
#include <vector>

class PG_p : public virtual GeneralParser
{
public:
    PG_p();
    PG_p(const PG_p &) = default;
    PG_p &operator=(const PG_p &) = default;
    ~PG_p() override;

    // Length of the page in the signature sector.
    static constexpr int kPageLength = 2048;

    // Reads the configuration file into the encoded book; the firmware
    // version (major not 0) sets the sizes of "PRODUCT" and "SERIAL". 0 or -1.
    int PGParam_Read(const std::string &cfg_path, int major, int minor, int patch);

    // Builds the page from the configuration file into buf: zeroes len bytes
    // and copies at most len bytes of records. 0 or -1.
    int PGParam_Encode_Buf(const std::string &cfg_path, std::uint8_t *buf, int len, int major, int minor,
                           int patch);

    // Fills the decoded book from a page; a record that would run past len
    // ends the walk, any other record (even a malformed one) is taken and the
    // walk goes on after it. 0, or -1 for a null buffer or a negative length.
    int PGParam_Decode_Buf(const std::uint8_t *buf, int len, int major, int minor, int patch);

    // The encoded book, by key id. Number: a numeric key's value, or the first
    // up to 7 value bytes of a byte array (little-endian); 0 or -2. Text: the
    // display text, "n/a" when the id has no record. Bytes: the value bytes
    // without the id byte; 0 or -2.
    int get_pg_value(int id, std::int64_t *value) const;
    std::string get_pg_str(int id) const;
    int get_pg_bytes(int id, std::vector<std::uint8_t> *bytes) const;

    // The decoded book, by key id.
    int get_decoded_pg_bytes(int id, std::vector<std::uint8_t> *bytes) const;
    const PGRecord *find_decoded(int id) const;

    // Change the configuration read last, by key id (Set_ParserNode on the
    // key's name). 0, or -2 when the id is unknown or the node cannot take it.
    int set_pg_str(int id, const std::string &text);
    int set_pg_value(int id, std::int64_t value);

    // Advances the serial number under the key in the configuration file by
    // increment and writes the file back; all callers in the process take
    // turns. 0 or the result of Write_CfgFile; -1 the file cannot be read;
    // -2 the new text cannot be stored; -3 the key holds no quoted string;
    // -4 a numeric field of the serial does not fit 64 bits, or the increment
    // would take it out of range (the file is left as it was).
    int write_inc_serial_str(const std::string &cfg_path, int increment, int key_id);

    const std::vector<PGKey> &key_table() const { return m_keys; }
    const PGKey *find_key(int id) const;
    const std::vector<PGRecord> &encoded_book() const { return m_encoded; }
    const std::vector<PGRecord> &decoded_book() const { return m_decoded; }

    // Builds the encoded book from the nodes already read (PGParam_Read
    // without the file access).
    void build_encoded_book(int major, int minor, int patch);

    // Writes the encoded book as a page: zeroes len bytes of buf and copies at
    // most len bytes of records into it.
    void encode_page(std::uint8_t *buf, int len) const;

private:
    void apply_size_rule(int major, int minor, int patch);
    const PGRecord *find_encoded(int id) const;

    std::vector<PGKey> m_keys;
    std::vector<PGRecord> m_encoded;
    std::vector<PGRecord> m_decoded;
};
