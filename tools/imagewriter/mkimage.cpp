// mptool-mkimage: builds bridge firmware and LED images.
//
//   mptool-mkimage firmware OUT --chip N [--golden | --golden-kind K] [--version A.B.C]
//                  [--date YYYYMMDD] [--segment ADDR:SIZE[:SEED]]... [--segment-file ADDR:PATH]...
//   mptool-mkimage led OUT --address ADDR (--size N [--seed S] | --body PATH)
//   mptool-mkimage sample DIR [--chip N]
//
// Numbers take decimal or 0x-prefixed hexadecimal. "sample" fills a working
// directory for the demo: a normal image in DIR, a golden image in DIR/gdfw
// and an LED image in DIR/led.
#include "tools/imagewriter/imagewriter.h"

#include "common/fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace imagewriter;

namespace
{

// A minus sign is refused up front because strtoull accepts "-1" and wraps it to a huge value.
// Base 0 lets a 0x prefix pick hexadecimal, so "0x10" gives 16.
std::uint32_t number(const std::string &text)
{
    if (text.empty() || text[0] == '-')
        throw std::invalid_argument("not a number: \"" + text + "\"");
    char *end = nullptr;
    // strtoull leaves errno alone on success, so a stale value would look like an overflow.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Trailing text such as "12k" leaves end short of the terminator, and 0x100000000 fits the
    // 64-bit result but not the 32 bits returned.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        throw std::invalid_argument("not a 32-bit number: \"" + text + "\"");
    return static_cast<std::uint32_t>(v);
}

// An empty file gives an empty vector, not an error.
Bytes read_all(const std::string &path)
{
    std::ifstream f(fileio::path(path), std::ios::binary);
    if (!f.is_open())
        throw std::invalid_argument("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Empty parts are kept: "1..2" gives "1", "" and "2", which passes the version's count of three
// and is then refused by number().
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Throws runtime_error, not invalid_argument, so main() exits with 1 and leaves the usage text
// out.
void save(const std::string &path, const Bytes &bytes)
{
    if (!write_file(path, bytes))
        throw std::runtime_error("cannot write " + path);
    std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

void make_dir(const std::string &path)
{
    // An existing folder is accepted, so sample can run again over its own output.
    if (fileio::make_folder(path, 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create folder " + path);
}

// Moves i onto the value, so the caller's ++i then steps to the next option. The result refers
// into args and lives as long as it does.
const std::string &value(const std::vector<std::string> &args, std::size_t &i)
{
    if (i + 1 >= args.size())
        throw std::invalid_argument(args[i] + " needs a value");
    return args[++i];
}

void firmware(const std::vector<std::string> &args)
{
    if (args.size() < 2)
        throw std::invalid_argument("firmware needs an output file");
    FirmwareSpec spec = normal_spec(0);
    bool chip_given = false;
    // args[0] is the command word and args[1] the output, so options start at 2.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--chip") {
            const std::uint32_t chip = number(value(args, i));
            if (chip > 0xFF)
                throw std::invalid_argument("the chip id is one byte");
            spec.chip_id = static_cast<std::uint8_t>(chip);
            chip_given = true;
        } else if (a == "--golden") {
            // --golden and --golden-kind each set both fields, so the later of the two on the
            // command line decides.
            spec.magic = kMagicGolden;
            spec.kind = 0;
        } else if (a == "--golden-kind") {
            spec.magic = kMagicFirmware;
            spec.kind = number(value(args, i));
            if (spec.kind < 2)
                throw std::invalid_argument("a golden kind is 2 or above");
        } else if (a == "--version") {
            const std::vector<std::string> v = split(value(args, i), '.');
            if (v.size() != 3)
                throw std::invalid_argument("the version is MAJOR.MINOR.PATCH");
            spec.major = number(v[0]);
            spec.minor = number(v[1]);
            spec.patch = number(v[2]);
        } else if (a == "--date") {
            spec.build_date = number(value(args, i));
        } else if (a == "--segment") {
            const std::vector<std::string> p = split(value(args, i), ':');
            if (p.size() < 2 || p.size() > 3)
                throw std::invalid_argument("a segment is ADDR:SIZE[:SEED]");
            // Without a seed the segment's position, counting from 1 and including segments from
            // files, is used, so two segments given without seeds get different ones.
            const std::uint32_t seed = p.size() == 3 ? number(p[2]) : std::uint32_t(spec.segments.size() + 1);
            spec.segments.push_back(Segment{number(p[0]), pattern(number(p[1]), seed)});
        } else if (a == "--segment-file") {
            const std::string &text = value(args, i);
            // Splits at the first colon alone, so the path may hold more of them:
            // 0x20000:C:/fw.bin gives the path C:/fw.bin.
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos)
                throw std::invalid_argument("a segment file is ADDR:PATH");
            spec.segments.push_back(Segment{number(text.substr(0, colon)), read_all(text.substr(colon + 1))});
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    // Zero is a valid chip id, so the flag and not the value tells whether one was given.
    if (!chip_given)
        throw std::invalid_argument("firmware needs --chip");
    if (spec.segments.empty())
        throw std::invalid_argument("firmware needs at least one segment");
    // A third segment gets this far and is refused by build_firmware(), whose invalid_argument
    // also ends in the usage text.
    save(args[1], build_firmware(spec));
}

void led(const std::vector<std::string> &args)
{
    if (args.size() < 2)
        throw std::invalid_argument("led needs an output file");
    bool have_address = false;
    std::uint32_t address = 0, size = 0, seed = 1;
    Bytes body;
    bool have_body = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--address") {
            address = number(value(args, i));
            have_address = true;
        } else if (a == "--size") {
            size = number(value(args, i));
        } else if (a == "--seed") {
            seed = number(value(args, i));
        } else if (a == "--body") {
            body = read_all(value(args, i));
            have_body = true;
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    if (!have_address)
        throw std::invalid_argument("led needs --address");
    // A body from a file wins over --size and --seed, in whatever order they came.
    if (!have_body)
        body = pattern(size, seed);
    save(args[1], build_led(address, body));
}

void sample(const std::vector<std::string> &args)
{
    if (args.size() < 2)
        throw std::invalid_argument("sample needs a folder");
    std::uint8_t chip = 3;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--chip") {
            const std::uint32_t c = number(value(args, i));
            if (c > 0xFF)
                throw std::invalid_argument("the chip id is one byte");
            chip = static_cast<std::uint8_t>(c);
        } else {
            throw std::invalid_argument("unknown option " + args[i]);
        }
    }
    const std::string dir = args[1];
    // The parent has to exist before its two subfolders.
    make_dir(dir);
    make_dir(dir + "/gdfw");
    make_dir(dir + "/led");

    FirmwareSpec golden = golden_spec(chip);
    golden.major = 1;
    golden.build_date = 20260101;
    // Ends at 0x1C000, below the normal image's first segment at 0x20000.
    golden.segments = {Segment{0x10000, pattern(48 * 1024, 11)}};
    save(dir + "/gdfw/NXB_golden_v1.0.0.bin", build_firmware(golden));

    FirmwareSpec normal = normal_spec(chip);
    // Newer than the firmware of every enclosure of the demo line, so that
    // a run there is an upgrade.
    normal.major = 2;
    normal.minor = 5;
    normal.patch = 0;
    normal.build_date = 20270115;
    // In flash these reach 0x38000 and 0x72000, short of the LED image at 0x7C000. The file is
    // 2048 + 98304 + 8192 = 108544 bytes.
    normal.segments = {Segment{0x20000, pattern(96 * 1024, 21)}, Segment{0x70000, pattern(8 * 1024, 22)}};
    save(dir + "/NXB_normal_v2.5.0.bin", build_firmware(normal));

    // The header is taken off the body's length so that the two fill exactly 8 KiB, 0x7C000 up to
    // 0x7E000.
    save(dir + "/led/NXB_led.bin", build_led(0x7C000, pattern(8 * 1024 - kLedHeaderSize, 31)));
}

int usage()
{
    std::fputs(
        "usage:\n"
        "  mptool-mkimage firmware OUT --chip N [--golden | --golden-kind K] [--version A.B.C]\n"
        "                 [--date YYYYMMDD] [--segment ADDR:SIZE[:SEED]]... [--segment-file ADDR:PATH]...\n"
        "  mptool-mkimage led OUT --address ADDR (--size N [--seed S] | --body PATH)\n"
        "  mptool-mkimage sample DIR [--chip N]\n",
        stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    // Drops the program name, so the command word becomes args[0].
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (command == "firmware")
            firmware(args);
        else if (command == "led")
            led(args);
        else if (command == "sample")
            sample(args);
        else
            return usage();
    } catch (const std::invalid_argument &e) {
        // invalid_argument derives from std::exception and so must be caught first; a mistake on
        // the command line gets the usage text and exit code 2.
        std::fprintf(stderr, "mptool-mkimage: %s\n", e.what());
        return usage();
    } catch (const std::exception &e) {
        // A failure while working, such as an output that cannot be written, exits with 1.
        std::fprintf(stderr, "mptool-mkimage: %s\n", e.what());
        return 1;
    }
    return 0;
}
