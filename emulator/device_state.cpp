// The files that keep an enclosure's state between runs: the flash, the
// signature sector, the golden block the bridge remembers, the eFuse, the
// track ID and the drive's Opal state. Each file is written beside its final
// name and renamed over it.
#include "emulator/device.h"

#include "emulator/hostfile.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace emu
{

namespace
{

void write_file(const std::string &path, const void *data, std::size_t length)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(hostfile::path(tmp), std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char *>(data), std::streamsize(length));
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    // Replaces the old file on Windows too, where rename() refuses to.
    if (hostfile::replace(tmp, path) != 0)
        throw std::runtime_error("cannot rename " + tmp);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(hostfile::path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename Container> void read_exact(const std::string &path, Container &into)
{
    const std::string bytes = read_file(path);
    if (bytes.size() != into.size())
        throw std::runtime_error(path + " has " + std::to_string(bytes.size()) + " bytes, expected " +
                                 std::to_string(into.size()));
    std::copy(bytes.begin(), bytes.end(), into.begin());
}

} // namespace

void Device::save(const std::string &dir) const
{
    hostfile::make_folder(dir);
    write_file(dir + "/flash.bin", flash_.bytes().data(), flash_.bytes().size());
    write_file(dir + "/sector.bin", sector_.data(), sector_.size());
    write_file(dir + "/golden.bin", golden_block_.data(), golden_block_.size());
    write_file(dir + "/efuse.bin", efuse_.bytes().data(), efuse_.bytes().size());
    const std::string regs = "track_id " + std::to_string(track_id_) + "\n";
    write_file(dir + "/registers.txt", regs.data(), regs.size());
    const std::string opal = opal_->save();
    write_file(dir + "/opal.txt", opal.data(), opal.size());
}

void Device::load(const std::string &dir)
{
    read_exact(dir + "/flash.bin", flash_.bytes());
    read_exact(dir + "/sector.bin", sector_);
    read_exact(dir + "/golden.bin", golden_block_);
    read_exact(dir + "/efuse.bin", efuse_.bytes());
    std::istringstream regs(read_file(dir + "/registers.txt"));
    std::string key;
    std::uint64_t value = 0;
    while (regs >> key >> value)
        if (key == "track_id")
            track_id_ = std::uint32_t(value);
    std::ifstream opal(hostfile::path(dir + "/opal.txt"), std::ios::binary);
    if (opal) {
        std::ostringstream s;
        s << opal.rdbuf();
        opal_->load(s.str());
    }
}

} // namespace emu
