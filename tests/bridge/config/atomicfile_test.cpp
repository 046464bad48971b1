#include "bridge/config/atomicfile.h"

#include "common/fileio.h"
#include "tests/bridge/tempdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace
{

#ifdef _WIN32
// Paths compared as Windows compares them: either separator, any case.
std::string same_form(std::string path)
{
    for (char &c : path)
        c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path;
}

// What a descriptor names, as the process sees it.
std::string fd_path(int fd)
{
    wchar_t buf[1024];
    const DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), buf, 1024,
                                                FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 1024)
        return {};
    std::wstring name(buf, n);
    if (name.rfind(L"\\\\?\\", 0) == 0)
        name.erase(0, 4);
    return same_form(fileio::utf8(name));
}
#else
std::string same_form(const std::string &path)
{
    return path;
}

// What a descriptor names, as the process sees it.
std::string fd_path(int fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
#endif

std::size_t files_in(const std::filesystem::path &folder)
{
    std::size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++n;
    }
    return n;
}

struct Step {
    std::string call; // "fsync" or "rename"
    std::string path; // what was flushed, or the rename's source
    long long size;   // the flushed file's size (-1 for a folder or a rename)
};

// The calls the replacement makes, in order, each passed on to the system.
ReplaceCalls tracing(std::vector<Step> *trace)
{
    ReplaceCalls calls;
    calls.fsync = [trace](int fd) {
        struct stat st {
        };
        ::fstat(fd, &st);
        trace->push_back(
            {"fsync", fd_path(fd), S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1});
        return fileio::sync(fd);
    };
    calls.rename = [trace](const char *from, const char *to) {
        trace->push_back({"rename", from, -1});
        return fileio::replace(from, to);
    };
    return calls;
}

// The new content is on the disk before it takes the file's name, and the
// folder is flushed once the name is switched (on Windows the rename itself
// is written through, and a folder cannot be flushed), so that a power loss
// leaves either the old file or the whole new one.
TEST(AtomicFile, FlushesTheDataBeforeTheRenameAndTheFolderAfterIt)
{
    TempDir dir;
    const std::string content = "K = 2\nSERIAL = \"AB+0002\"\n";
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "replacing a file" : "making a new file");
        const std::string target = exists ? dir.write("t.cfg", "K = 1\n") : dir.file("new.cfg");
        std::vector<Step> trace;
        std::error_code err;
        ASSERT_EQ(replace_file_content(target, content, &err, tracing(&trace)), ReplaceResult::Ok)
            << err.message();
        EXPECT_EQ(read_file(target), content);

        std::size_t rename = trace.size();
        for (std::size_t i = 0; i < trace.size(); ++i)
            if (trace[i].call == "rename")
                rename = i;
        ASSERT_LT(rename, trace.size()) << "no rename";
        const std::string temp = trace[rename].path;
        EXPECT_EQ(std::filesystem::path(temp).parent_path(), dir.path());

        bool dataFlushed = false;
        for (std::size_t i = 0; i < rename; ++i)
            dataFlushed = dataFlushed || (trace[i].call == "fsync" && trace[i].path == same_form(temp) &&
                                          trace[i].size == static_cast<long long>(content.size()));
        EXPECT_TRUE(dataFlushed)
            << "the temporary file was not flushed with its whole content before the rename";

#ifdef _WIN32
        EXPECT_EQ(rename + 1, trace.size()) << "a call after the write-through rename";
#else
        bool folderFlushed = false;
        for (std::size_t i = rename + 1; i < trace.size(); ++i)
            folderFlushed =
                folderFlushed || (trace[i].call == "fsync" && trace[i].path == dir.path().string());
        EXPECT_TRUE(folderFlushed) << "the folder was not flushed after the rename";
#endif
    }
}

// A flush or a rename that fails: the target keeps its old content and no
// temporary file stays behind.
TEST(AtomicFile, FailedFlushOrRenameKeepsTheOldFile)
{
    for (const char *failing : {"fsync", "rename"}) {
        SCOPED_TRACE(failing);
        TempDir dir;
        const std::string target = dir.write("t.cfg", "K = 1\n");
        ReplaceCalls calls;
        if (std::string(failing) == "fsync")
            calls.fsync = [](int) {
                errno = EIO;
                return -1;
            };
        else
            calls.rename = [](const char *, const char *) {
                errno = EIO;
                return -1;
            };
        std::error_code err;
        EXPECT_EQ(replace_file_content(target, "K = 2\n", &err, calls), ReplaceResult::WriteFailed);
        EXPECT_EQ(err, std::error_code(EIO, std::system_category()));
        EXPECT_EQ(read_file(target), "K = 1\n");
        EXPECT_EQ(files_in(dir.path()), 1u) << "a temporary file was left behind";
    }
}

} // namespace
