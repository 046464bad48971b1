// The private record of ICSeries and the series it belongs to.
#pragma once

#include "bridge/icseries.h"

#include <cstdint>
#include <map>
#include <string>

// A controller series: its code, the class derived from the code and its
// property map (chip id, product revision, misc register base; the memory
// area addresses once asked for).
class ICSeriesCode
{
public:
    explicit ICSeriesCode(std::uint8_t code = 0);

    std::uint8_t code() const { return series_code; }
    int series_class() const;
    // Looks a property up, filling the address keys on their first request.
    std::uint32_t property(int key);

private:
    std::uint8_t series_code;
    std::map<int, std::uint32_t> props;
};

class ICSeries_p
{
public:
    ICSeriesCode series;
    std::uint16_t model_id = 0;
    std::string model_name;
    std::string interface_name;
    ICSeries::IdMap ids;
};
