// replyseed <folder>: writes seeds for devreply_fuzz and opalreply_fuzz. Each
// target runs once against an emulated enclosure (a bridge in its boot ROM,
// one running its firmware, one with an Opal drive, one that knows no vendor
// command) and the replies it got are written in the input's form, so that
// the fuzzers start from what a real bridge answers.
#include "emulator/enclosure.h"
#include "fuzz/replydevice.h"
#include "tests/emulator/testhost.h"
#include "tests/support/emudeviceio.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int devreply_run(const std::uint8_t *data, std::size_t size, fuzzdev::Responder source,
                 std::vector<std::uint8_t> *recorded);
int opalreply_run(const std::uint8_t *data, std::size_t size, fuzzdev::Responder source,
                  std::vector<std::uint8_t> *recorded);

namespace
{

bool write(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && ok;
}

// The enclosure answers as the emulated device I/O would.
fuzzdev::Responder from(emu::Enclosure &e)
{
    return [&e](const platform::PassThroughRequest &r, platform::PassThroughResult *result) -> std::uint32_t {
        emu::DataDirection direction = emu::DataDirection::None;
        if (r.length)
            direction = r.direction == platform::kDataIn ? emu::DataDirection::In : emu::DataDirection::Out;
        const emu::CommandOutcome o =
            e.execute(r.cdb, r.cdbLength, static_cast<std::uint8_t *>(r.data), r.length, direction);
        result->systemError = emutest::system_error_of(o.transport);
        if (result->systemError == 0) {
            result->scsiStatus = o.status;
            std::memcpy(result->sense, o.sense.data(), platform::kSenseLength);
        }
        return result->systemError;
    };
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: replyseed <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    struct Kind {
        const char *name;
        emu::EnclosureConfig config;
    };
    std::vector<Kind> kinds;
    kinds.push_back({"rom", emutest::base_config()});
    kinds.push_back({"firmware", emutest::flashed_config()});
    emu::EnclosureConfig opal = emutest::flashed_config();
    opal.opal.present = true;
    opal.opal.mbr_table_size = 1u << 20;
    kinds.push_back({"opal", opal});
    emu::EnclosureConfig stick = emutest::base_config();
    stick.bridge = false;
    kinds.push_back({"stick", stick});

    int status = 0;
    for (Kind &k : kinds) {
        k.config.flash_capacity = 1u << 20;
        k.config.disk_size = 1u << 20;
        struct Target {
            const char *name;
            int (*run)(const std::uint8_t *, std::size_t, fuzzdev::Responder, std::vector<std::uint8_t> *);
            std::uint8_t header;
        };
        // The header byte: byte alignment for devreply, a 40 kB image for opalreply.
        const Target targets[] = {{"devreply", devreply_run, 0}, {"opalreply", opalreply_run, 40}};
        for (const Target &t : targets) {
            emu::Enclosure enclosure(k.config);
            const std::uint8_t header[2] = {t.header, 0};
            std::vector<std::uint8_t> seed(header, header + 1);
            std::vector<std::uint8_t> recorded;
            t.run(header, sizeof header, from(enclosure), &recorded);
            seed.insert(seed.end(), recorded.begin(), recorded.end());
            const std::string path = dir + "/" + t.name + "/" + k.name;
            if (!write(path, seed)) {
                std::fprintf(stderr, "replyseed: cannot write %s\n", path.c_str());
                status = 1;
            }
        }
    }
    return status;
}
