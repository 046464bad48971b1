// System services used by the log: the text of an error code and the
// debugger output channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform
{

class SystemServices
{
public:
    virtual ~SystemServices() = default;

    // The text of a code of platform/errors.h (or of any code the backend
    // knows). False, with the lookup's own error code, for an unknown code.
    virtual bool errorText(std::uint32_t code, std::string *text, std::uint32_t *lookupError);

    // Receives one complete log line. The default writes it to standard
    // error in one piece.
    virtual void debugOutput(const char *line, std::size_t length);
};

} // namespace platform
