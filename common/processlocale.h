// The locale of the whole process, set once at program start.
#pragma once

// Makes the classic locale the process-wide locale of the C library and of
// the standard C++ library, with the character types taken from the user's
// environment (so that wide texts such as paths convert to the terminal's
// multibyte form) and everything else (numbers, collation) fixed.
//
// Setting a locale is not safe while other threads format text: call this
// from main before any other thread starts, and after creating the Qt
// application object, which sets the environment's locale on its own.
void set_process_locale();
