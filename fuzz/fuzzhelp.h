// What every fuzz target needs besides its parser: failing a property with
// a message that names the target, reading an input as a stream of fields,
// and scratch files of its own below TMPDIR for parsers that read files.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace fuzz
{

// Stops the run with "<program>: <what>" when a property does not hold; the
// abort is what libFuzzer reports as the finding.
inline void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
        std::abort();
    }
}

// The input read field by field; past its end every byte reads 0.
struct Input {
    const std::uint8_t *p;
    std::size_t left;

    std::uint8_t byte()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
    std::uint16_t half() { return std::uint16_t(byte() | byte() << 8); }
    std::uint32_t word()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(byte()) << (8 * i);
        return v;
    }
    void take(std::uint8_t *out, std::size_t n)
    {
        const std::size_t k = n < left ? n : left;
        if (k)
            std::memcpy(out, p, k);
        std::memset(out + k, 0, n - k);
        p += k;
        left -= k;
    }
};

inline std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A path of this process's own below TMPDIR (or /tmp):
// "<dir>/<program>-<pid><suffix>". In memory (below /dev/shm where there is
// one) for parsers whose writers flush to disk on every save, so that a run
// measures the parser and not the disk.
inline std::string scratch_path(const char *suffix = "", bool in_memory = false)
{
    const char *dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    if (in_memory && ::access("/dev/shm", W_OK) == 0)
        base = "/dev/shm";
    return base + "/" + program_invocation_short_name + "-" + std::to_string(::getpid()) + suffix;
}

// Writes the bytes as the whole content of `path`; a failure stops the run,
// as the target could not test anything.
inline void write_file(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot create a scratch file");
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    check(std::fclose(f) == 0 && ok, "cannot write a scratch file");
}

} // namespace fuzz
