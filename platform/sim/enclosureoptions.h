// Reads the options of a line entry into the configuration of an emulated
// enclosure (or, for a stick, of a USB stick that is no bridge).
//
// Enclosure options (all optional):
//   model=<1..30>             controller model (default 12)
//   firmware=current|old|golden|none   what the flash holds at first power-up:
//                             golden and a current (or old) normal image
//                             booting the normal one, the golden image only,
//                             or nothing (the bridge stays in its boot ROM)
//   opal=no|yes|lockedout|foreign      the drive behind the bridge
//   uuid=<hex>                IC UUID in eFuse (default: made from the name)
//   trackid=<hex>             track-ID register at power-up (default 0)
//   link=usb3|usb2            link speed
//   maxtransfer=<size>        what the largest-transfer query reports
//   flash=<size>  flashid=<8 hex digits>   the flash part
//   efuse=<hex offset>:<hex value>      a pre-programmed eFuse byte (repeatable)
//   fault=command:<match>:<n>:status|general|io|gone|short=<bytes>[:<count>]
//                             fail the n-th command that matches <match>
//                             ("any", or <opcode>[/<code>[/<sub>]] in hex);
//                             short=<bytes> sends only that many data-in
//                             bytes, with good status
//   fault=powercut:<n>[:<bytes>][:never]  power lost at the n-th flash write,
//                             <bytes> of it programmed
//   fault=powercut:<kind>:<n>[:seed=<number>][:never]  power lost during the
//                             n-th command of a kind: command (every command
//                             received, counted from the start), flash,
//                             program, erase, sector, page, efuse, restart,
//                             cdrom, disk, opal; what the command leaves
//                             half-done follows from the seed (see
//                             emu::PowerCut in emulator/config.h)
//   fault=pagehalf:<n>:erased|garbled  the n-th flash write loses the
//                             parameter page half of the signature sector
//   fault=restart:<n>:rom|golden|normal|never  the n-th restart comes back so
//   fault=corrupt:<hex offset>:<length>:<times>  flash read-back corrupted
//   state=folder|memory       where the bridge keeps its flash, eFuse and
//                             registers: saved in the device's folder at every
//                             restart and kept from one start to the next
//                             (default), or in memory only (the benchmarks'
//                             large lines, where saving every flash image at
//                             every restart would measure the disk)
// Stick options: revision=<4 chars> (default "5.00"), vendor=, product=.
#pragma once

#include "emulator/config.h"
#include "platform/sim/linedescription.h"
#include "platform/sim/simline.h"

#include <string>

namespace sim
{

// Versions of the demo firmware the options "current" and "old" install.
extern const std::uint32_t kCurrentFirmwareVersion[5];
extern const std::uint32_t kOldFirmwareVersion[5];

// False, with "line <n>: <what>" in *error, for an option that is unknown
// or malformed.
bool enclosure_config(const LineDevice &entry, const DeviceContext &context, emu::EnclosureConfig *config,
                      std::string *error);

} // namespace sim
