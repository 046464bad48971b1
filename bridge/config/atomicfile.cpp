#include "bridge/config/atomicfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const fs::path folder = fs::path(target).parent_path();
    std::string name = (folder.empty() ? fs::path(".") : folder).string() + "/.cfg-XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        *temp = std::move(name);
    return fd;
}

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

void sync_folder(const std::string &target, const ReplaceCalls &calls)
{
    std::string folder = fs::path(target).parent_path().string();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        calls.fsync(fd);
        ::close(fd);
    }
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
        calls.fsync = ::fsync;
    if (!calls.rename)
        calls.rename = ::rename;
    std::error_code ignored;
    std::error_code &err = error ? *error : ignored;
    err.clear();

    std::string target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec)
            target = resolved.string();
    }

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

    std::string temp;
    const int fd = make_temporary(target, &temp);
    if (fd < 0) {
        err = last_error();
        return ReplaceResult::OpenFailed;
    }

    bool ok = write_all(fd, content);
    if (ok && exists)
        ok = keep_owner(fd, st);
    // After the owner: changing it may clear the set-id bits.
    if (ok)
        ok = ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~creation_mask())) == 0;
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
        ::unlink(temp.c_str());
        return ReplaceResult::WriteFailed;
    }
    sync_folder(target, calls);
    return ReplaceResult::Ok;
}
