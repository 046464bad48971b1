// Collects the log lines written while a test runs; restores the previous
// outputs afterwards.
#pragma once

#include "common/log.h"

#include <string>
#include <vector>

class CapturedLog
{
public:
    CapturedLog() : saved(mplog::hooks())
    {
        lines().clear();
        mplog::Hooks h;
        h.debug_output = [](const char *line, std::size_t length) { lines().emplace_back(line, length); };
        h.message_handler = [](const char *, std::size_t) {};
        mplog::set_hooks(h);
    }
    ~CapturedLog() { mplog::set_hooks(saved); }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }
    // True when some line contains the text.
    bool contains(const std::string &text) const
    {
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The number of lines that contain the text.
    std::size_t count(const std::string &text) const
    {
        std::size_t n = 0;
        for (const std::string &l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string all() const
    {
        std::string s;
        for (const std::string &l : lines())
            s += l;
        return s;
    }

private:
    mplog::Hooks saved;
};
