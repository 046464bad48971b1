// mptool-cli udev-rule [--cfg FILE]...: prints the access rule for the
// enclosures the station makes (the bridge's boot ROM and default identity,
// and the USB identity each configuration file gives its enclosures).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// `args` are the arguments after "udev-rule". Writes the rule to `out`,
// problems to `err`. Returns 0, 2 for arguments it does not understand, 3
// for a configuration file it cannot read or whose identity is no USB ID.
int udev_rule_command(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
