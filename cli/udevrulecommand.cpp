#include "cli/udevrulecommand.h"

#include "bridge/config/generalparser.h"
#include "platform/linux/udevrule.h"

#include <cstdint>
#include <ostream>

namespace
{

// The identity a running bridge shows with the parameter page made from the
// file: its VID and PID keys, and the firmware's default for a key the
// file does not set. False, with the reason, when it has none.
bool identity_of(const std::string &path, lnx::UsbId *id, std::string *why)
{
    GeneralParser parser;
    if (!parser.Read_CfgFile(path)) {
        *why = "cannot be read";
        return false;
    }
    *id = lnx::kDefaultFirmwareUsbId;
    const struct {
        const char *key;
        std::uint16_t *field;
    } keys[] = {{"VID", &id->vendor}, {"PID", &id->product}};
    for (const auto &k : keys) {
        std::int64_t value = 0;
        if (!parser.Extract_KeyValue(k.key, &value))
            continue;
        if (value < 0 || value > 0xFFFF) {
            *why = std::string("gives ") + k.key + " " + std::to_string(value) + ", which is no USB ID";
            return false;
        }
        *k.field = static_cast<std::uint16_t>(value);
    }
    return true;
}

} // namespace

int udev_rule_command(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cfg" && i + 1 < args.size() && !args[i + 1].empty()) {
            files.push_back(args[++i]);
        } else {
            err << "mptool-cli: udev-rule: "
                << (args[i] == "--cfg" ? "--cfg needs a value" : "unknown argument " + args[i])
                << "\nusage: mptool-cli udev-rule [--cfg FILE]...\n";
            return 2;
        }
    }
    std::vector<lnx::UsbId> ids;
    for (const std::string &file : files) {
        lnx::UsbId id;
        std::string why;
        if (!identity_of(file, &id, &why)) {
            err << "mptool-cli: udev-rule: the configuration file " << file << " " << why << "\n";
            return 3;
        }
        ids.push_back(id);
    }
    out << lnx::udev_rule_text(ids);
    return 0;
}
