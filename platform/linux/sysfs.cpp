/*
 * Resolves device paths and names to BlockNode records, and walks from those to partitions, the
 * USB device above, the generic node and the interface drivers. find_block_node resolves the links
 * of sysfs first, so that the parent folders of syspath are the real chain of devices that
 * usb_device_above climbs. The small readers return an empty value for something absent, which
 * lets callers chain them and test just the end result. Nothing is kept between calls, so each
 * answer reflects the tree at that moment.
 */
#include "platform/linux/sysfs.h"

#include "platform/deviceio.h"
#include "platform/linux/linuxpaths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace lnx
{

std::map<std::string, std::string> parse_uevent(const std::string &text)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The split is at the first '=', so "A=b=c" gives key A with value "b=c". Lines without a
        // key are skipped, and a repeated key keeps its last value.
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// True means the file could be opened; an empty file gives empty text. On false *text is left as
// it was.
bool read_text(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

std::string read_attr(const std::string &dir, const std::string &name)
{
    std::string text;
    if (!read_text(dir + "/" + name, &text))
        return {};
    // An attribute that holds nothing but line breaks or spaces ends up looking the same as an
    // absent one. Inner line breaks stay, which usb_device_above needs to parse a whole uevent
    // file.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d)
        return names;
    while (dirent *e = ::readdir(d.get())) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    // readdir promises no order. This one is by characters, so "sdb10" comes before "sdb2", and
    // partitions_of has to sort again by number.
    std::sort(names.begin(), names.end());
    return names;
}

std::string canonical(const std::string &path)
{
    char buf[PATH_MAX];
    // realpath fails when a component is missing, so the empty result also serves callers as an
    // existence test.
    if (!::realpath(path.c_str(), buf))
        return {};
    return buf;
}

bool parse_devno(const std::string &text, dev_t *devno)
{
    unsigned major = 0, minor = 0;
    char tail = 0;
    // The %c is there to catch trailing text: "8:16" converts two fields and passes, "8:16x"
    // converts three and "8" one, and both are refused with *devno untouched.
    if (std::sscanf(text.c_str(), "%u:%u%c", &major, &minor, &tail) != 2)
        return false;
    *devno = makedev(major, minor);
    return true;
}

namespace
{

std::string base_name(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty once the parent would be the root folder, as for "/sys", which ends a loop that climbs by
// calling this repeatedly.
std::string parent_dir(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool node_from_syspath(const std::string &syspath, BlockNode *node)
{
    if (syspath.empty() || !is_dir(syspath))
        return false;
    BlockNode n;
    n.syspath = syspath;
    n.name = base_name(syspath);
    // A partition's folder lies inside its disk's: ".../block/sdb/sdb1" gives the name "sdb1" and
    // the disk name "sdb".
    const std::string part = read_attr(syspath, "partition");
    if (!part.empty()) {
        n.partition = std::uint32_t(std::strtoul(part.c_str(), nullptr, 10));
        n.diskName = base_name(parent_dir(syspath));
    } else {
        n.diskName = n.name;
    }
    // The number is assigned inside the tests. A name that neither accepts keeps kind 0 and a
    // negative number, and the node still counts as found.
    if ((n.number = sd_index_of(n.diskName)) >= 0)
        n.kind = platform::kStorageDisk;
    else if ((n.number = sr_number_of(n.diskName)) >= 0)
        n.kind = platform::kStorageCdrom;
    // The result is not checked: without a readable "dev" attribute devno stays 0.
    parse_devno(read_attr(syspath, "dev"), &n.devno);
    *node = n;
    return true;
}

} // namespace

bool find_block_node(const SystemRoots &roots, const std::string &path, BlockNode *node)
{
    std::string name = path;
    const std::string devPrefix = roots.dev + "/";
    // Any sysfs folder could be passed in, so the name must also be listed under class/block.
    // *node is already written when that last test fails; read it only after true.
    if (path.compare(0, roots.sysfs.size() + 1, roots.sysfs + "/") == 0)
        return node_from_syspath(canonical(path), node) && !node->name.empty() &&
               is_dir(roots.sysfs + "/class/block/" + node->name);
    // With a test root for dev, a plain "/dev/sdb1" is still understood and gives the same name,
    // "sdb1".
    if (path.compare(0, devPrefix.size(), devPrefix) == 0)
        name = path.substr(devPrefix.size());
    else if (path.compare(0, 5, "/dev/") == 0)
        name = path.substr(5);
    // What remains must be a single entry of class/block. "/dev/disk/by-id/x" leaves
    // "disk/by-id/x" and is refused, as is a name like "..".
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return false;
    return node_from_syspath(canonical(roots.sysfs + "/class/block/" + name), node);
}

std::vector<BlockNode> partitions_of(const SystemRoots &roots, const BlockNode &disk)
{
    std::vector<BlockNode> parts;
    for (const std::string &child : list_dir(disk.syspath)) {
        BlockNode n;
        if (!read_attr(disk.syspath + "/" + child, "partition").empty() && find_block_node(roots, child, &n))
            parts.push_back(n);
    }
    std::sort(parts.begin(), parts.end(),
              [](const BlockNode &a, const BlockNode &b) { return a.partition < b.partition; });
    return parts;
}

std::string usb_device_above(const SystemRoots &roots, const std::string &syspath)
{
    const std::string stop = canonical(roots.sysfs + "/devices");
    // The climb starts at the parent and ends at the devices folder; comparing lengths is enough
    // for a path below it. Interface folders carry another DEVTYPE and are passed over, and a disk
    // behind a hub stops at its own device before the hub.
    for (std::string dir = parent_dir(syspath); !dir.empty() && dir.size() > stop.size();
         dir = parent_dir(dir)) {
        const auto ev = parse_uevent(read_attr(dir, "uevent"));
        auto it = ev.find("DEVTYPE");
        if (it != ev.end() && it->second == "usb_device")
            return dir;
    }
    return {};
}

std::string sg_node_of(const SystemRoots &roots, const BlockNode &node)
{
    // Built from diskName, so a partition leads to the generic node of its whole disk.
    const std::string dir = roots.sysfs + "/class/block/" + node.diskName + "/device/scsi_generic";
    for (const std::string &sg : list_dir(dir))
        if (sg.compare(0, 2, "sg") == 0)
            return roots.dev + "/" + sg;
    return {};
}

std::vector<std::string> interface_drivers(const std::string &usbDevice)
{
    std::vector<std::string> drivers;
    // Interfaces of device "1-2" are named like "1-2:1.0". The colon keeps out "1-2.1", which is
    // another device plugged in behind it.
    const std::string prefix = base_name(usbDevice) + ":";
    for (const std::string &child : list_dir(usbDevice)) {
        if (child.compare(0, prefix.size(), prefix) != 0)
            continue;
        // An interface with no driver bound has no such link, so the name comes out empty and is
        // left out.
        const std::string driver = base_name(canonical(usbDevice + "/" + child + "/driver"));
        if (!driver.empty())
            drivers.push_back(driver);
    }
    return drivers;
}

} // namespace lnx
