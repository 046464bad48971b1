// mptool-cli history, stats and export: the working directory's results
// store read back, for a person (text) or a script (JSON), or written out as
// one CSV file.
#pragma once

#include "cli/clioptions.h"

#include <cstdio>

// Runs options.command (History, Stats or Export). 0, or 3 when the store
// cannot be read or the CSV file cannot be written (the reason on standard
// error), 2 for a --since that is no time.
int store_command(const CliOptions &options, std::FILE *out);
