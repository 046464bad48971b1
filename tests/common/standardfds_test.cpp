// The standard descriptors at start-up: a closed one is opened on /dev/null,
// so that the next file opened (a device node) never takes its number.
#include "common/standardfds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
