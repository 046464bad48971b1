// The standard descriptors at start-up: a closed one is opened on the null
// device, so that the next file opened never takes its number.
#include "common/standardfds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/wait.h>
#endif

#ifdef _WIN32

// No fork here: the descriptors are closed in this process, checked, and put
// back. Standard output stays open, for the test's own report.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnTheNullDevice)
{
    const int saved0 = ::_dup(0), saved2 = ::_dup(2);
    ASSERT_GE(saved0, 0);
    ASSERT_GE(saved2, 0);
    ::_close(0);
    ::_close(2);
    const bool ensured = ensure_standard_descriptors();
    const bool open0 = ::_get_osfhandle(0) != -1, open2 = ::_get_osfhandle(2) != -1;
    const int next = ::_open("NUL", _O_RDONLY);
    ::_dup2(saved0, 0);
    ::_dup2(saved2, 2);
    ::_close(saved0);
    ::_close(saved2);
    if (next >= 0)
        ::_close(next);
    EXPECT_TRUE(ensured);
    EXPECT_TRUE(open0);
    EXPECT_TRUE(open2);
    EXPECT_GT(next, 2) << "a file opened next took a standard descriptor's number";
}

#else

namespace
{

// Runs in a child whose descriptors in `closed` are closed first; the exit
// status says which check failed (0: none).
int child_status(std::initializer_list<int> closed)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int fd : closed)
            ::close(fd);
        if (!ensure_standard_descriptors())
            ::_exit(10);
        struct stat null, st;
        if (::stat("/dev/null", &null) != 0)
            ::_exit(11);
        for (int fd : closed)
            if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev)
                ::_exit(20 + fd);
        if ((::fcntl(0, F_GETFL) & O_ACCMODE) == O_WRONLY || (::fcntl(2, F_GETFL) & O_ACCMODE) == O_RDONLY)
            ::_exit(30);
        const int device = ::open("/dev/zero", O_RDWR);
        ::_exit(device > 2 ? 0 : 40);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull)
{
    EXPECT_EQ(child_status({}), 0);
    EXPECT_EQ(child_status({2}), 0);
    EXPECT_EQ(child_status({0, 1, 2}), 0);
    EXPECT_EQ(child_status({0, 2}), 0) << "a gap below an open descriptor";
}

#endif
