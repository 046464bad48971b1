// Error texts from the system's message tables and debug output through the
// debugger channel.
#pragma once

#include "platform/system.h"

namespace platform::windows
{

class WindowsSystem : public SystemServices
{
public:
    bool errorText(std::uint32_t code, std::string *text, std::uint32_t *lookupError) override;
    void debugOutput(const char *line, std::size_t length) override;
};

} // namespace platform::windows
