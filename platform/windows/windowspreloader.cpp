/*
 * Puts files onto the volume of a disk that passed the gate and reads them back. open() goes from
 * the device path to the disk number, the gate, the drive letter and the root, and hands out a
 * WindowsPreloadVolume tied to those values. Its file methods split a relative path with
 * split_relative, walk it from the root and refuse links among its folders; they return an empty
 * string on success, else the reason. Folders have to exist before writeFile, which creates none.
 * The volume is dismounted by release(), or by the destructor if release() was not called.
 */
#include "platform/windows/windowspreloader.h"

#include "platform/devicepaths.h"
#include "platform/windows/windowsgate.h"
#include "platform/windows/windowsvolumes.h"

#include <windows.h>

#include <memory>

namespace platform::windows
{

namespace
{

std::string system_text(const char *what, const std::string &path, DWORD error)
{
    return std::string(what) + " " + path + " (error " + std::to_string(error) + ")";
}

// Closes the handle whichever way a function is left. A return value is built before the
// destructor runs, so GetLastError() in a return statement is read before CloseHandle can change
// it. A copy would close the same handle twice.
struct Closer {
    HANDLE h;
    ~Closer()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// Keeps the identity and drive letter from open() so that check() can compare them with the
// present state. Win32Api and WindowsVolumes are only referred to and must outlive it; the
// callback and the strings are its own copies.
class WindowsPreloadVolume : public PreloadVolume
{
public:
    WindowsPreloadVolume(Win32Api &api, WindowsVolumes &volumes, WindowsPreloader::Answered answered,
                         std::string devicePath, std::uint32_t disk, UsbDeviceIdentity checked,
                         std::string drive, std::string root)
        : m_api(api), m_volumes(volumes), m_answered(std::move(answered)),
          m_devicePath(std::move(devicePath)), m_disk(disk), m_checked(std::move(checked)),
          m_drive(std::move(drive)), m_root(std::move(root))
    {
        // Paths are built by plain appending, so the root has to end in a backslash: "E:" would
        // give "E:a", which Windows takes relative to the current folder of that drive.
        if (!m_root.empty() && m_root.back() != '\\')
            m_root += '\\';
    }
    ~WindowsPreloadVolume() override
    {
        if (!m_released)
            m_api.dismountVolume(m_drive);
    }

    std::string root() const override { return m_root; }

    std::string check() override
    {
        // Collects the facts afresh and then looks the letter up again, since Windows can give a
        // letter to another volume while this object lives. The file methods do not call check(),
        // so the caller chooses when it runs.
        const WindowsGateDecision d =
            windows_gate(collect_windows_disk_facts(m_api, m_disk, m_answered), m_checked);
        if (!d.allowed)
            return d.reason;
        std::string drive;
        if (!m_volumes.driveOfDisk(m_devicePath, &drive) || drive != m_drive)
            return "the drive " + m_drive + " is no longer the volume of disk " + std::to_string(m_disk);
        return {};
    }

    // Creates missing folders one level at a time, because CreateDirectoryW makes only the last
    // folder of a path: "a/b" handles "E:\a", then "E:\a\b". Existing folders are accepted, so a
    // repeated call succeeds. After a failure the folders made so far remain.
    std::string makeFolder(const std::string &relative) override
    {
        std::vector<std::string> parts;
        if (std::string why = split_relative(relative, &parts); !why.empty())
            return why;
        if (parts.empty())
            return "no folder named";
        std::string path = m_root;
        for (const std::string &p : parts) {
            path += p;
            const DWORD a = GetFileAttributesW(widen(path).c_str());
            // The failure value has all bits set, so it is ruled out before single attribute bits
            // are tested.
            if (a == INVALID_FILE_ATTRIBUTES) {
                if (!CreateDirectoryW(widen(path).c_str(), nullptr))
                    return system_text("cannot create", path, GetLastError());
            } else if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
                // Tested before the folder bit, as a junction carries both and could lead writes
                // out of the root.
                return path + " is a link";
            } else if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
                return path + " is not a folder";
            }
            path += '\\';
        }
        return {};
    }

