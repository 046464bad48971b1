// Answers the backend's Win32 calls from transaction files (see win32api.h).
//
// A file holds one transaction a line ("#" starts a comment). A call is
// answered by the entries whose call text is the same, in file order; the
// last of them answers every later repeat. A call without an entry fails
// with ERROR_FILE_NOT_FOUND and is kept in misses(), so that a test sees an
// unexpected call.
#pragma once

#include "platform/windows/win32api.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform::windows
{

class ReplayWin32Api : public Win32Api
{
public:
    // Adds the transactions of a file. False, with the line that failed,
    // when it cannot be read or holds a line that is no transaction.
    bool load(const std::string &path, std::string *why);
    // Adds one transaction line (tests that vary a scenario).
    bool add(const std::string &line);
    // Answers this call with this answer from now on, before any file entry.
    void answer(const Call &call, const Answer &a);

    Answer transact(const Call &call) override;

    std::vector<std::string> calls() const;  // every call made, in order
    std::vector<std::string> misses() const; // those without an answer
    // How many calls of a name were made.
    std::size_t count(const std::string &name) const;

private:
    struct Queue {
        std::vector<Answer> answers;
        std::size_t next = 0;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Queue> m_entries;
    std::map<std::string, Answer> m_overrides;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_misses;
};

} // namespace platform::windows
