// A device handle: one opened disk or CD-ROM device path with its caches.
//
// Copies share the open device (only one of them may close it) and the
// adapter's cached alignment, but read the misc register base again.
#pragma once

#include <memory>
#include <string>

class dHandle_p;

class dHandle
{
public:
    dHandle();
    dHandle(const dHandle &other);
    dHandle &operator=(const dHandle &other);
    virtual ~dHandle();

    // Opens the device path for reading and writing; a device already held
    // is closed first. Returns 0 or the system error code; on failure the
    // handle is invalid.
    int open(const std::string &devicePath);
    // Closes a valid handle and marks it invalid: 0, else -1.
    int close();
    bool is_invalid() const;

    // The private record (the transport and the command layer use its caches).
    dHandle_p *d_ptr() { return d.get(); }
    const dHandle_p *d_ptr() const { return d.get(); }

private:
    std::unique_ptr<dHandle_p> d;
};
