/*
 * Starts one program from fixed system folders, feeds it its input and gathers its standard output
 * and error through one shared pipe, with separate Windows and POSIX versions of run(). Both
 * resolve the name first, set up the pipes, start the child, close their own copies of the child's
 * ends, then read until end of file or the time limit and finally wait for the process. Closing
 * those copies matters because end of file arrives only when no writer is left. A result with
 * `started` false means the child never ran, and exitCode stays -1 after a time-out.
 */
#include "platform/processrunner.h"

#ifdef _WIN32
#include "common/fileio.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace platform
{

// The arguments are joined as they are, without quoting, so the one argument "a b" and the two
// arguments "a" and "b" give the same text. It is for reading, not for running again.
std::string ProcessRunner::describe(const std::string &program, const std::vector<std::string> &args)
{
    std::string line = program;
    for (const std::string &a : args)
        line += " " + a;
    return line;
}

#ifdef _WIN32

namespace
{

std::wstring wide(const std::string &utf8)
{
    return fileio::path(utf8).wstring();
}

std::wstring system_folder()
{
    wchar_t buf[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// The program's file in the system folder: a bare name (".exe" added when it
// has no extension), never a path, and never the caller's PATH or the
// current folder, which CreateProcessW would otherwise search first.
std::wstring find_program(const std::string &program)
{
    if (program.empty() || program.find_first_of("/\\:") != std::string::npos || program == "." ||
        program == "..")
        return {};
    const std::wstring folder = system_folder();
    if (folder.empty())
        return {};
    std::wstring path = folder + L"\\" + wide(program);
    if (program.find('.') == std::string::npos)
        path += L".exe";
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    return path;
}

// One argument quoted as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring *line, const std::wstring &arg)
{
    // An argument without blanks or quotes goes in bare, and its backslashes stay single because
    // they are special only in front of a quote. An empty argument takes the long way and becomes
    // a pair of quotes, as it would otherwise vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += arg;
        return;
    }
    *line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line->append(backslashes * 2, L'\\');
            break;
        }
        // In front of a quote, n backslashes become 2n+1: one backslash and a quote are written as
        // three backslashes and a quote, which read back as one backslash and a literal quote.
        // Elsewhere the backslashes stay as they are.
        if (arg[i] == L'"')
            line->append(backslashes * 2 + 1, L'\\');
        else
            line->append(backslashes, L'\\');
        *line += arg[i];
    }
    *line += L'"';
}

// Owns one kernel handle and closes it at the end of its scope, so the early returns in run() need
// no cleanup of their own. It takes both null and INVALID_HANDLE_VALUE as empty, since the Windows
// calls used here differ in which one they return on failure.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() { reset(); }
    void reset()
    {
        if (h && h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
        h = nullptr;
    }
};

// The environment block of the child: the system folders and nothing of the
// caller's environment, as on Linux.
std::wstring child_environment(const std::wstring &folder)
{
    wchar_t windows[MAX_PATH];
    const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring root = n > 0 && n < MAX_PATH ? std::wstring(windows, n) : std::wstring();
    std::wstring block;
    block += L"PATH=" + folder + L";" + root;
    block += L'\0';
    block += L"SystemRoot=" + root;
    block += L'\0';
    // Each variable has its own terminator; this second null in a row marks the end of the whole
    // block.
    block += L'\0';
    return block;
}

} // namespace

