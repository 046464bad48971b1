/*
 * Reads the kernel's tables of mounts and swap areas into plain values. read_mount_table() lets
 * libmount parse the file and copies each entry, so the result does not depend on the library's
 * objects. swap_devices() works on text that the caller has already read.
 */
#include "platform/linux/mounttable.h"

#include <libmount.h>

#include <memory>
#include <sstream>

namespace lnx
{

// The list is cleared first and filled after a complete parse, so it is empty when the result is
// false.
bool read_mount_table(const std::string &mountinfoPath, std::vector<MountEntry> *entries)
{
    entries->clear();
    std::unique_ptr<libmnt_table, void (*)(libmnt_table *)> table(mnt_new_table(), mnt_unref_table);
    if (!table)
        return false;
    // A line that does not parse fails the whole table: a mount the parser
    // skipped could be the one that matters.
    bool malformed = false;
    mnt_table_set_userdata(table.get(), &malformed);
    // A C callback cannot capture variables, so the flag reaches it as the table's user data.
    mnt_table_set_parser_errcb(table.get(), [](libmnt_table *t, const char *, int) {
        *static_cast<bool *>(mnt_table_get_userdata(t)) = true;
        return 1;
    });
    if (mnt_table_parse_file(table.get(), mountinfoPath.c_str()) != 0 || malformed)
        return false;
    std::unique_ptr<libmnt_iter, void (*)(libmnt_iter *)> iter(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    libmnt_fs *fs = nullptr;
    while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
        MountEntry e;
        e.devno = mnt_fs_get_devno(fs);
        if (const char *s = mnt_fs_get_source(fs))
            e.source = s;
        if (const char *t = mnt_fs_get_target(fs))
            e.target = t;
        if (const char *f = mnt_fs_get_fstype(fs))
            e.fsType = f;
        if (const char *o = mnt_fs_get_vfs_options(fs)) {
            e.options = o;
            // The option is matched as a whole name, so "ro" inside a longer option does not
            // count; 0 means found.
            e.readOnly = mnt_optstr_get_option(o, "ro", nullptr, nullptr) == 0;
        }
        entries->push_back(e);
    }
    return true;
}

std::vector<std::string> swap_devices(const std::string &swapsText)
{
    std::vector<std::string> out;
    std::istringstream in(swapsText);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, type;
        // Swap files have the type "file" and are skipped. "/dev/sdb2" is stored as "sdb2".
        if (!(fields >> name >> type) || type != "partition")
            continue;
        if (name.compare(0, 5, "/dev/") == 0 && name.size() > 5)
            out.push_back(name.substr(5));
    }
    return out;
}

} // namespace lnx
