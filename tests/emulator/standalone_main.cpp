// A program built on the emulator library alone, with no test framework: if
// the emulator came to need anything of the host side, it would not link.
#include "emulator/enclosure.h"

int main()
{
    emu::EnclosureConfig config;
    config.timing = emu::TimingProfile::fast();
    emu::Enclosure enclosure(config);
    const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    std::uint8_t data[36] = {};
    const emu::CommandOutcome out =
        enclosure.execute(inquiry, sizeof inquiry, data, sizeof data, emu::DataDirection::In);
    return enclosure.present() && out.good() && out.transferred == sizeof data ? 0 : 1;
}
