// A Windows backend over a replay file of this folder.
#pragma once

#include "platform/platform.h"
#include "platform/windows/replaywin32api.h"
#include "platform/windows/windowsbackend.h"
#include "tests/support/testpaths.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace wintest
{

using platform::windows::ReplayWin32Api;

// The replay files beside these tests.
inline std::string replay_dir()
{
    return std::string(testpaths::source()) + "/tests/platform/windows";
}

inline std::unique_ptr<ReplayWin32Api> load_replay(const std::string &name)
{
    auto api = std::make_unique<ReplayWin32Api>();
    std::string why;
    EXPECT_TRUE(api->load(replay_dir() + "/" + name, &why)) << why;
    return api;
}

struct ReplayedBackend {
    explicit ReplayedBackend(const std::string &file)
    {
        auto api = load_replay(file);
        replay = api.get();
        backend = platform::windows::makeBackend(std::move(api));
    }
    ReplayWin32Api *replay = nullptr;
    std::unique_ptr<platform::Backend> backend;
};

// The calls of a replay that found no answer, one a line.
inline std::string misses(const ReplayWin32Api &api)
{
    std::string out;
    for (const std::string &m : api.misses())
        out += m.substr(0, 300) + "\n";
    return out;
}

} // namespace wintest
