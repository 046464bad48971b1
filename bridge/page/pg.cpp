#include "bridge/page/pg.h"

#include "bridge/page/pg_p.h"

#include <exception>

// The page lives in the configuration file and in the caller's buffer; the
// handle names the device the step works on and is not used here.

PG::PG() : m_p(new PG_p) {}

PG::~PG() = default;

std::string PG::get_serial_str(dHandle & /*handle*/) const
{
    return m_p->get_pg_str(kPgIdSerial);
}

int PG::PGParam_Encode_Buf(dHandle & /*handle*/, const std::string &cfg_path, std::uint8_t *buf, int len,
                           int major, int minor, int patch)
{
    return m_p->PGParam_Encode_Buf(cfg_path, buf, len, major, minor, patch);
}

int PG::PGParam_Encode_Buf_Serial(dHandle & /*handle*/, const std::string &cfg_path, const std::string &serial,
                                  std::uint8_t *buf, int len, int major, int minor, int patch)
{
    if (!buf || len < 0)
        return -1;
    try {
        if (m_p->PGParam_Read(cfg_path, major, minor, patch) != 0)
            return -1;
        if (m_p->set_pg_str(kPgIdSerial, serial) != 0)
            return -1;
        m_p->build_encoded_book(major, minor, patch);
        if (m_p->encoded_book().empty())
            return -1;
        m_p->encode_page(buf, len);
        return 0;
    } catch (const std::exception &) {
        return -1;
    }
}

int PG::write_inc_serial_str(dHandle & /*handle*/, const std::string &cfg_path, int increment)
{
    return m_p->write_inc_serial_str(cfg_path, increment, kPgIdSerial);
}
