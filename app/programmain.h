// The body both programs share; each main() installs its own backend first.
#pragma once

#include "platform/platform.h"

#include <functional>
#include <memory>

// Before the application object: the window scales with the screen's
// scale factor (QT_SCALE_FACTOR, the screen's DPI), fractional factors such
// as 150 % included, with pictures at the screen's pixel density.
void enable_high_dpi_scaling();

// The window program: the application, the backend, the main window and
// its event loop; returns the loop's exit code.
int run_window(int argc, char **argv, std::unique_ptr<platform::Backend> backend);

// The console form, without a window: sets up the application and the
// backend, prints the program's settings file and backend, runs `started`
// when given (mptool-sim's report of the line), and returns 0.
int run_program(int argc, char **argv, std::unique_ptr<platform::Backend> backend,
                const std::function<void()> &started = {});
