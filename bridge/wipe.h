// Overwrites memory that held a secret (a drive's MSID, a password) with
// zeros in a way the compiler does not drop as a dead store.
#pragma once

#include <cstddef>

void secure_wipe(void *p, std::size_t n);
