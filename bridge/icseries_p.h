// The private record of ICSeries and the series it belongs to.
#pragma once

#include "bridge/icseries.h"

#include <cstdint>
#include <map>
#include <string>

// A controller series: its code, the class derived from the code and its
// property map (chip id, product revision, misc register base and the memory
// area addresses), complete from construction.
class ICSeriesCode
{
public:
    explicit ICSeriesCode(std::uint8_t code = 0);

    std::uint8_t code() const { return series_code; }
    int series_class() const;
    std::uint32_t property(int key) const;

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
