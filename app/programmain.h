// The body both programs share; each main() installs its own backend first.
#pragma once

#include "platform/platform.h"

#include <memory>

int run_program(int argc, char **argv, std::unique_ptr<platform::Backend> backend);
