#include "bridge/config/atomicfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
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

std::string temporary_name(const std::string &target, unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%u.tmp", static_cast<long>(::getpid()), counter++, attempt);
    return target + suffix;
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

void sync_folder(const std::string &target)
{
    std::string folder = fs::path(target).parent_path().string();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

ReplaceResult replace_file_content(const std::string &path, const std::string &content,
                                   std::error_code *error)
{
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
    int fd = -1;
    for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temporary_name(target, attempt);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        err = last_error();
        return ReplaceResult::OpenFailed;
    }

    bool ok = write_all(fd, content);
    if (ok && exists)
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    if (ok)
        ok = ::fsync(fd) == 0;
    if (!ok)
        err = last_error();
    if (::close(fd) != 0 && ok) {
        err = last_error();
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        err = last_error();
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return ReplaceResult::WriteFailed;
    }
    sync_folder(target);
    return ReplaceResult::Ok;
}
