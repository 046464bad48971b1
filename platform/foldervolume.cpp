/*
 * Copies files onto a mounted volume, flushes them and reads them back, with each path resolved
 * from the root descriptor opened in the constructor. openFolder does the walking; openParent
 * splits off the last component and hands the rest to it, and the public methods build on these
 * two. Success is an empty string and failure is a message. An open failure is kept in
 * m_openError, and later calls fail because m_rootFd is still -1.
 */
#include "platform/foldervolume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform
{

namespace
{

// Takes the code as an argument because not every caller has it in errno: posix_fadvise returns
// its error directly.
std::string os_error(const std::string &what, int code)
{
    return what + ": " + std::strerror(code);
}

// The components of a relative path; false for an empty one, an absolute one
// or one with "." or "..".
bool split_relative(const std::string &relative, std::vector<std::string> *parts)
{
    parts->clear();
    if (relative.empty() || relative.front() == '/')
        return false;
    std::size_t at = 0;
    // The bound includes size() so that a trailing slash is seen: "a/" gives "a", then an empty
    // part at 2, and is refused. "a/b" gives two parts and ends with at = 4.
    while (at <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        const std::string part = relative.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts->push_back(part);
        at = end + 1;
    }
    return true;
}

// Owns one descriptor, so every early return closes it. Setting fd to -1 gives up the ownership.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// write() may take fewer bytes than offered, so the rest is offered again until nothing is left. A
// return of 0 counts as failure, since retrying it could loop forever.
bool write_all(int fd, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// 1 << 20 is 1,048,576 bytes, the size of the copy and read-back buffers.
constexpr std::size_t kChunk = std::size_t{1} << 20;

} // namespace

FolderVolume::FolderVolume(std::string root) : m_root(std::move(root))
{
    // O_NOFOLLOW refuses a link only in the last component of the root path; links earlier in it
    // are still followed.
    m_rootFd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_rootFd < 0)
        m_openError = os_error("cannot open " + m_root, errno);
}

FolderVolume::~FolderVolume()
{
    closeRoot();
}

void FolderVolume::closeRoot()
{
    if (m_rootFd >= 0)
        ::close(m_rootFd);
    // Makes a second call harmless, such as the destructor's after an early closeRoot.
    m_rootFd = -1;
}

// Returns a new descriptor that the caller must close. During the walk one folder is held at a
// time: the next is opened relative to it, then it is closed.
int FolderVolume::openFolder(const std::string &relative, bool create, std::string *error)
{
    if (m_rootFd < 0) {
        *error = "the volume is not open";
        return -1;
    }
    // A separate descriptor for the root, because the loop closes each folder it leaves and
    // m_rootFd must outlive the call.
    int fd = ::openat(m_rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = os_error("cannot open " + m_root, errno);
        return -1;
    }
    // Empty means the root itself; this has to come before split_relative, which refuses an empty
    // path.
    if (relative.empty())
        return fd;
    std::vector<std::string> parts;
    if (!split_relative(relative, &parts)) {
        ::close(fd);
        *error = "not a path below the volume: " + relative;
        return -1;
    }
    std::string walked = m_root;
    for (const std::string &part : parts) {
        walked += "/" + part;
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // EEXIST is accepted because another process may create the name between the two calls.
        // The second openat then decides whether it really is a folder.
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
                *error = os_error("cannot create " + walked, errno);
                ::close(fd);
                return -1;
            }
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // close() may overwrite errno, so the result of openat is saved first.
        const int code = errno;
        ::close(fd);
        if (next < 0) {
            *error = code == ELOOP || code == ENOTDIR ? walked + " is not a folder (a link or a file)"
                                                      : os_error("cannot open " + walked, code);
            return -1;
        }
        fd = next;
    }
    return fd;
}

int FolderVolume::openParent(const std::string &relative, bool create, std::string *leaf, std::string *error)
{
    std::vector<std::string> parts;
    if (!split_relative(relative, &parts)) {
        *error = "not a path below the volume: " + relative;
        return -1;
    }
    *leaf = parts.back();
    // "a/b/c.bin" gives the leaf "c.bin" and the folder "a/b"; plain "c.bin" gives an empty
    // folder, which openFolder takes as the root.
    const std::size_t slash = relative.find_last_of('/');
    return openFolder(slash == std::string::npos ? std::string() : relative.substr(0, slash), create, error);
}

