/*
 * Wraps file access in two builds of the same functions, one on Win32 and its C runtime, the other
 * on POSIX calls. Both work on the integer descriptor that open_rw() returns and the caller later
 * gives to close(). Win32 calls report through GetLastError(), so the functions that use them
 * translate the code into errno before returning -1. A transfer may move fewer bytes than asked,
 * so callers have to check the count.
 */
#include "emulator/hostfile.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#endif

namespace emu::hostfile
{

#ifdef _WIN32

namespace
{

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

// The handle still belongs to the descriptor: it must not be closed on its own.
HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

} // namespace

std::filesystem::path path(const std::string &utf8)
{
    return std::filesystem::u8path(utf8);
}

int open_rw(const std::string &utf8)
{
    // _O_BINARY stops the runtime from translating line ends, which would corrupt images;
    // _O_NOINHERIT keeps child processes from holding the file open, as O_CLOEXEC does below.
    const int fd =
        ::_wopen(path(utf8).c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
        // A disk image holds only what was written (where the file system
        // allows: NTFS does, FAT does not, and the call then changes nothing).
        DWORD ignored = 0;
        ::DeviceIoControl(handle_of(fd), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    }
    return fd;
}

int close(int fd)
{
    return ::_close(fd);
}

std::int64_t size(int fd)
{
    struct _stat64 st {
    };
    return ::_fstat64(fd, &st) == 0 ? st.st_size : -1;
}

// Not _chsize_s, which lengthens a file by writing zeros into it.
int resize(int fd, std::uint64_t length)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end))
        return 0;
    errno = errno_of(::GetLastError());
    return -1;
}

std::int64_t read_at(int fd, void *out, std::size_t length, std::uint64_t offset)
{
    OVERLAPPED at{};
    // The position is split into 32-bit halves: 0x123456789 becomes Offset 0x23456789 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    // The count is a 32-bit DWORD. Without the 1 GiB cap a length of 4 GiB would be cut to 0 and
    // look like the end of the file.
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (::ReadFile(handle_of(fd), out, chunk, &n, &at))
        return n;
    const DWORD e = ::GetLastError();
    // A positioned read at or past the end fails with this code; returning 0 matches what pread
    // does.
    if (e == ERROR_HANDLE_EOF)
        return 0;
    errno = errno_of(e);
    return -1;
}

std::int64_t write_at(int fd, const void *data, std::size_t length, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (::WriteFile(handle_of(fd), data, chunk, &n, &at))
        return n;
    errno = errno_of(::GetLastError());
    return -1;
}

int make_folder(const std::string &utf8)
{
    return ::_wmkdir(path(utf8).c_str());
}

int replace(const std::string &from, const std::string &to)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, unlike rename() on
    // POSIX.
    if (::MoveFileExW(path(from).c_str(), path(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = errno_of(::GetLastError());
    return -1;
}

#else

std::filesystem::path path(const std::string &utf8)
{
    return std::filesystem::path(utf8);
}

int open_rw(const std::string &utf8)
{
    return ::open(utf8.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

int close(int fd)
{
    // The leading :: is needed; a plain close(fd) would find this function and recurse.
    return ::close(fd);
}

std::int64_t size(int fd)
{
    struct stat st {
    };
    return ::fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : -1;
}

int resize(int fd, std::uint64_t length)
{
    // Bytes added by lengthening read as zeros.
    return ::ftruncate(fd, off_t(length));
}

std::int64_t read_at(int fd, void *out, std::size_t length, std::uint64_t offset)
{
    return ::pread(fd, out, length, off_t(offset));
}

std::int64_t write_at(int fd, const void *data, std::size_t length, std::uint64_t offset)
{
    return ::pwrite(fd, data, length, off_t(offset));
}

int make_folder(const std::string &utf8)
{
    return ::mkdir(utf8.c_str(), 0755);
}

int replace(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str());
}

#endif

} // namespace emu::hostfile
