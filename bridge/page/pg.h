// Facade of the parameter page for the update step: build a page from a
// configuration file, advance the serial number in the file, and tell the
// serial number of the page built last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class dHandle;
class PG_p;

class PG
{
public:
    PG();
    PG(const PG &) = delete;
    PG &operator=(const PG &) = delete;
    virtual ~PG();

    // Display text of the serial number (key 7) of the page built last; "n/a"
    // when there is none.
    std::string get_serial_str(dHandle &handle) const;

    // Builds the page from the configuration file into buf (len bytes, 2048
    // for a full page) for the given normal firmware version. 0 or -1.
    int PGParam_Encode_Buf(dHandle &handle, const std::string &cfg_path, std::uint8_t *buf, int len,
                           int major, int minor, int patch);

    // The same with the serial number (key 7) replaced by `serial` (a serial
    // handed out elsewhere); the file is read, never written. 0 or -1.
    int PGParam_Encode_Buf_Serial(dHandle &handle, const std::string &cfg_path, const std::string &serial,
                                  std::uint8_t *buf, int len, int major, int minor, int patch);

    // Advances the serial number (key 7) in the configuration file by
    // increment and writes the file back. Results as PG_p::write_inc_serial_str.
    int write_inc_serial_str(dHandle &handle, const std::string &cfg_path, int increment);

private:
    std::unique_ptr<PG_p> m_p;
};
