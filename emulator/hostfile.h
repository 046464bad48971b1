// The emulator's own access to the files that keep its state (disk images,
// flash and eFuse contents), the same on Linux and Windows: paths are UTF-8
// text, files are binary, offsets are 64-bit, and a rename replaces its
// target on both systems. Errors through errno.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace emu::hostfile
{

std::filesystem::path path(const std::string &utf8);

// Opens for reading and writing, creating the file if missing.
int open_rw(const std::string &utf8);
int close(int fd);
std::int64_t size(int fd); // -1 on failure
int resize(int fd, std::uint64_t size);
// Positioned transfers that leave no shared file position behind (several
// threads may read one store). The count moved, 0 at the end, -1 on failure.
std::int64_t read_at(int fd, void *out, std::size_t length, std::uint64_t offset);
std::int64_t write_at(int fd, const void *data, std::size_t length, std::uint64_t offset);

int make_folder(const std::string &utf8); // mode 0755 where modes exist
int replace(const std::string &from, const std::string &to);

} // namespace emu::hostfile