    // Tests the parent folders, the source and the target before it opens either file. An error
    // during the copy leaves a partial target behind; an empty source gives an empty target.
    std::string writeFile(const std::string &relative, const std::string &sourcePath) override
    {
        std::string target;
        if (std::string why = existingParent(relative, &target); !why.empty())
            return why;
        const DWORD s = GetFileAttributesW(widen(sourcePath).c_str());
        if (s == INVALID_FILE_ATTRIBUTES)
            return system_text("cannot read", sourcePath, GetLastError());
        if (s & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
            return sourcePath + " is a link, a folder or a device, not a regular file";
        const DWORD t = GetFileAttributesW(widen(target).c_str());
        if (t != INVALID_FILE_ATTRIBUTES && (t & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return target + " is a link or a folder";
        Closer in{CreateFileW(widen(sourcePath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
        if (in.h == INVALID_HANDLE_VALUE)
            return system_text("cannot open", sourcePath, GetLastError());
        // Share mode 0 keeps other openers out during the copy. CREATE_ALWAYS empties an existing
        // file first, so no old tail remains behind shorter new content.
        Closer out{CreateFileW(widen(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (out.h == INVALID_HANDLE_VALUE)
            return system_text("cannot create", target, GetLastError());
        std::vector<char> buffer(1 << 20);
        for (;;) {
            DWORD got = 0, put = 0;
            if (!ReadFile(in.h, buffer.data(), DWORD(buffer.size()), &got, nullptr))
                return system_text("cannot read", sourcePath, GetLastError());
            if (got == 0)
                break;
            if (!WriteFile(out.h, buffer.data(), got, &put, nullptr) || put != got)
                return system_text("cannot write", target, GetLastError());
        }
        // A successful WriteFile may have reached only the cache, and closing the handle does not
        // force the data out.
        if (!FlushFileBuffers(out.h))
            return system_text("cannot flush", target, GetLastError());
        return {};
    }

    std::string syncFolder(const std::string &relative) override
    {
        // A folder's entries reach the device with the volume's flush
        // (syncVolume); here the folder must be what it claims to be.
        std::vector<std::string> parts;
        if (std::string why = split_relative(relative, &parts); !why.empty())
            return why;
        // Unlike in makeFolder, a missing part is an error here. An empty path has no parts and
        // succeeds for the root.
        std::string path = m_root;
        for (const std::string &p : parts) {
            path += p;
            const DWORD a = GetFileAttributesW(widen(path).c_str());
            if (a == INVALID_FILE_ATTRIBUTES)
                return system_text("cannot find", path, GetLastError());
            if (a & FILE_ATTRIBUTE_REPARSE_POINT)
                return path + " is a link";
            if (!(a & FILE_ATTRIBUTE_DIRECTORY))
                return path + " is not a folder";
            path += '\\';
        }
        return {};
    }

    std::string syncVolume() override
    {
        if (const std::uint32_t e = m_api.flushVolume(m_drive); e != 0)
            return "cannot flush the volume " + m_drive + " (error " + std::to_string(e) + ")";
        return {};
    }

    // Hands the file to the sink in order, at most 1 MiB per call: 2.5 MiB arrive as 1048576,
    // 1048576 and 524288 bytes. The next read overwrites the buffer, so the sink must use or copy
    // the data before it returns. On an error it may already have received earlier chunks.
    std::string readBack(const std::string &relative,
                         const std::function<void(const char *, std::size_t)> &sink) override
    {
        std::string path;
        if (std::string why = existingParent(relative, &path); !why.empty())
            return why;
        const DWORD a = GetFileAttributesW(widen(path).c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return path + " is a link or a folder";
        // From the device: unbuffered reads, whole sectors into a page-aligned buffer.
        Closer in{CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
        if (in.h == INVALID_HANDLE_VALUE)
            return system_text("cannot open", path, GetLastError());
        // Unbuffered reads need a length that is a multiple of the sector size; 1 MiB is one for
        // both 512 and 4096 bytes.
        constexpr DWORD kChunk = 1 << 20;
        std::unique_ptr<void, decltype(&VirtualFree_)> buffer(
            VirtualAlloc(nullptr, kChunk, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), &VirtualFree_);
        if (!buffer)
            return "no memory for the read-back";
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(in.h, buffer.get(), kChunk, &got, nullptr))
                return system_text("cannot read back", path, GetLastError());
            if (got == 0)
                break;
            sink(static_cast<const char *>(buffer.get()), got);
        }
        return {};
    }

    std::string release() override
    {
        // Set before the attempt, so a failed dismount is reported here and the destructor does
        // not try again.
        m_released = true;
        if (const std::uint32_t e = m_api.dismountVolume(m_drive); e != 0)
            return "cannot dismount the volume " + m_drive + " (error " + std::to_string(e) + ")";
        return {};
    }

private:
    // MEM_RELEASE requires the size 0 and frees the whole reservation; the wrapper gives
    // unique_ptr a deleter with one argument.
    static void VirtualFree_(void *p) { VirtualFree(p, 0, MEM_RELEASE); }

    // The full path of a file below the root whose folders exist and are
    // no links.
    std::string existingParent(const std::string &relative, std::string *full)
    {
        std::vector<std::string> parts;
        if (std::string why = split_relative(relative, &parts); !why.empty())
            return why;
        if (parts.empty())
            return "no file named";
        std::string path = m_root;
        // The last part is left out: for "a/b.txt" only "E:\a" is tested. The file itself may be
        // missing, as it is before a first writeFile, so the callers look at its attributes
        // themselves.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            path += parts[i];
            const DWORD a = GetFileAttributesW(widen(path).c_str());
            if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
                return path + " is not a folder";
            if (a & FILE_ATTRIBUTE_REPARSE_POINT)
                return path + " is a link";
            path += '\\';
        }
        *full = path + parts.back();
        return {};
    }

    Win32Api &m_api;
    WindowsVolumes &m_volumes;
    WindowsPreloader::Answered m_answered;
    std::string m_devicePath;
    std::uint32_t m_disk;
    UsbDeviceIdentity m_checked;
    std::string m_drive;
    std::string m_root;
    bool m_released = false;
};

} // namespace

// "a/b" gives "a" and "b"; "/a", "a//b" and "a/" each have an empty part and are refused. After a
// refusal `parts` may still hold the parts before the bad one, so it counts only when the result
// is empty.
std::string split_relative(const std::string &relative, std::vector<std::string> *parts)
{
    parts->clear();
    if (relative.empty())
        return {};
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string p =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (p.empty() || p == "." || p == "..")
            return "\"" + relative + "\" is not a plain relative path";
        // The unsigned type keeps bytes from 0x80 up, such as those of UTF-8 letters, from turning
        // negative and passing for control characters.
        for (unsigned char c : p)
            if (c < 0x20 || c == 0x7f || std::string("\\:*?\"<>|").find(char(c)) != std::string::npos)
                return "\"" + relative + "\" holds a character a Windows name may not hold";
        if (p.back() == '.' || p.back() == ' ')
            return "\"" + relative + "\" has a name ending in a dot or a blank";
        parts->push_back(p);
        if (slash == std::string::npos)
            return {};
        start = slash + 1;
    }
}

WindowsPreloader::WindowsPreloader(Win32Api &api, WindowsVolumes &volumes, Answered answered,
                                   std::function<std::string(const std::string &)> rootOfDrive)
    : m_api(api), m_volumes(volumes), m_answered(std::move(answered)), m_rootOfDrive(std::move(rootOfDrive))
{
}

PreloadOpen WindowsPreloader::open(const std::string &devicePath, const UsbDeviceIdentity &checked)
{
    PreloadOpen o;
    std::uint32_t type = kStorageNone;
    const int number = WindowsDevicePaths().parseDevicePath(devicePath, &type);
    // Disk 0 and CD-ROM paths are turned away before the disk is queried.
    if (type != kStorageDisk || number <= 0) {
        o.reason = "not the path of a disk other than disk 0: " + devicePath;
        return o;
    }
    // The gate runs before the volume lookup, so noVolume is set only for a disk that passed it.
    const WindowsGateDecision d =
        windows_gate(collect_windows_disk_facts(m_api, std::uint32_t(number), m_answered), checked);
    if (!d.allowed) {
        o.reason = d.reason;
        return o;
    }
    std::string drive;
    if (!m_volumes.driveOfDisk(devicePath, &drive)) {
        o.noVolume = true;
        o.reason = "disk " + std::to_string(number) + " holds no volume with a drive letter";
        return o;
    }
    const std::string root = m_rootOfDrive ? m_rootOfDrive(drive) : drive + "\\";
    o.volume = std::make_unique<WindowsPreloadVolume>(m_api, m_volumes, m_answered, devicePath,
                                                      std::uint32_t(number), checked, drive, root);
    return o;
}

} // namespace platform::windows
