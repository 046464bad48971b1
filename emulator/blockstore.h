// Byte storage of a given size that reads zero where nothing was written: a
// sparse file when a path is given (created if missing, kept if present), else
// memory. Backs the disk behind the bridge and the drive's shadow MBR table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu
{

class BlockStore
{
public:
    // Throws std::runtime_error when the file cannot be opened or sized.
    BlockStore(const std::string &path, std::uint64_t size);
    ~BlockStore();
    BlockStore(const BlockStore &) = delete;
    BlockStore &operator=(const BlockStore &) = delete;

    std::uint64_t size() const { return size_; }
    // False when the range lies outside the store or the file fails.
    bool read(std::uint64_t offset, std::uint8_t *out, std::uint64_t length) const;
    bool write(std::uint64_t offset, const std::uint8_t *data, std::uint64_t length);
    // Forgets everything written (reads zero again).
    bool clear();

private:
    static constexpr std::uint64_t kChunk = 65536;
    bool in_range(std::uint64_t offset, std::uint64_t length) const;

    std::string path_;
    std::uint64_t size_;
    int fd_ = -1;
    std::map<std::uint64_t, std::vector<std::uint8_t>> chunks_;
};

} // namespace emu
