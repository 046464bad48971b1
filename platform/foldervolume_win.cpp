// The folder volume on Windows (see foldervolume.h).
#include "platform/foldervolume.h"

#include "common/fileio.h"

#include <windows.h>

#include <vector>

namespace platform
{

namespace
{

std::wstring wide(const std::string &utf8)
{
    return fileio::path(utf8).wstring();
}

std::string system_text(DWORD code)
{
    wchar_t *buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, which
    // explains the cast and the LocalFree below. IGNORE_INSERTS is needed because no arguments are
    // supplied for placeholders such as %1.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf)
        ::LocalFree(buf);
    // System messages usually end in a full stop and a line break; "Access is denied.\r\n" becomes
    // "Access is denied", which fits after the prefix of os_error.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    // A code without a system message still yields its number, as in "system error 1234".
    return text.empty() ? "system error " + std::to_string(code) : fileio::utf8(std::filesystem::path(text));
}

std::string os_error(const std::string &what, DWORD code)
{
    return what + ": " + system_text(code);
}

// The components of a relative path ('/' between them); false for an empty
// one, an absolute one, one with "." or "..", or a component that Windows
// would read as more than a name (a '\\' separator, a drive or stream ':').
bool split_relative(const std::string &relative, std::vector<std::string> *parts)
{
    parts->clear();
    if (relative.empty() || relative.front() == '/')
        return false;
    std::size_t at = 0;
    // Running up to and including size() catches a trailing slash as an empty part, just as "a//b"
    // is refused for its empty middle part.
    while (at <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        const std::string part = relative.substr(at, end - at);
        if (part.empty() || part == "." || part == ".." || part.find_first_of("\\:") != std::string::npos)
            return false;
        parts->push_back(part);
        at = end + 1;
    }
    return true;
}

// Owns one handle. Empty is INVALID_HANDLE_VALUE, which is what CreateFileW returns on failure;
// m_rootHandle uses null for the same purpose, so the two tests are not interchangeable.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
    bool open() const { return h != INVALID_HANDLE_VALUE; }
};

// A file or folder opened as itself, never through a link.
HANDLE open_no_follow(const std::string &path, DWORD access, DWORD flags)
{
    // If the path ends in a link, the handle is the link's own, so callers must look at the
    // attributes before they use it. The share flags let others read, write or delete the file
    // while it is open.
    return ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// "" for a regular file that is not a link, else why not.
std::string regular_file(HANDLE h, const std::string &path)
{
    // The attributes come from the handle, so they describe the very object that will be read. The
    // link test goes first: a link to a folder carries both attributes and is reported as a link.
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info))
        return os_error("cannot read the attributes of " + path, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return path + " is a symbolic link";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return path + " is not a regular file";
    return {};
}

// One MiB. It must stay a multiple of the sector size for the unbuffered reads in readBack; with
// 4096-byte sectors it is 256 of them.
constexpr DWORD kChunk = DWORD{1} << 20;

} // namespace

FolderVolume::FolderVolume(std::string root) : m_root(std::move(root))
{
    // An access of 0 is enough to query attributes, and CreateFileW opens a folder only with
    // FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h = open_no_follow(m_root, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
        m_openError = os_error("cannot open " + m_root, ::GetLastError());
        return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // The handle is stored only after these tests, so a non-null m_rootHandle means the root was a
    // real folder when opened.
    if (!::GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        m_openError = "cannot open " + m_root + ": not a folder (a link or a file)";
        return;
    }
    m_rootHandle = h;
}

FolderVolume::~FolderVolume()
{
    closeRoot();
}

void FolderVolume::closeRoot()
{
    if (m_rootHandle)
        ::CloseHandle(static_cast<HANDLE>(m_rootHandle));
    // Null marks the volume as closed for walkFolder and syncVolume, and makes a repeated call
    // harmless.
    m_rootHandle = nullptr;
}

// Goes down from the root by growing a path and testing it after each component, so no link or
// file is passed on the way. Success is the full path, which is the root itself for an empty
// relative; an empty result means *error is set.
std::string FolderVolume::walkFolder(const std::string &relative, bool create, std::string *error)
{
    if (!m_rootHandle) {
        *error = "the volume is not open";
        return {};
    }
    std::string walked = m_root;
    if (relative.empty())
        return walked;
    std::vector<std::string> parts;
    if (!split_relative(relative, &parts)) {
        *error = "not a path below the volume: " + relative;
        return {};
    }
    for (const std::string &part : parts) {
        walked += "/" + part;
        // For a link this gives the attributes of the link, not of its target, which is what the
        // reparse point test below relies on.
        DWORD attributes = ::GetFileAttributesW(wide(walked).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES && create) {
            const DWORD code = ::GetLastError();
            // Only a missing name leads to a create; a failure such as denied access is reported
            // as it is.
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
                *error = os_error("cannot open " + walked, code);
                return {};
            }
            // An existing name is accepted because another process may have made it since the
            // first query. The attributes are then read again, so a file or link of that name is
            // still refused below.
            if (!::CreateDirectoryW(wide(walked).c_str(), nullptr) &&
                ::GetLastError() != ERROR_ALREADY_EXISTS) {
                *error = os_error("cannot create " + walked, ::GetLastError());
                return {};
            }
            attributes = ::GetFileAttributesW(wide(walked).c_str());
        }
        // Reached when the folder is missing and create is false, or when the second query fails
        // too.
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            *error = os_error("cannot open " + walked, ::GetLastError());
            return {};
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            *error = walked + " is not a folder (a link or a file)";
            return {};
        }
    }
    return walked;
}

