// eFuse commands on an open handle.
#pragma once

#include <memory>

class SptiUsb_p;

class SptiPeriph
{
public:
    SptiPeriph();
    virtual ~SptiPeriph();
    SptiPeriph(const SptiPeriph &) = delete;
    SptiPeriph &operator=(const SptiPeriph &) = delete;

private:
    std::unique_ptr<SptiUsb_p> p;
};
