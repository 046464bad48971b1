// The writing half of a preload volume on a mounted POSIX file system: every
// path is walked from an open descriptor of the mount point, one component
// at a time with O_NOFOLLOW, so a link on the volume never leads the writes
// elsewhere; sources are opened without following links and must be regular
// files; each file is fsynced before writeFile returns; syncVolume is
// syncfs(); a read-back first drops the file's cached pages.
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
    // The root's descriptor (-1 once closed).
    int rootFd() const { return m_rootFd; }
    // Closes the root's descriptor (before an unmount).
    void closeRoot();
    // Opens the folder of `relative`'s last component, creating missing
    // folders when `create`; its descriptor, or -1 with *error set.
    int openParent(const std::string &relative, bool create, std::string *leaf, std::string *error);

private:
    int openFolder(const std::string &relative, bool create, std::string *error);
    std::string m_root;
    std::string m_openError;
    int m_rootFd = -1;
};

} // namespace platform
