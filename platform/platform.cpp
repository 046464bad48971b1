/*
 * Holds the one process-wide backend twice: an owning pointer that install() swaps, and an atomic
 * raw pointer that readers load. The log's two hooks look up the current backend on each call, so
 * they follow later swaps. ScopedBackend nests on top by keeping what install() returned and
 * installing it again.
 */
#include "platform/platform.h"

#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform
{

namespace
{

std::unique_ptr<Backend> g_backend;
std::atomic<Backend *> g_current{nullptr};

void hook_debug_output(const char *line, std::size_t length)
{
    if (Backend *b = g_current.load())
        b->system().debugOutput(line, length);
}

bool hook_error_text(std::uint32_t code, std::string *text, std::uint32_t *lookupError)
{
    if (Backend *b = g_current.load())
        return b->system().errorText(code, text, lookupError);
    return false;
}

} // namespace

Preloader &Backend::preloader()
{
    static RefusingPreloader refusing;
    return refusing;
}

PreloadOpen RefusingPreloader::open(const std::string &devicePath, const UsbDeviceIdentity &)
{
    PreloadOpen r;
    r.reason = "this station cannot write to the volume of " + devicePath;
    return r;
}

bool SystemServices::errorText(std::uint32_t code, std::string *text, std::uint32_t *lookupError)
{
    if (error_text(code, text))
        return true;
    if (lookupError)
        *lookupError = mplog::kLookupNotFound;
    return false;
}

void SystemServices::debugOutput(const char *line, std::size_t length)
{
    // write() may take fewer bytes than asked: of 100 bytes a first write may take 60, and the
    // next starts there with 40 left. After an error other than EINTR the rest is dropped.
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, line, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        line += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::unique_ptr<Backend> install(std::unique_ptr<Backend> backend)
{
    std::unique_ptr<Backend> previous = std::move(g_backend);
    g_backend = std::move(backend);
    g_current.store(g_backend.get());

    mplog::Hooks hooks = mplog::hooks();
    hooks.debug_output = g_backend ? hook_debug_output : nullptr;
    hooks.error_text = g_backend ? hook_error_text : nullptr;
    mplog::set_hooks(hooks);
    return previous;
}

Backend &backend()
{
    Backend *b = g_current.load();
    if (!b) {
        std::fputs("platform::backend() called before a backend was installed\n", stderr);
        std::abort();
    }
    return *b;
}

bool installed()
{
    return g_current.load() != nullptr;
}

// m_current is declared before m_previous, so the raw pointer is taken before the move empties the
// argument.
ScopedBackend::ScopedBackend(std::unique_ptr<Backend> backend)
    : m_current(backend.get()), m_previous(install(std::move(backend)))
{
}

ScopedBackend::~ScopedBackend()
{
    // The scoped backend comes back as a temporary and is destroyed at the end of this statement,
    // after its predecessor is current again.
    install(std::move(m_previous));
}

Backend &ScopedBackend::get()
{
    return *m_current;
}

} // namespace platform
