// Any bytes as what decides whether an ISO image or a disk image goes to a
// device: the flash identification the bridge reports (its part's size from
// the part table), the CD-ROM address from the configuration file and the
// size of the operator's image file (a sparse file of up to 8 GiB). The size
// read from the file is the file's, or the "unreadable" mark when it does
// not fit 32 bits; an ISO image that passes the check is written by a plan
// that the writer accepts for that part and whose every piece ends inside
// the part; a disk image that passes has its true size and fits an int.
#include "app/engine/flashid.h"
#include "app/engine/mediafit.h"
#include "bridge/fwimage.h"
#include "bridge/writeplan.h"
#include "fuzz/fuzzhelp.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{

using fuzz::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Input in{data, size};
    std::uint8_t id[4];
    in.take(id, sizeof id);
    const std::uint32_t address = in.word();
    std::uint64_t file_size = in.word();
    file_size |= std::uint64_t(in.byte() & 1) << 32; // up to 8 GiB
    const std::uint32_t piece = 512u << (in.byte() % 8);

    static const Flash::FLASH_PRODUCT_TABLE table;
    const int kB = table.get_flash_size_kB(reinterpret_cast<const char *>(id), 4);
    check(kB >= 0, "a negative part size");
    const std::uint64_t part = std::uint64_t(unsigned(kB)) * 1024u;

    static const std::string path = fuzz::scratch_path(".img");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    check(fd >= 0 && ::ftruncate(fd, off_t(file_size)) == 0, "cannot size the image file");
    ::close(fd);

    const std::uint32_t read_size = fwimage::get_file_size(path);
    check(read_size == (file_size < 0xFFFFFFFFu ? file_size : 0xFFFFFFFFu),
          "the size read is not the file's, nor the unreadable mark");

    if (iso_fits_flash(read_size, address, kB)) {
        check(std::uint64_t(address) + file_size <= part, "an ISO image passed that ends past the part");
        if (read_size > 0) {
            const std::vector<WriteSegment> segments = address_segments(address, read_size);
            try {
                check_segments(segments, file_size, part);
            } catch (const std::runtime_error &) {
                check(false, "the writer refuses an ISO image the size check passed");
            }
            std::uint64_t covered = 0;
            for (const WritePiece &p : plan_pieces(segments, piece)) {
                check(p.length > 0 && p.length <= piece, "piece size");
                check(std::uint64_t(p.flash_address) + p.length <= part, "a piece past the part");
                check(p.flash_address - address == p.file_offset, "a piece moved against the file");
                covered += p.length;
            }
            check(covered == read_size, "the pieces do not cover the image");
        }
    }

    if (mbr_image_size_ok(read_size))
        check(file_size <= 0x7FFFFFFF && read_size == file_size, "a disk image passed with a size it does not have");
    return 0;
}
