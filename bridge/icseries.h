// A device's controller model.
//
// Several controller models share the command set but differ in chip id,
// register layout, memory map, the images and configuration files that fit
// them and the name shown to the operator. An ICSeries carries the series
// (code, class, properties), the model id, model name and interface text, and
// the identification values the model was recognised by. Copies are deep.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ICSeries_p;

class ICSeries
{
public:
    // Keys of the identification map.
    enum IdKey : int {
        kHwId = 1,    // hardware ID (upper half of the hardware-ID register)
        kHwRev = 2,   // hardware revision word (lower half)
        kIntId = 3,   // internal ID
        kPkgType = 4, // package type (hardware ID 0xA001 only)
    };
    // Keys of the series properties. 0 to 2 and 10 to 19 (address and size
    // pairs of device memory areas) exist for every series code 1 to 8.
    enum PropKey : int {
        kChipId = 0,
        kProductRev = 1, // the four revision characters, first one in the low byte
        kMiscRegBase = 2,
        kAddrFirst = 10,
        kFwVerAddr = 14, // the firmware version structure in device memory
        kAddrLast = 19,
    };
    using IdMap = std::map<int, std::uint32_t>;

    // The empty series: code 0, model id 0, empty strings and maps.
    ICSeries();
    ICSeries(std::uint8_t series_code, std::uint16_t model_id, std::string model_name,
             std::string interface_name, IdMap ids);
    ICSeries(const ICSeries &other);
    ICSeries &operator=(const ICSeries &other);
    virtual ~ICSeries();

    std::uint8_t series_code() const;
    // 1 for codes 1 to 4, 2 for 5 and 6, 3 for 7 and 8, else 0.
    int series_class() const;
    bool is_empty() const { return series_code() == 0; }
    // A series property; std::out_of_range ("invalid map<K, T> key") when the
    // series has no such key.
    std::uint32_t property(int key) const;

    std::uint16_t model_id() const;
    std::string model_name() const;
    std::string interface_name() const;
    const IdMap &id_map() const;

    // The configuration-file rule of this model: the pattern a file name must
    // match and the default file name.
    void cfg_rule(std::string &pattern, std::string &default_file) const;
    // The rule for any model outside the table, usable without a series.
    static void generic_cfg_rule(std::string &pattern, std::string &default_file);

    // Replaces this value with the first model-table row that matches the
    // device's identification map, or with the empty series; true on a match.
    bool find_model(const IdMap &device_ids);

    // The model table in search order.
    static const std::vector<ICSeries> &model_table();

private:
    std::unique_ptr<ICSeries_p> d;
};
