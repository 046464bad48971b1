// A list of items as one line of text for a message: "a, b, c".
#pragma once

#include <string>
#include <vector>

namespace lnx
{

inline std::string join_list(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &s : items)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

} // namespace lnx
