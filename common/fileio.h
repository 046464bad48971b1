// Files and folders named by UTF-8 text, the same on Linux and on Windows.
//
// Every path in the tool is UTF-8 text. Linux takes it as it is; on Windows
// the narrow C calls (open, fopen, rename, std::fstream of a std::string)
// read it in the ANSI code page, so a folder called "Zürich" would not be
// found. These calls use the wide (UTF-16) calls there instead, open every
// file in binary mode (text mode turns CRLF into LF on reading and stops at
// byte 0x1A), keep descriptors from being inherited by child processes, and
// replace a file by renaming as POSIX rename does. Errors are reported
// through errno, as the POSIX calls do.
#pragma once

#include <filesystem>
#include <string>

namespace fileio
{

// The path of UTF-8 text, and back.
std::filesystem::path path(const std::string &utf8);
std::string utf8(const std::filesystem::path &path);

// open(2): flags and mode as for open. Adds O_CLOEXEC on Linux, and
// O_BINARY and O_NOINHERIT on Windows.
int open(const std::string &utf8, int flags, int mode = 0666);

// mkdir(2) with a mode; on Windows the folder takes the access rules of its
// parent and the mode is not used.
int make_folder(const std::string &utf8, unsigned mode = 0755);

// Renames `from` to `to`, replacing `to` if it exists, as rename(2) does. On
// Windows the rename is on the disk when the call returns (the folder needs
// no flush of its own there).
int replace(const std::string &from, const std::string &to);

// Flushes a file's data to the disk (fsync; on Windows FlushFileBuffers).
int sync(int fd);

} // namespace fileio
