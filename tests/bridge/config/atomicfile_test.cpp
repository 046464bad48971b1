#include "bridge/config/atomicfile.h"

#include "tests/bridge/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// What a descriptor names, as the process sees it.
std::string fd_path(int fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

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
        return ::fsync(fd);
    };
    calls.rename = [trace](const char *from, const char *to) {
        trace->push_back({"rename", from, -1});
        return std::rename(from, to);
    };
    return calls;
}

// The new content is on the disk before it takes the file's name, and the
// folder is flushed once the name is switched, so that a power loss leaves
// either the old file or the whole new one.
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
            dataFlushed = dataFlushed || (trace[i].call == "fsync" && trace[i].path == temp &&
                                          trace[i].size == static_cast<long long>(content.size()));
        EXPECT_TRUE(dataFlushed)
            << "the temporary file was not flushed with its whole content before the rename";

        bool folderFlushed = false;
        for (std::size_t i = rename + 1; i < trace.size(); ++i)
            folderFlushed =
                folderFlushed || (trace[i].call == "fsync" && trace[i].path == dir.path().string());
        EXPECT_TRUE(folderFlushed) << "the folder was not flushed after the rename";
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
