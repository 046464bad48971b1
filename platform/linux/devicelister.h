// Lists the present devices of a subsystem by their sysfs paths: through
// libudev on a station, by reading the class and bus folders of a sysfs
// root in tests. Both answer in the same (path) order.
#pragma once

#include <string>
#include <vector>

namespace lnx
{

class DeviceLister
{
public:
    virtual ~DeviceLister() = default;
    // Canonical sysfs paths of the subsystem's devices ("usb", "block"), sorted.
    virtual std::vector<std::string> devices(const std::string &subsystem) = 0;
};

// Reads <root>/bus/<subsystem>/devices or <root>/class/<subsystem>.
class SysfsLister : public DeviceLister
{
public:
    explicit SysfsLister(std::string sysfsRoot) : m_root(std::move(sysfsRoot)) {}
    std::vector<std::string> devices(const std::string &subsystem) override;

private:
    std::string m_root;
};

// Asks libudev (the system's sysfs).
class UdevLister : public DeviceLister
{
public:
    std::vector<std::string> devices(const std::string &subsystem) override;
};

} // namespace lnx
