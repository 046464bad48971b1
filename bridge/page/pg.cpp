#include "bridge/page/pg.h"

#include "bridge/page/pg_p.h"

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

int PG::write_inc_serial_str(dHandle & /*handle*/, const std::string &cfg_path, int increment)
{
    return m_p->write_inc_serial_str(cfg_path, increment, kPgIdSerial);
}
