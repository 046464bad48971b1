// The SPI NOR flash array behind the bridge. Erased bytes read 0xFF; a write
// erases the 4 KiB sectors it covers and then programs its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu
{

class FlashMemory
{
public:
    static constexpr std::uint32_t kSector = 4096;

    explicit FlashMemory(std::uint32_t capacity);

    std::uint32_t capacity() const { return std::uint32_t(bytes_.size()); }
    bool contains(std::uint64_t offset, std::uint64_t length) const;
    void read(std::uint32_t offset, std::uint8_t *out, std::uint32_t length) const;
    // Erases the sectors under [offset, offset + length) and programs the first
    // `programmed` bytes of data (fewer than length after a power cut).
    void write(std::uint32_t offset, const std::uint8_t *data, std::uint32_t length,
               std::uint32_t programmed);
    // Direct access for set-up and state files.
    std::vector<std::uint8_t> &bytes() { return bytes_; }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Where in a flash write the power goes.
enum class CutPhase : std::uint8_t { Any, Erase, Program };

// A flash write of `length` bytes at `offset` into `area` (`size` bytes,
// sectors of FlashMemory::kSector) that the power interrupts. The write
// erases then programs each sector in turn; `random` picks the step it stops
// in (of `phase`) and what that step left: the sectors before it hold the new
// bytes, those after it their old ones; an erase leaves a mix of erased and
// old bytes, a program a prefix of the new bytes, some bits of the next byte
// and erased bytes after them.
template <typename Random>
void write_interrupted(std::uint8_t *area, std::size_t size, std::uint32_t offset, const std::uint8_t *data,
                       std::uint32_t length, CutPhase phase, Random &&random)
{
    constexpr std::uint32_t S = FlashMemory::kSector;
    if (length == 0 || offset >= size)
        return;
    const std::uint64_t first = offset / S;
    const std::uint64_t end =
        std::min<std::uint64_t>((std::uint64_t(offset) + length + S - 1) / S, (size + S - 1) / S);
    const std::uint64_t sectors = end - first;
    std::uint64_t step = 0; // 2k: erase of sector first + k, 2k + 1: its program
    if (phase == CutPhase::Erase)
        step = 2 * (random() % sectors);
    else if (phase == CutPhase::Program)
        step = 2 * (random() % sectors) + 1;
    else
        step = random() % (2 * sectors);
    const auto span = [&](std::uint64_t sector, std::uint64_t *lo, std::uint64_t *hi) {
        *lo = sector * S;
        *hi = std::min<std::uint64_t>(*lo + S, size);
    };
    const auto program = [&](std::uint64_t a) { return a >= offset && a - offset < length; };
    for (std::uint64_t k = 0; k < step / 2; ++k) {
        std::uint64_t lo = 0, hi = 0;
        span(first + k, &lo, &hi);
        for (std::uint64_t a = lo; a < hi; ++a)
            area[a] = program(a) ? data[a - offset] : std::uint8_t(0xFF);
    }
    std::uint64_t lo = 0, hi = 0;
    span(first + step / 2, &lo, &hi);
    if (step % 2 == 0) {
        for (std::uint64_t a = lo; a < hi; ++a)
            if (random() & 1)
                area[a] = 0xFF;
        return;
    }
    const std::uint64_t done = lo + random() % (hi - lo);
    for (std::uint64_t a = lo; a < hi; ++a) {
        area[a] = 0xFF;
        if (a < done && program(a))
            area[a] = data[a - offset];
        else if (a == done && program(a))
            area[a] = std::uint8_t(0xFF & (data[a - offset] | std::uint8_t(random()))); // some of its bits
    }
}

} // namespace emu