ProcessResult ProcessRunner::run(const std::string &program, const std::vector<std::string> &args,
                                 const std::string &input, std::chrono::milliseconds timeout)
{
    ProcessResult result;
    const std::wstring path = find_program(program);
    if (path.empty()) {
        result.output = program + ": not found\n";
        return result;
    }

    // Standard output and error share one pipe whose reading end is ours and
    // overlapped, so that reading it can wait for the time limit too.
    static std::atomic<unsigned> serial{0};
    const std::wstring pipeName = L"\\\\.\\pipe\\mptool-run-" + std::to_wstring(::GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(serial++);
    Handle outParent, outChild, inParent, inChild;
    outParent.h = ::CreateNamedPipeW(
        pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    if (outParent.h == INVALID_HANDLE_VALUE)
        return result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    outChild.h = ::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    if (outChild.h == INVALID_HANDLE_VALUE)
        return result;
    if (!::CreatePipe(&inChild.h, &inParent.h, &inherit, 0))
        return result;
    ::SetHandleInformation(inParent.h, HANDLE_FLAG_INHERIT, 0);

    // The child inherits these two handles and no other, whatever other
    // threads have open at the time.
    HANDLE inherited[2] = {inChild.h, outChild.h};
    // The first call is expected to fail and only reports the size needed for one attribute. The
    // second sets up the list in that storage, which has to stay alive until the child is created.
    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeStore(attributeSize);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize))
        return result;
    // A failure here is only remembered, so that the list is still deleted below; `listed` then
    // keeps CreateProcessW from being called without the restriction on handles.
    const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inChild.h;
    startup.StartupInfo.hStdOutput = outChild.h;
    startup.StartupInfo.hStdError = outChild.h;
    startup.lpAttributeList = attributes;

    std::wstring commandLine;
    append_quoted(&commandLine, wide(program));
    for (const std::string &a : args) {
        commandLine += L' ';
        append_quoted(&commandLine, wide(a));
    }
    std::wstring environment = child_environment(system_folder());

    // A job holds the child and whatever it starts, so that a time-out ends
    // them all and none keeps the output pipe open.
    Handle job;
    job.h = ::CreateJobObjectW(nullptr, nullptr);
    if (job.h) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    PROCESS_INFORMATION info{};
    // The child starts suspended so that it can be put into the job before its first instruction;
    // a process it started earlier than that would stay outside the job. CreateProcessW may write
    // to the command line, hence the mutable buffer.
    const BOOL created = listed && ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                                    CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                                                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                                                    environment.data(), nullptr, &startup.StartupInfo, &info);
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) {
        result.output = program + ": cannot start\n";
        return result;
    }
    Handle process, thread;
    process.h = info.hProcess;
    thread.h = info.hThread;
    if (job.h)
        ::AssignProcessToJobObject(job.h, process.h);
    ::ResumeThread(thread.h);
    result.started = true;
    inChild.reset();
    outChild.reset();

    // The input goes in from a thread of its own: a child that does not read
    // it must not hold this one past the time limit. The write fails once the
    // child is gone.
    std::thread writer([&input, handle = inParent.h] {
        std::size_t sent = 0;
        while (sent < input.size()) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - sent, 1 << 16));
            if (!::WriteFile(handle, input.data() + sent, chunk, &n, nullptr) || n == 0)
                break;
            sent += n;
        }
        ::CloseHandle(handle);
    });
    inParent.h = nullptr; // the writer closes it

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Handle event;
    event.h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[4096];
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event.h;
        ::ResetEvent(event.h);
        DWORD n = 0;
        bool done = ::ReadFile(outParent.h, buf, sizeof buf, &n, &ov) != 0;
        if (!done) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_IO_PENDING)
                break; // ERROR_BROKEN_PIPE: every writer is gone
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
            // After a time-out the cancelled read is waited for before anything else, because the
            // system may write to `ov` and `buf` until it has finished, and both live on this
            // stack.
            if (::WaitForSingleObject(event.h, wait) != WAIT_OBJECT_0) {
                ::CancelIoEx(outParent.h, &ov);
                ::GetOverlappedResult(outParent.h, &ov, &n, TRUE);
                result.timedOut = true;
                if (job.h)
                    ::TerminateJobObject(job.h, 1);
                ::TerminateProcess(process.h, 1);
                break;
            }
            if (!::GetOverlappedResult(outParent.h, &ov, &n, FALSE))
                break;
        }
        if (n == 0)
            continue;
        result.output.append(buf, n);
        // A child that prints without pause can complete each read before the wait above runs out,
        // so the limit is checked here too.
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            if (job.h)
                ::TerminateJobObject(job.h, 1);
            ::TerminateProcess(process.h, 1);
            break;
        }
    }

    ::WaitForSingleObject(process.h, INFINITE);
    // The thread reads `input` by reference, so it has to end before run() returns; destroying a
    // std::thread that was not joined would also terminate the program.
    writer.join();
    DWORD code = 0;
    if (!result.timedOut && ::GetExitCodeProcess(process.h, &code))
        result.exitCode = static_cast<int>(code);
    return result;
}

#else

namespace
{

// The first folder with an executable entry of that name wins, so /usr/sbin goes before /bin. A
// name with a slash gives an empty path, which run() reports as not found.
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

    // The four descriptors above carry close-on-exec, and dup2 clears that flag on the copies made
    // here, so the child keeps the copies alone. If it also held inParent, its own input would
    // never reach end of file.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inChild.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outChild.fd, STDERR_FILENO);

    // argv[0] is the bare name as the caller gave it, while the path found above decides what
    // runs. The pointers are taken only once argStore is complete, since growing it could move the
    // strings.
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
    // Closing this end gives the child its end of file; a program that reads until then would
    // otherwise go on waiting.
    inParent.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        // The time left is worked out anew from the deadline in each round, so interrupted polls
        // and a steady stream of output do not extend it: with 60 s allowed and 45 s gone, poll
        // waits at most 15 s.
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
    // The child is reaped after a kill as well, so that no zombie is left. Only a normal exit sets
    // exitCode; a child ended by a signal leaves it at -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

#endif

} // namespace platform
