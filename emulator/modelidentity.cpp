// Register values of the controller models, as each model's silicon reports
// them, with the facts of its series.
#include "emulator/config.h"

namespace emu
{

namespace
{

// The values one model reports. The series also selects the facts its models share, which
// model_identity() adds.
struct Row {
    int model_id;
    int series;
    std::uint16_t hardware_id;
    std::uint16_t revision;
    std::uint8_t internal_id;
    std::uint8_t package;
};

// Ids have a gap (there is no 5), so a row is found by its model_id and not by its position.
constexpr Row kRows[] = {
    {1, 1, 0xA001, 0, 0, 2},  {2, 1, 0xA001, 0, 0, 4},  {3, 2, 0xA001, 1, 0, 2},  {4, 2, 0xA001, 1, 0, 1},
    {6, 2, 0xA001, 1, 1, 2},  {7, 3, 0xA001, 2, 0, 2},  {8, 3, 0xA001, 2, 0, 4},  {9, 3, 0xA001, 2, 0, 1},
    {10, 3, 0xA001, 2, 2, 2}, {11, 3, 0xA001, 2, 2, 1}, {12, 3, 0xA001, 2, 3, 2}, {13, 3, 0xA001, 2, 4, 2},
    {14, 3, 0xA001, 2, 5, 2}, {15, 4, 0xA001, 3, 0, 2}, {16, 4, 0xA001, 3, 0, 4}, {17, 5, 0xA002, 0, 0, 0},
    {18, 6, 0xA002, 1, 0, 0}, {19, 7, 0xA003, 0, 0, 0}, {20, 7, 0xA003, 0, 1, 0}, {21, 7, 0xA003, 0, 2, 0},
    {22, 7, 0xA003, 0, 3, 0}, {23, 8, 0xA003, 1, 0, 0}, {24, 8, 0xA003, 1, 1, 0}, {25, 8, 0xA003, 1, 2, 0},
    {26, 8, 0xA003, 1, 3, 0}, {27, 8, 0xA003, 1, 4, 0}, {28, 8, 0xA003, 1, 5, 0}, {29, 8, 0xA003, 1, 6, 0},
    {30, 8, 0xA003, 1, 7, 0},
};

// Indexed by series, 1 to 8; entry 0 is only a filler. A row with a new series needs an entry
// here, or the lookup reads past the end.
constexpr std::uint8_t kChipId[9] = {0, 2, 2, 3, 3, 11, 12, 21, 22};

} // namespace

std::optional<ModelIdentity> model_identity(int model_id)
{
    for (const auto &r : kRows) {
        if (r.model_id != model_id)
            continue;
        ModelIdentity m;
        m.hardware_id = r.hardware_id;
        m.hw_revision = r.revision;
        m.internal_id = r.internal_id;
        m.package_type = r.package;
        // Model 18 is of series 6, so it gets chip id 12, product revision "1.01", and the second
        // misc base and version address, which start at series 5.
        m.chip_id = kChipId[r.series];
        m.product_revision = r.series <= 4 ? "1.00" : r.series <= 6 ? "1.01" : "1.02";
        m.misc_base = r.series <= 4 ? 0xB3500000u : 0xB3700000u;
        m.version_address = r.series <= 4 ? 0x8C013000u : 0x8C002800u;
        return m;
    }
    return std::nullopt;
}

} // namespace emu
