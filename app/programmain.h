// The body both programs share; each main() installs its own backend first.
#pragma once

#include "platform/platform.h"

#include <functional>
#include <memory>

// `started`, when given, runs once the application object and the backend
// are in place (mptool-sim shows its device search there).
int run_program(int argc, char **argv, std::unique_ptr<platform::Backend> backend,
                const std::function<void()> &started = {});
