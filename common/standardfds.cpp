#include "common/standardfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#endif

namespace
{

#ifdef _WIN32
// Devices are opened as handles here, never as descriptors, but a closed
// standard descriptor still gets the next file the C library opens.
bool is_closed(int fd)
{
    return ::_get_osfhandle(fd) == -1;
}
constexpr const char *kNullDevice = "NUL";
#else
bool is_closed(int fd)
{
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}
constexpr const char *kNullDevice = "/dev/null";
#endif

} // namespace

bool ensure_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (!is_closed(fd))
            continue;
        // The lower ones are open by now, so the lowest free number is fd.
        const int opened = ::open(kNullDevice, fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0)
            return false;
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved)
                return false;
        }
    }
    return true;
}
