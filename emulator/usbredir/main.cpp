// mptool-emu-usbredir: serves emulated enclosures to a virtual machine as
// USB mass-storage devices over usbredir, one unix socket per enclosure.
// Runs until SIGTERM or SIGINT.
#include "emulator/log.h"
#include "emulator/usbredir/options.h"
#include "emulator/usbredir/redirport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace
{

// A closed standard descriptor would be taken by the next socket or log
// file opened, and the front end's messages would then be written into it.
// Each closed one gets /dev/null first; false when that fails.
bool standard_streams_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd != fd) { // the lower ones are open, so it can only be fd
            if (null_fd >= 0)
                close(null_fd);
            return false;
        }
    }
    return true;
}

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (!standard_streams_open())
        return 127;
    using namespace emu::usb;
    FrontEndOptions options;
    std::string error;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parse_command_line(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fprintf(stderr, "mptool-emu-usbredir: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    std::FILE *log = stderr;
    if (!options.log_path.empty()) {
        log = std::fopen(options.log_path.c_str(), "a");
        if (!log) {
            std::fprintf(stderr, "mptool-emu-usbredir: cannot open %s: %s\n", options.log_path.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    emu::set_log_sink([log](emu::LogSeverity, const std::string &where, const std::string &message) {
        std::fprintf(log, "emulator: %s: %s\n", where.c_str(), message.c_str());
        std::fflush(log);
    });

    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int rc = 0;
    try {
        std::vector<std::unique_ptr<RedirPort>> ports;
        for (auto &p : options.ports) {
            // A second device on a socket already served waits as that port's replacement.
            auto same = std::find_if(ports.begin(), ports.end(),
                                     [&](const auto &port) { return port->socket_path() == p.socket_path; });
            if (same != ports.end())
                (*same)->add_replacement(std::make_unique<emu::Enclosure>(p.config));
            else
                ports.push_back(std::make_unique<RedirPort>(std::make_unique<emu::Enclosure>(p.config),
                                                            p.socket_path, log, p.transport));
        }
        std::fprintf(log, "ready: %zu enclosure(s)\n", ports.size());
        std::fflush(log);

        while (!g_stop) {
            std::vector<pollfd> fds;
            int timeout_ms = 200;
            const auto now = RedirPort::Clock::now();
            for (auto &p : ports) {
                fds.push_back({p->fd(), static_cast<short>(POLLIN | (p->wants_write() ? POLLOUT : 0)), 0});
                if (const auto d = p->deadline()) {
                    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d - now).count();
                    timeout_ms = std::clamp<int>(static_cast<int>(ms), 0, timeout_ms);
                }
            }
            if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            for (std::size_t i = 0; i < ports.size(); ++i) {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    ports[i]->on_readable();
                if (fds[i].revents & POLLOUT)
                    ports[i]->on_writable();
                ports[i]->on_timer(RedirPort::Clock::now());
            }
        }
        std::fprintf(log, "stopping\n");
    } catch (const std::exception &e) {
        std::fprintf(log, "mptool-emu-usbredir: %s\n", e.what());
        rc = 1;
    }
    emu::set_log_sink({});
    if (log != stderr)
        std::fclose(log);
    return rc;
}
