/*
 * Finds answers by the text of a call. load() feeds lines to add(), which queues each answer under
 * its call's text; transact() logs the call, then tries the overrides, the queue and finally a
 * miss. One mutex guards the maps and both logs.
 */
#include "platform/windows/replaywin32api.h"

#include "common/fileio.h"

#include <algorithm>
#include <fstream>

namespace platform::windows
{

namespace
{
constexpr std::uint32_t kErrorFileNotFound = 2;
}

bool ReplayWin32Api::load(const std::string &path, std::string *why)
{
    std::ifstream in(fileio::path(path));
    if (!in) {
        *why = "cannot read " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        // add() takes m_mutex itself, and std::mutex is not recursive, so the lock must not be
        // held here. Lines added before a bad one stay.
        if (!add(line)) {
            *why = path + ":" + std::to_string(number) + ": not a transaction";
            return false;
        }
    }
    return true;
}

bool ReplayWin32Api::add(const std::string &line)
{
    Call c("");
    Answer a;
    if (!parse_transaction(line, &c, &a))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The key is rebuilt from the parsed call, so a="1" in a file matches a=1 from a live call.
    m_entries[c.text()].answers.push_back(a);
    return true;
}

void ReplayWin32Api::answer(const Call &call, const Answer &a)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_overrides[call.text()] = a;
}

Answer ReplayWin32Api::transact(const Call &call)
{
    const std::string key = call.text();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(key);
    if (auto o = m_overrides.find(key); o != m_overrides.end())
        return o->second;
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.answers.empty()) {
        m_misses.push_back(key);
        Answer miss;
        miss.error = kErrorFileNotFound;
        return miss;
    }
    Queue &q = it->second;
    const Answer a = q.answers[std::min(q.next, q.answers.size() - 1)];
    // next may reach the size: with answers A and B, calls get A, B, B, and a C added afterwards
    // is served next.
    if (q.next < q.answers.size())
        ++q.next;
    return a;
}

std::vector<std::string> ReplayWin32Api::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::string> ReplayWin32Api::misses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_misses;
}

std::size_t ReplayWin32Api::count(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::size_t(std::count_if(m_calls.begin(), m_calls.end(), [&](const std::string &c) {
        // The name must end at a blank or at the end of the text, so CreateFile does not count
        // CreateFileW.
        return c.compare(0, name.size(), name) == 0 && (c.size() == name.size() || c[name.size()] == ' ');
    }));
}

} // namespace platform::windows
