#include "opal/opalsed.h"

#include "common/log.h"
#include "opal/opalsed_p.h"

OpalSed::OpalSed() : p(new OpalSed_p)
{
    MP_LOG(LogLevel::Trace, "OpalSed::OpalSed", "%s", "");
}

OpalSed::~OpalSed()
{
    MP_LOG(LogLevel::Trace, "OpalSed::~OpalSed", "%s", "");
}

int OpalSed::mbr_isEnabled(dHandle &h, bool *supported, bool *enabled)
{
    return p->mbr_isEnabled(h, supported, enabled);
}

int OpalSed::mbr_clean_with_msid(dHandle &h)
{
    return p->mbr_clean_with_msid(h);
}

int OpalSed::mbr_write_init(dHandle &h, int *totalSize)
{
    return p->mbr_write_init(h, totalSize);
}

void OpalSed::mbr_write_prepare(std::uint32_t offset, void **data, unsigned *length)
{
    p->mbr_write_prepare(offset, data, length);
}

int OpalSed::mbr_write(dHandle &h)
{
    return p->mbr_write(h);
}

int OpalSed::mbr_done(dHandle &h)
{
    return p->mbr_done(h);
}
