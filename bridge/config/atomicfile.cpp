#include "bridge/config/atomicfile.h"

#include "common/fileio.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#endif

namespace fs = std::filesystem;

namespace
{

std::error_code last_error()
{
    return std::error_code(errno, std::system_category());
}

// The temporary file: a short name of its own in the target's folder, so that
// a target whose name is near the system's length limit can still be replaced,
// and so that the rename stays inside one file system.
int make_temporary(const std::string &target, std::string *temp)
{
    const fs::path folder = fileio::path(target).parent_path();
    const std::string prefix = fileio::utf8(folder.empty() ? fs::path(".") : folder) + "/.cfg-";
#ifdef _WIN32
    // No mkostemp here: names are tried until one is free.
    static std::atomic<unsigned> counter{0};
    const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%06x",
                      (seed ^ (static_cast<unsigned>(::_getpid()) << 12) ^ (counter++ * 2654435761u)) &
                          0xFFFFFFu);
        std::string name = prefix + suffix;
        const int fd = fileio::open(name, O_WRONLY | O_CREAT | O_EXCL, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            *temp = std::move(name);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
#else
    std::string name = prefix + "XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        *temp = std::move(name);
    return fd;
#endif
}

#ifndef _WIN32
// The process's file-creation mask, read without changing it (umask() would
// change it for every thread in between).
mode_t creation_mask()
{
    std::FILE *f = std::fopen("/proc/self/status", "re");
    if (!f)
        return 022;
    mode_t mask = 022;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(f);
    return mask;
}

// The replaced file keeps its owner and group where the process may give
// them (root may; anyone may keep a group they belong to). Not being allowed
// is not an error: the file then belongs to the writer, as any new file would.
bool keep_owner(int fd, const struct stat &st)
{
    if (st.st_uid == ::geteuid() && st.st_gid == ::getegid())
        return true;
    if (::fchown(fd, st.st_uid, st.st_gid) == 0)
        return true;
    if (errno != EPERM)
        return false;
    if (st.st_gid != ::getegid() && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM)
        return false;
    return true;
}

#endif // !_WIN32

bool write_all(int fd, const std::string &content)
{
    const char *p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The rename is made durable by flushing its folder. Windows has no flush of
// a folder; the rename there is made with write-through instead.
void sync_folder([[maybe_unused]] const std::string &target, [[maybe_unused]] const ReplaceCalls &calls)
{
#ifndef _WIN32
    std::string folder = fs::path(target).parent_path().string();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        calls.fsync(fd);
        ::close(fd);
    }
#endif
}

void remove_file(const std::string &path)
{
    std::error_code ignored;
    fs::remove(fileio::path(path), ignored);
}

} // namespace

ReplaceResult replace_file_content(const std::string &path, const std::string &content,
                                   std::error_code *error)
{
    return replace_file_content(path, content, error, ReplaceCalls{});
}

ReplaceResult replace_file_content(const std::string &path, const std::string &content,
                                   std::error_code *error, const ReplaceCalls &given)
{
    ReplaceCalls calls = given;
    if (!calls.fsync)
        calls.fsync = fileio::sync;
    if (!calls.rename)
        calls.rename = [](const char *from, const char *to) { return fileio::replace(from, to); };
    std::error_code ignored;
    std::error_code &err = error ? *error : ignored;
    err.clear();

    std::string target = path;
    std::error_code ec;
    if (fs::is_symlink(fileio::path(path), ec)) {
        fs::path resolved = fs::weakly_canonical(fileio::path(path), ec);
        if (!ec)
            target = fileio::utf8(resolved);
    }

#ifdef _WIN32
    const fs::file_status status = fs::status(fileio::path(target), ec);
    const bool exists = fs::exists(status);
    if (exists && (!fs::is_regular_file(status) || ::_waccess(fileio::path(target).c_str(), 2) != 0)) {
        if (fs::is_regular_file(status))
            err = last_error();
        else
            err = std::make_error_code(fs::is_directory(status) ? std::errc::is_a_directory
                                                                : std::errc::invalid_argument);
        return ReplaceResult::OpenFailed;
    }
#else
    struct stat st {
    };
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)) {
        if (S_ISREG(st.st_mode))
            err = last_error();
        else
            err = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                           : std::errc::invalid_argument);
        return ReplaceResult::OpenFailed;
    }
#endif

    std::string temp;
    const int fd = make_temporary(target, &temp);
    if (fd < 0) {
        err = last_error();
        return ReplaceResult::OpenFailed;
    }

    bool ok = write_all(fd, content);
#ifndef _WIN32
    // Windows files have no mode bits here: the new file takes the access
    // rules of its folder, as any file made there would.
    if (ok && exists)
        ok = keep_owner(fd, st);
    // After the owner: changing it may clear the set-id bits.
    if (ok)
        ok = ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~creation_mask())) == 0;
#endif
    if (ok)
        ok = calls.fsync(fd) == 0;
    if (!ok)
        err = last_error();
    if (::close(fd) != 0 && ok) {
        err = last_error();
        ok = false;
    }
    if (ok && calls.rename(temp.c_str(), target.c_str()) != 0) {
        err = last_error();
        ok = false;
    }
    if (!ok) {
        remove_file(temp);
        return ReplaceResult::WriteFailed;
    }
    sync_folder(target, calls);
    return ReplaceResult::Ok;
}
