// The model table and the configuration-file rules of ICSeries.
#include "bridge/icseries.h"

namespace
{

// Rows with this hardware ID cover series codes 1 to 4, told apart by hardware revisions 0 to 3.
constexpr std::uint32_t kHw1 = 0xA001;
constexpr std::uint32_t kHw2 = 0xA002;
constexpr std::uint32_t kHw3 = 0xA003;

// The values given to row() are the ones a device must match. This form leaves the internal ID and
// package type out, so they may have any value or be absent.
ICSeries row(std::uint8_t code, std::uint16_t id, const char *name, const char *iface, std::uint32_t hw,
             std::uint32_t rev)
{
    return ICSeries(code, id, name, iface, {{ICSeries::kHwId, hw}, {ICSeries::kHwRev, rev}});
}

ICSeries row(std::uint8_t code, std::uint16_t id, const char *name, const char *iface, std::uint32_t hw,
             std::uint32_t rev, std::uint32_t intid)
{
    return ICSeries(code, id, name, iface,
                    {{ICSeries::kHwId, hw}, {ICSeries::kHwRev, rev}, {ICSeries::kIntId, intid}});
}

// The package type separates models that agree in the other three values, such as ids 7, 8 and 9
// with types 2, 4 and 1.
ICSeries row(std::uint8_t code, std::uint16_t id, const char *name, const char *iface, std::uint32_t hw,
             std::uint32_t rev, std::uint32_t intid, std::uint32_t pkg)
{
    return ICSeries(code, id, name, iface,
                    {{ICSeries::kHwId, hw},
                     {ICSeries::kHwRev, rev},
                     {ICSeries::kIntId, intid},
                     {ICSeries::kPkgType, pkg}});
}

// Both pointers refer to string literals, so a rule may be returned and copied by value without
// owning anything.
struct CfgRule {
    const char *pattern;
    const char *file;
};

constexpr CfgRule kGenericRule = {".*(NXB|3360).*", "NXB4550.cfg"};

// Chooses by model id, not by series code, because models of one series can need different files:
// ids 1 and 2 share code 1 but get different rules.
CfgRule rule_for(std::uint16_t id)
{
    switch (id) {
    case 2:
    case 5:
    case 8:
    case 16:
        // The bracket asks for an underscore or a dot right after the number, so NXB4530.cfg fits
        // and NXB4530B_CG.cfg does not.
        return {".*4530[_\\.].*", "NXB4530.cfg"};
    case 1:
    case 3:
    case 7:
    case 15:
        return {".*4550[_\\.].*", "NXB4550.cfg"};
    case 6:
    case 12:
        return {".*3360.*", "JP3360.cfg"};
    case 4:
    case 9:
        return {".*4550_PD.*", "NXB4550_PD.cfg"};
    case 10:
        return {".*4550.*CG.*", "NXB4550B_CG.cfg"};
    case 11:
        return {".*4550.*CG.*PD.*", "NXB4550B_CG_PD.cfg"};
    case 13:
        return {".*4557DS.*", "NXB4557DS_CG.cfg"};
    case 14:
        return {".*4530.*CG.*", "NXB4530B_CG.cfg"};
    case 17:
    case 18:
        return {".*4570.*", "NXB4570.cfg"};
    default:
        // Ids 19 to 30 are the rows of series codes 7 and 8. Other ids, including 0 of the empty
        // series, fall through to the generic rule.
        if (id >= 19 && id <= 30)
            return {".*4536.*", "NXB4536.cfg"};
        return kGenericRule;
    }
}

} // namespace

const std::vector<ICSeries> &ICSeries::model_table()
{
    // The search takes the first matching row. At present no two rows can match the same device,
    // so a new row with fewer values must follow the more specific ones it overlaps. Hardware ID
    // 0xA001, revision 2, internal ID 0 and package type 4 lead to model 8.
    static const std::vector<ICSeries> table = {
        row(1, 1, "PJC0412", "PCIE", kHw1, 0, 0, 2),
        row(1, 2, "PJC0412", "SATA", kHw1, 0, 0, 4),
        row(2, 3, "NXB4550A", "PCIE", kHw1, 1, 0, 2),
        row(2, 4, "NXB4550A_PD(*)", "PCIE", kHw1, 1, 0, 1),
        row(2, 6, "JP3360", "PCIE", kHw1, 1, 1),
        row(3, 7, "NXB4550B", "PCIE", kHw1, 2, 0, 2),
        row(3, 8, "NXB4530B(*)", "SATA", kHw1, 2, 0, 4),
        row(3, 9, "NXB4550B-PD", "PCIE PD", kHw1, 2, 0, 1),
        row(3, 10, "NXB4550B-CG", "PCIE/SATA", kHw1, 2, 2, 2),
        row(3, 11, "NXB4550B-CG-PD", "PCIE/SATA PD", kHw1, 2, 2, 1),
        row(3, 12, "NXB4550AMB-VBS-CG", "PCIE/SATA", kHw1, 2, 3),
        row(3, 13, "NXB4557DS-CG", "SD", kHw1, 2, 4),
        row(3, 14, "NXB4530B-VBA-CG", "SATA", kHw1, 2, 5),
        row(4, 15, "PJC0735", "PCIE/SATA", kHw1, 3, 0, 2),
        row(4, 16, "PJC0735(*)", "SATA", kHw1, 3, 0, 4),
        row(5, 17, "PJC0761", "PCIE/SATA", kHw2, 0),
        row(6, 18, "NXB4570", "PCIE/SATA", kHw2, 1),
        row(7, 19, "NXB4536-VAA-CG", "SATA", kHw3, 0, 0),
        row(7, 20, "NXB4536R-VAA-CG", "SATA", kHw3, 0, 1),
        row(7, 21, "NXB4536G-VAA-CG", "SATA", kHw3, 0, 2),
        row(7, 22, "NXB4536RG-VAA-CG", "SATA", kHw3, 0, 3),
        row(8, 23, "NXB4536-VB-CG", "SATA", kHw3, 1, 0),
        row(8, 24, "NXB4536R-VB-CG", "SATA", kHw3, 1, 1),
        row(8, 25, "NXB4536G-VB-CG", "SATA", kHw3, 1, 2),
        row(8, 26, "NXB4536RG-VB-CG", "SATA", kHw3, 1, 3),
        row(8, 27, "NXB4536S-VB-CG", "SATA", kHw3, 1, 4),
        row(8, 28, "NXB4536SR-VB-CG", "SATA", kHw3, 1, 5),
        row(8, 29, "NXB4536GS-VB-CG", "SATA", kHw3, 1, 6),
        row(8, 30, "NXB4536GSR-VB-CG", "SATA", kHw3, 1, 7),
    };
    return table;
}

void ICSeries::cfg_rule(std::string &pattern, std::string &default_file) const
{
    const CfgRule r = rule_for(model_id());
    pattern = r.pattern;
    default_file = r.file;
}

void ICSeries::generic_cfg_rule(std::string &pattern, std::string &default_file)
{
    pattern = kGenericRule.pattern;
    default_file = kGenericRule.file;
}