std::string FolderVolume::makeFolder(const std::string &relative)
{
    std::string error;
    Fd fd{openFolder(relative, true, &error)};
    return fd.fd < 0 ? error : std::string();
}

std::string FolderVolume::writeFile(const std::string &relative, const std::string &sourcePath)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; fstat then turns such a
    // source away.
    Fd src{::open(sourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (src.fd < 0)
        return errno == ELOOP ? sourcePath + " is a symbolic link" : os_error("cannot open " + sourcePath, errno);
    struct stat st;
    // Asks the open descriptor and not the path, so the file that was checked is the one that gets
    // read.
    if (::fstat(src.fd, &st) != 0)
        return os_error("cannot stat " + sourcePath, errno);
    if (!S_ISREG(st.st_mode))
        return sourcePath + " is not a regular file";

    std::string error, leaf;
    Fd parent{openParent(relative, true, &leaf, &error)};
    if (parent.fd < 0)
        return error;
    const std::string target = m_root + "/" + relative;
    // The source has passed its checks by now, so a bad source leaves the existing target alone.
    // unlinkat without flags removes a link itself and refuses a folder; ENOENT just means there
    // was nothing to replace.
    if (::unlinkat(parent.fd, leaf.c_str(), 0) != 0 && errno != ENOENT)
        return os_error("cannot replace " + target, errno);
    // O_EXCL makes the create fail if the name has reappeared since the unlink, so the data always
    // goes into a new file.
    Fd dst{::openat(parent.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (dst.fd < 0)
        return os_error("cannot create " + target, errno);

    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(src.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error("cannot read " + sourcePath, errno);
        if (n == 0)
            break;
        if (!write_all(dst.fd, buffer.data(), static_cast<std::size_t>(n)))
            return os_error("cannot write " + target, errno);
    }
    // write() may only have reached the page cache; fsync waits for the device and reports errors
    // that came up on the way.
    if (::fsync(dst.fd) != 0)
        return os_error("cannot flush " + target, errno);
    const int fd = dst.fd;
    // Ownership is dropped before the explicit close, or the destructor would close the same
    // number again. The close is explicit because its result can still carry a write error.
    dst.fd = -1;
    if (::close(fd) != 0)
        return os_error("cannot close " + target, errno);
    return {};
}

std::string FolderVolume::syncFolder(const std::string &relative)
{
    std::string error;
    // With create false a missing folder is an error here, not something to make.
    Fd fd{openFolder(relative, false, &error)};
    if (fd.fd < 0)
        return error;
    // A file system without a flush of its own for folders answers EINVAL;
    // the syncfs of the volume that follows covers its entries.
    if (::fsync(fd.fd) != 0 && errno != EINVAL)
        return os_error("cannot flush " + m_root + (relative.empty() ? "" : "/" + relative), errno);
    return {};
}

std::string FolderVolume::syncVolume()
{
    if (m_rootFd < 0)
        return "the volume is not open";
    // Flushes the whole file system that holds the root, including data written by other programs.
    if (::syncfs(m_rootFd) != 0)
        return os_error("cannot sync the file system of " + m_root, errno);
    return {};
}

std::string FolderVolume::readBack(const std::string &relative,
                                   const std::function<void(const char *, std::size_t)> &sink)
{
    std::string error, leaf;
    Fd parent{openParent(relative, false, &leaf, &error)};
    if (parent.fd < 0)
        return error;
    const std::string target = m_root + "/" + relative;
    Fd fd{::openat(parent.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0)
        return os_error("cannot open " + target, errno);
    struct stat st;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return target + " is not a regular file";
    // The pages were written back by the sync: dropping them makes the reads
    // below come from the device.
    if (const int rc = ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED); rc != 0)
        return os_error("cannot drop the cached pages of " + target, rc);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error("cannot read " + target, errno);
        if (n == 0)
            break;
        // Chunks arrive in file order and the buffer is reused, so the sink must finish with the
        // bytes before it returns. If a later read fails, the sink has already had the earlier
        // chunks.
        sink(buffer.data(), static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace platform
