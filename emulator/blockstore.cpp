/*
 * Keeps a fixed-size range of bytes either in a host file or in a map of 64 KiB chunks, chosen
 * once by whether the path is empty. From then on fd_ decides: zero or above sends reads, writes
 * and clearing to the file, -1 to the map. Both ways check the range first and give zeros for
 * bytes that were not written.
 */
#include "emulator/blockstore.h"

#include "emulator/hostfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace emu
{

BlockStore::BlockStore(const std::string &path, std::uint64_t size) : path_(path), size_(size)
{
    if (path_.empty())
        return;
    fd_ = hostfile::open_rw(path_);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    const std::int64_t present = hostfile::size(fd_);
    // Only a file that is too short is resized; a longer one keeps its length, and the bytes
    // beyond size_ stay out of reach.
    if (present >= 0 && std::uint64_t(present) < size_ && hostfile::resize(fd_, size_) != 0) {
        // The close may change errno, so it is saved first. The destructor does not run when a
        // constructor throws, hence the close by hand.
        const int e = errno;
        hostfile::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot size " + path_ + ": " + std::strerror(e));
    }
}

BlockStore::~BlockStore()
{
    if (fd_ >= 0)
        hostfile::close(fd_);
}

bool BlockStore::in_range(std::uint64_t offset, std::uint64_t length) const
{
    // Subtracting avoids the overflow of offset + length: with size 4096, offset 100 and length
    // 2^64-1 the sum would wrap to 99 and pass, but 3996 is less than the length.
    return offset <= size_ && length <= size_ - offset;
}

bool BlockStore::read(std::uint64_t offset, std::uint8_t *out, std::uint64_t length) const
{
    if (!in_range(offset, length))
        return false;
    if (fd_ >= 0) {
        std::uint64_t done = 0;
        while (done < length) {
            const std::int64_t n =
                hostfile::read_at(fd_, out + done, std::size_t(length - done), offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0) { // past the end of a shorter file: zeros
                std::memset(out + done, 0, std::size_t(length - done));
                break;
            }
            done += std::uint64_t(n);
        }
        return true;
    }
    std::uint64_t pos = offset;
    while (pos < offset + length) {
        // Each pass stays within one chunk. Offset 65530 with length 10 copies 6 bytes from chunk
        // 0, then 4 from chunk 65536.
        const std::uint64_t base = pos / kChunk * kChunk;
        const std::uint64_t n = std::min(offset + length, base + kChunk) - pos;
        auto it = chunks_.find(base);
        if (it == chunks_.end())
            std::memset(out + (pos - offset), 0, std::size_t(n));
        else
            std::memcpy(out + (pos - offset), it->second.data() + (pos - base), std::size_t(n));
        pos += n;
    }
    return true;
}

bool BlockStore::write(std::uint64_t offset, const std::uint8_t *data, std::uint64_t length)
{
    if (!in_range(offset, length))
        return false;
    if (fd_ >= 0) {
        std::uint64_t done = 0;
        while (done < length) {
            const std::int64_t n =
                hostfile::write_at(fd_, data + done, std::size_t(length - done), offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            // A write of zero bytes counts as failure, since retrying it could loop forever. Bytes
            // written by earlier passes stay in the file.
            if (n <= 0)
                return false;
            done += std::uint64_t(n);
        }
        return true;
    }
    std::uint64_t pos = offset;
    while (pos < offset + length) {
        const std::uint64_t base = pos / kChunk * kChunk;
        const std::uint64_t n = std::min(offset + length, base + kChunk) - pos;
        // The lookup inserts an empty vector for a new chunk; filling it with zeros keeps the
        // bytes around the written part reading as zero.
        auto &chunk = chunks_[base];
        if (chunk.empty())
            chunk.assign(std::size_t(kChunk), 0);
        std::memcpy(chunk.data() + (pos - base), data + (pos - offset), std::size_t(n));
        pos += n;
    }
    return true;
}

bool BlockStore::clear()
{
    chunks_.clear();
    if (fd_ < 0)
        return true;
    // Cutting the file to nothing drops its contents, and growing it back makes the whole range
    // read as zero.
    return hostfile::resize(fd_, 0) == 0 && hostfile::resize(fd_, size_) == 0;
}

} // namespace emu
