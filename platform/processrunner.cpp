#include "platform/processrunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform
{

namespace
{

std::string find_program(const std::string &program)
{
    if (program.empty() || program.find('/') != std::string::npos)
        return {};
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = dir + program;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

} // namespace

std::string ProcessRunner::describe(const std::string &program, const std::vector<std::string> &args)
{
    std::string line = program;
    for (const std::string &a : args)
        line += " " + a;
    return line;
}

ProcessResult ProcessRunner::run(const std::string &program, const std::vector<std::string> &args,
                                 const std::string &input, std::chrono::milliseconds timeout)
{
    ProcessResult result;
    const std::string path = find_program(program);
    if (path.empty()) {
        result.output = program + ": not found\n";
        return result;
    }

    // A socket pair for standard input lets a write to a child that has
    // already gone fail with EPIPE instead of raising SIGPIPE.
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return result;
    Fd inParent{in[0]}, inChild{in[1]};
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    Fd outParent{out[0]}, outChild{out[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inChild.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, STDERR_FILENO);

    std::vector<std::string> argStore;
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string envPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", envLang = "LC_ALL=C.UTF-8";
    char *envp[] = {envPath.data(), envLang.data(), nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.output = program + ": cannot start\n";
        return result;
    }
    result.started = true;
    inChild.reset();
    outChild.reset();

    std::size_t sent = 0;
    while (sent < input.size()) {
        ssize_t n = ::send(inParent.fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    inParent.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{outParent.fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        ssize_t n = ::read(outParent.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace platform
