// The writing half of a preload volume on a mounted POSIX file system: every
// path is walked from an open descriptor of the mount point, one component
// at a time with O_NOFOLLOW, so a link on the volume never leads the writes
// elsewhere; sources are opened without following links and must be regular
// files; each file is fsynced before writeFile returns; syncVolume is
// syncfs(); a read-back first drops the file's cached pages.
//
// On Windows the same contract with the system's calls: each component is
// checked to be a folder and not a link (reparse point) before it is used,
// sources must be regular files that are not links, each file is flushed
// (FlushFileBuffers) before writeFile returns, and the read-back bypasses the
// system's cache (FILE_FLAG_NO_BUFFERING). syncFolder and syncVolume have
// nothing more to flush there: folders have no flush of their own, and
// flushing a whole volume needs administrator rights.
//
// What stays with the backend: whether the mount is still the disk's
// (check) and the unmount (release).
#pragma once

#include "platform/preload.h"

namespace platform
{

class FolderVolume : public PreloadVolume
{
public:
    // Opens the mount point; check opened() before use.
    explicit FolderVolume(std::string root);
    ~FolderVolume() override;
    FolderVolume(const FolderVolume &) = delete;
    FolderVolume &operator=(const FolderVolume &) = delete;

    // Empty when the root is open, else why not.
    const std::string &openError() const { return m_openError; }

    std::string root() const override { return m_root; }
    std::string makeFolder(const std::string &relative) override;
    std::string writeFile(const std::string &relative, const std::string &sourcePath) override;
    std::string syncFolder(const std::string &relative) override;
    std::string syncVolume() override;
    std::string readBack(const std::string &relative,
                         const std::function<void(const char *, std::size_t)> &sink) override;

protected:
    // Closes the root's descriptor (before an unmount).
    void closeRoot();
#ifndef _WIN32
    // The root's descriptor (-1 once closed).
    int rootFd() const
    {
        return m_rootFd;
    }
    // Opens the folder of `relative`'s last component, creating missing
    // folders when `create`; its descriptor, or -1 with *error set.
    int openParent(const std::string &relative, bool create, std::string *leaf, std::string *error);
#endif

private:
    std::string m_root;
    std::string m_openError;
#ifdef _WIN32
    // Checks (and with `create` makes) each folder of `relative`; its path,
    // or empty with *error set.
    std::string walkFolder(const std::string &relative, bool create, std::string *error);
    // The root, held open so that it cannot be removed or renamed meanwhile.
    void *m_rootHandle = nullptr;
#else
    int openFolder(const std::string &relative, bool create, std::string *error);
    int m_rootFd = -1;
#endif
};

} // namespace platform