std::string FolderVolume::makeFolder(const std::string &relative)
{
    std::string error;
    // The path is not needed: error stays empty exactly when the walk succeeded.
    walkFolder(relative, true, &error);
    return error;
}

std::string FolderVolume::writeFile(const std::string &relative, const std::string &sourcePath)
{
    // Folders open too (backup semantics), to be named as what they are.
    Handle src{
        open_no_follow(sourcePath, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS)};
    if (!src.open())
        return os_error("cannot open " + sourcePath, ::GetLastError());
    if (std::string why = regular_file(src.h, sourcePath); !why.empty())
        return why;

    std::vector<std::string> parts;
    // The whole path is split here because walkFolder sees only the part before the last slash.
    // For "a/.." it would get just "a", and the ".." would go unnoticed as the leaf.
    if (!split_relative(relative, &parts))
        return "not a path below the volume: " + relative;
    // "a/b/c.bin" walks "a/b" and ends in the target root/a/b/c.bin; "c.bin" alone walks nothing
    // and lands in the root.
    const std::size_t slash = relative.find_last_of('/');
    std::string error;
    const std::string folder =
        walkFolder(slash == std::string::npos ? std::string() : relative.substr(0, slash), true, &error);
    if (folder.empty())
        return error;
    const std::string target = folder + "/" + parts.back();
    // A link in the leaf's place is removed itself, never followed.
    if (!::DeleteFileW(wide(target).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return os_error("cannot replace " + target, ::GetLastError());
    // CREATE_NEW fails if the name has come back since the delete. A share mode of 0 keeps others
    // from opening the file until it is closed.
    Handle dst{::CreateFileW(wide(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!dst.open())
        return os_error("cannot create " + target, ::GetLastError());

    std::vector<char> buffer(kChunk);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(src.h, buffer.data(), kChunk, &n, nullptr))
            return os_error("cannot read " + sourcePath, ::GetLastError());
        // A successful read of 0 bytes is the end of the file.
        if (n == 0)
            break;
        // Continues after a partial write: if 1000 of 4096 bytes were taken, the next call offers
        // the 3096 from offset 1000. A write of 0 bytes ends the copy as an error, since the loop
        // would make no progress.
        for (DWORD done = 0; done < n;) {
            DWORD wrote = 0;
            if (!::WriteFile(dst.h, buffer.data() + done, n - done, &wrote, nullptr) || wrote == 0)
                return os_error("cannot write " + target, ::GetLastError());
            done += wrote;
        }
    }
    // Has to come before the close, while the handle with write access is still there to flush
    // through.
    if (!::FlushFileBuffers(dst.h))
        return os_error("cannot flush " + target, ::GetLastError());
    HANDLE h = dst.h;
    // Cleared first so that the destructor does not close the handle a second time, while the
    // result of this close can still be reported.
    dst.h = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h))
        return os_error("cannot close " + target, ::GetLastError());
    return {};
}

std::string FolderVolume::syncFolder(const std::string &relative)
{
    std::string error;
    // The walk is the whole work: it reports a closed volume, a missing folder, or a link or file
    // in the path.
    walkFolder(relative, false, &error);
    return error;
}

std::string FolderVolume::syncVolume()
{
    return m_rootHandle ? std::string() : std::string("the volume is not open");
}

std::string FolderVolume::readBack(const std::string &relative,
                                   const std::function<void(const char *, std::size_t)> &sink)
{
    std::vector<std::string> parts;
    // Checks the leaf as well, which the walk below never sees.
    if (!split_relative(relative, &parts))
        return "not a path below the volume: " + relative;
    const std::size_t slash = relative.find_last_of('/');
    std::string error;
    const std::string folder =
        walkFolder(slash == std::string::npos ? std::string() : relative.substr(0, slash), false, &error);
    if (folder.empty())
        return error;
    const std::string target = folder + "/" + parts.back();
    // Unbuffered: the reads come from the device, not from the pages the
    // write left in the cache. They take whole sectors into an aligned
    // buffer (VirtualAlloc gives page alignment); the last one returns less.
    Handle fd{open_no_follow(target, GENERIC_READ, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN)};
    if (!fd.open())
        return os_error("cannot open " + target, ::GetLastError());
    if (std::string why = regular_file(fd.h, target); !why.empty())
        return target + " is not a regular file";
    // Allocated after the early returns, so from here on the paths have to reach VirtualFree.
    void *buffer = ::VirtualAlloc(nullptr, kChunk, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!buffer)
        return os_error("cannot read " + target, ::GetLastError());
    std::string result;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(fd.h, buffer, kChunk, &n, nullptr)) {
            // Kept in result and left by break, because a return here would skip VirtualFree.
            result = os_error("cannot read " + target, ::GetLastError());
            break;
        }
        if (n == 0)
            break;
        // Passes n and not kChunk, since the last read is usually shorter. The next read
        // overwrites the buffer, so the sink must use or copy the bytes during the call.
        sink(static_cast<const char *>(buffer), n);
    }
    ::VirtualFree(buffer, 0, MEM_RELEASE);
    return result;
}

} // namespace platform
