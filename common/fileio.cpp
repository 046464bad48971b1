/*
 * Gives both platforms one set of file calls that take UTF-8 paths and report failure as -1 with
 * errno set. Two sets of definitions stand side by side and the preprocessor picks one. On Windows
 * the calls that take a name pass it through path() to get the wide form, while elsewhere the
 * bytes go to the system unchanged.
 */
#include "common/fileio.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace fileio
{

#ifdef _WIN32

namespace
{

// errno for the calling thread's last Win32 error, for the calls that have
// no C library counterpart.
void set_errno_from_last_error()
{
    switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_NOT_SAME_DEVICE:
        errno = EXDEV;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_WRITE_PROTECT:
        errno = EROFS;
        break;
    case ERROR_INVALID_HANDLE:
        errno = EBADF;
        break;
    default:
        // Codes without a closer match become EIO, so a failed call does not leave a stale errno
        // behind.
        errno = EIO;
        break;
    }
}

} // namespace

std::filesystem::path path(const std::string &utf8)
{
    return std::filesystem::u8path(utf8);
}

std::string utf8(const std::filesystem::path &p)
{
    return p.u8string();
}

int open(const std::string &utf8Path, int flags, int mode)
{
    // The mask keeps just the owner read and write bits, the ones _wopen accepts: 0666 becomes
    // 0600.
    return ::_wopen(path(utf8Path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode & (_S_IREAD | _S_IWRITE));
}

int make_folder(const std::string &utf8Path, unsigned)
{
    return ::_wmkdir(path(utf8Path).c_str());
}

int replace(const std::string &from, const std::string &to)
{
    // Without the replace flag the move fails when the target exists. Copying is not allowed
    // either, so a move to another volume fails and shows up as EXDEV.
    if (::MoveFileExW(path(from).c_str(), path(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    set_errno_from_last_error();
    return -1;
}

int sync(int fd)
{
    return ::_commit(fd);
}

#else

std::filesystem::path path(const std::string &utf8)
{
    return std::filesystem::path(utf8);
}

std::string utf8(const std::filesystem::path &p)
{
    return p.string();
}

int open(const std::string &utf8Path, int flags, int mode)
{
    // Setting close-on-exec in the open itself leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    return ::open(utf8Path.c_str(), flags | O_CLOEXEC, mode);
}

int make_folder(const std::string &utf8Path, unsigned mode)
{
    return ::mkdir(utf8Path.c_str(), static_cast<mode_t>(mode));
}

int replace(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str());
}

int sync(int fd)
{
    return ::fsync(fd);
}

#endif

} // namespace fileio
