// Descriptors 0, 1 and 2 at start-up. A program started with one of them
// closed would hand that number to the next file it opens: a device node
// opened then would become "standard error", and the log would be written
// onto the device. Every program that opens devices calls this first.
#pragma once

// Opens /dev/null on each of the three standard descriptors that is closed
// (reading for 0, writing for 1 and 2). False when one stays closed; the
// program must then stop before it opens anything.
bool ensure_standard_descriptors();
