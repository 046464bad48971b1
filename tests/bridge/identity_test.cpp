// Controller model, firmware version from the series, track ID, eFuse and the
// user UUID, against the emulated bridge.
#include "bridge/icseries.h"
#include "bridge/sptiperiph.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "bridge/sptiusb_p.h"
#include "bridge/trackid.h"
#include "bridge/useruuid.h"
#include "tests/bridge/onbridge.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace iw = imagewriter;
using namespace onbridge;

namespace
{

// Starts from an enclosure with no normal image, which therefore runs its boot ROM, and replaces
// only the model part of the configuration. The lookup result is dereferenced without a check, so
// the id must be one that emu::model_identity knows.
emu::EnclosureConfig with_model(int model_id)
{
    emu::EnclosureConfig c = config_running({});
    c.model = *emu::model_identity(model_id);
    return c;
}

class Identity : public OnBridge
{
};

// Each row plugs a fresh enclosure, so the identity is read from that device's registers and
// cannot come from a handle cache of the previous row. The id, name and series code are checked
// together because one lookup yields all three.
TEST_F(Identity, ModelFromTheRegisters)
{
    const struct {
        int model_id;
        const char *name;
        std::uint8_t series;
    } cases[] = {{6, "JP3360", 2},         {1, "PJC0412", 1},         {16, "PJC0735(*)", 4},
                 {18, "NXB4570", 6},       {11, "NXB4550B-CG-PD", 3}, {27, "NXB4536S-VB-CG", 8},
                 {19, "NXB4536-VAA-CG", 7}};
    for (const auto &c : cases) {
        plug(with_model(c.model_id));
        ICSeries s;
        EXPECT_TRUE(SptiUsb().get_icseries(h, &s)) << c.model_id;
        EXPECT_EQ(s.model_id(), c.model_id);
        EXPECT_EQ(s.model_name(), c.name);
        EXPECT_EQ(s.series_code(), c.series);
        h.close();
    }
}

// Separates the two ways identification can fail: -2 when the registers were read but match no
// model, -1 when a register read itself failed.
TEST_F(Identity, UnknownModelAndFailedReads)
{
    emu::EnclosureConfig unknown = config_running({});
    // All three identity values can be read here, but together they name no known model, which
    // leads to -2 and not to -1.
    unknown.model.hw_revision = 0;
    unknown.model.internal_id = 0;
    unknown.model.package_type = 3;
    plug(unknown);
    // The record is filled with old values first, so is_empty() below proves that a failed lookup
    // clears what the caller passed in.
    ICSeries s(3, 7, "stale", "", {});
    SptiUsb_p p;
    EXPECT_EQ(p.get_icnode(h, &s), -2);
    EXPECT_TRUE(s.is_empty());
    EXPECT_FALSE(SptiUsb().get_icseries(h, &s));
    h.close();

    // The nth field picks which 0xA2 command fails. Pairing 1, 2 and 3 with their messages also
    // pins the order of the reads: hardware id, internal id, package type.
    const struct {
        std::uint32_t nth;
        const char *message;
    } failures[] = {{1, "Get hwid fail."}, {2, "Get intid fail."}, {3, "Get pkgtype fail."}};
    for (const auto &f : failures) {
        emu::EnclosureConfig cfg = config_running({});
        emu::CommandFault fault;
        fault.match.code = 0xA2;
        fault.nth = f.nth;
        cfg.faults.commands.push_back(fault);
        plug(cfg);
        // Without this, the get_icnode text logged in the previous round would satisfy the second
        // log check of this round.
        be->sys.lines.clear();
        EXPECT_EQ(p.get_icnode(h, &s), -1) << f.message;
        EXPECT_TRUE(logged(f.message)) << log();
        EXPECT_TRUE(logged("SptiUsb_p::get_icnode")) << log();
        h.close();
    }
}

TEST_F(Identity, FirmwareVersionFromTheSeriesAddress)
{
    // The two models keep their version structure at different addresses, so a lookup that used
    // one fixed address would fail for one of them.
    for (int model_id : {7, 18}) { // version structure at 0x8C013000 and at 0x8C002800
        iw::FirmwareSpec spec = normal_spec();
        emu::EnclosureConfig cfg = with_model(model_id);
        // normal_spec() builds for chip id 3. The image takes the chip id of the emulated model
        // instead, so that image and controller agree.
        spec.chip_id = cfg.model.chip_id;
        spec.major = 4;
        spec.minor = 7;
        spec.patch = 11;
        cfg.normal_image = iw::build_firmware(spec);
        cfg.boot_from = emu::BootMode::Normal;
        plug(cfg);
        int major = 0, minor = 0, patch = 0;
        ASSERT_EQ(SptiUpdate().get_fw_ver(h, &major, &minor, &patch, true), 0) << model_id << log();
        // Packs the three parts into one number: 4 * 10000 + 7 * 100 + 11 = 40711. Minor and patch
        // stay below 100, so no part can spill into another and hide a mix-up.
        EXPECT_EQ(major * 10000 + minor * 100 + patch, 40711) << model_id;
        FW_VERSION v;
        ASSERT_EQ(SptiUsb_p().get_fw_ver(h, &v, true), 0);
        // The date is the one normal_spec() sets; only the version numbers were changed above.
        EXPECT_EQ(v.build_date, 20261201u);
        h.close();
    }
    // The address of the version structure depends on the series, so a device with an unknown
    // hardware id fails at the series check, and its -2 is passed on.
    emu::EnclosureConfig unknown = config_running({});
    unknown.model.hardware_id = 0xA00F;
    plug(unknown);
    FW_VERSION v;
    EXPECT_EQ(SptiUsb_p().get_fw_ver(h, &v, true), -2);
    EXPECT_TRUE(logged("Check icseries error. -2")) << log();
}

// Covers the three outcomes of the call: an existing ID is returned, a blank one is replaced and
// stored, and a failed read assigns nothing.
TEST_F(Identity, TrackIdKeptWhenSetAndAssignedWhenNot)
{
    emu::EnclosureConfig cfg = config_running({});
    cfg.track_id = 0x1234;
    plug(cfg);
    std::uint32_t id = 0;
    EXPECT_EQ(SptiUsb().write_trackID_autogen(h, &id), 0);
    EXPECT_EQ(id, 0x1234u);
    // plug() clears the history after opening, so this counts only what the call itself sent. Zero
    // 0xE3 commands means the existing ID was not written again.
    EXPECT_EQ(vendor_writes(), 0);
    h.close();

    plug(config_running({}));
    ASSERT_EQ(SptiUsb().write_trackID_autogen(h, &id), 0);
    EXPECT_NE(id, 0u);
    // The generator works modulo 0x7FFFFFFF and never yields 0, so a drawn ID lies between 1 and
    // 0x7FFFFFFE.
    EXPECT_LT(id, 0x7FFFFFFFu);
    EXPECT_EQ(dev->track_id(), id);
    // The second call finds the ID the first one stored and returns it, so repeating the step does
    // not change a device's identity.
    std::uint32_t again = 0;
    ASSERT_EQ(SptiUsb().write_trackID_autogen(h, &again), 0);
    EXPECT_EQ(again, id);
    h.close();

    emu::EnclosureConfig broken = config_running({});
    emu::CommandFault fault;
    fault.match.code = 0xA2;
    broken.faults.commands.push_back(fault);
    plug(broken);
    // A nonzero start value shows that the failing call resets the output to 0 and does not leave
    // the caller's old number in place.
    id = 77;
    EXPECT_EQ(SptiUsb().write_trackID_autogen(h, &id), -1);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(logged("[WARNING]")) << log();
    EXPECT_TRUE(logged("Unable to read trackID.")) << log();
}

// The ID is seed * 16807 mod p with p = 2^31 - 1, where the seed is the low 32 bits of the time
// mod p, and 0 is replaced by 1. For 0x100000005 the seed is 5 and the ID 5 * 16807 = 84035.
// 127773 is the largest seed whose product, 2147480811, still lies below p and needs no reduction.
TEST(TrackIdGenerator, MinimalStandardDraw)
{
    const struct {
        std::uint64_t time;
        std::uint32_t id;
    } cases[] = {
        {0, 16807},           // seed 0 becomes 1
        {2147483647u, 16807}, // modulus reduces to 0, then 1
        {2, 33614},
        {0x100000005ull, 84035},    // only the low 32 bits count
        {0xFFFFFFFFull, 16807},     // 2^32 - 1 mod (2^31 - 1) = 1
        {2147483646u, 2147466840u}, // (p - 1) * 16807 mod p = p - 16807
        {127773, 2147480811u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trackid_from_time(c.time), c.id) << c.time;
    // The clock is in 100 ns units since 1601: well past 2020 (13.2e16).
    EXPECT_GT(system_time_100ns(), 132223104000000000ull);
}

// Bridges given track IDs at the same moment from several threads (a search
// tests many at once) never share one.
TEST(TrackIdGenerator, DrawsAtTheSameMomentDiffer)
{
    // trackid_from_time() gives the same ID for the same time, so 8 * 2000 = 16000 different IDs
    // are possible only if trackid_time_100ns() hands a different time to each draw, across
    // threads too.
    constexpr int kThreads = 8, kDraws = 2000;
    // The outer vector has its full size before the threads start and each thread appends only to
    // its own inner vector, so no lock is needed.
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kDraws; ++i)
                ids[static_cast<std::size_t>(t)].push_back(trackid_from_time(trackid_time_100ns()));
        });
    // The join must come before the vectors are read below, and a std::thread still joinable at
    // its destruction would end the program.
    for (std::thread &t : threads)
        t.join();
    std::set<std::uint32_t> all;
    for (const auto &v : ids)
        all.insert(v.begin(), v.end());
    // The set drops duplicates, so one repeated ID would make it smaller than the number of draws.
    EXPECT_EQ(all.size(), std::size_t{kThreads * kDraws});
    EXPECT_GT(trackid_time_100ns(), 132223104000000000ull);
}

TEST_F(Identity, IcUuidInEveryBootMode)
{
    // First the boot ROM (no image), then running firmware: the UUID must be the same, though a
    // different command fetches it.
    for (bool running : {false, true}) {
        emu::EnclosureConfig cfg = config_running(running ? iw::build_firmware(normal_spec()) : iw::Bytes());
        cfg.ic_uuid = 0xA1B2C3D4;
        plug(cfg);
        std::uint32_t uuid = 0;
        EXPECT_EQ(SptiPeriph().efuse_read_ic_uuid(h, &uuid), 0) << running;
        EXPECT_EQ(uuid, 0xA1B2C3D4u);
        const std::vector<Cmd> all = received();
        // The last command received is the one that delivered the value: 0xC3 under firmware, 0x96
        // under the boot ROM.
        EXPECT_EQ(all.back().code, running ? 0xC3 : 0x96);
        h.close();
    }
    // With the boot ROM's command failing, the call returns 1 and the output holds all ones, so
    // callers must check the result before using the value.
    emu::EnclosureConfig cfg = config_running({});
    emu::CommandFault fault;
    fault.match.code = 0x96;
    cfg.faults.commands.push_back(fault);
    plug(cfg);
    std::uint32_t uuid = 0;
    EXPECT_EQ(SptiPeriph().efuse_read_ic_uuid(h, &uuid), 1);
    EXPECT_EQ(uuid, 0xFFFFFFFFu);
    EXPECT_TRUE(logged("Rom read failed.")) << log();
}

TEST_F(Identity, EfuseWriteStopsAtAnAlreadyWrittenByte)
{
    emu::EnclosureConfig cfg = config_running({});
    // Programs the third target byte in advance. An eFuse byte reads 0xFF while blank, so 0x00
    // counts as written.
    cfg.faults.efuse_preset.push_back({0x82, 0x00});
    plug(cfg);
    const std::uint8_t data[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
    SptiPeriph periph;
    EXPECT_EQ(periph.efuse_write(h, 0x80, data, 16), -1);
    // Bytes are burnt in ascending order and nothing is rolled back: 0x80 and 0x81 keep their new
    // values, the write stops at 0x82, and 0x83 is never reached.
    EXPECT_EQ(dev->efuse(0x80), 0x11);
    EXPECT_EQ(dev->efuse(0x81), 0x22);
    EXPECT_EQ(dev->efuse(0x82), 0x00);
    EXPECT_EQ(dev->efuse(0x83), 0xFF);
    EXPECT_TRUE(logged("SptiPeriph::efuse_is_written")) << log();
    EXPECT_TRUE(logged("0x82 was written.(val = 0x0)")) << log();

    // A zero length succeeds without sending even a read. The history must be emptied first
    // because the write above filled it.
    dev->clear_history();
    EXPECT_EQ(periph.efuse_write(h, 0x90, data, 0), 0);
    EXPECT_TRUE(dev->history().empty());
}

TEST_F(Identity, UserUuidIsBurnedOnce)
{
    plug(config_running({}));
    SptiPeriph periph;
    ASSERT_EQ(periph.efuse_write_user_uuid(h), 0) << log();
    std::array<std::uint8_t, 16> burned{};
    for (int i = 0; i < 16; ++i)
        burned[i] = dev->efuse(static_cast<std::uint16_t>(0x80 + i));
    // The top four bits of byte 6 hold UUID version 4, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(burned[6] & 0xF0, 0x40);
    EXPECT_EQ(burned[8] & 0xC0, 0x80);
    // Sixteen bytes from 0x80 end at 0x8F, so the next byte must still be blank.
    EXPECT_EQ(dev->efuse(0x90), 0xFF);

    be->sys.lines.clear();
    // The second burn is refused at its first byte, before anything changes; the loop below
    // confirms that all sixteen bytes kept their values.
    EXPECT_EQ(periph.efuse_write_user_uuid(h), -1);
    EXPECT_TRUE(logged("0x80 was written.")) << log();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(dev->efuse(static_cast<std::uint16_t>(0x80 + i)), burned[i]);
}

// The update's UUID step after a power cut: a whole UUID is kept, the blank
// bytes of one whose burn was cut are burnt, the bytes it has stay.
TEST_F(Identity, UserUuidIsCompletedOrKept)
{
    emu::EnclosureConfig cfg = config_running({});
    // Three programmed bytes followed by thirteen blank ones stand for a burn cut after its third
    // byte.
    cfg.faults.efuse_preset = {{0x80, 0x12}, {0x81, 0x34}, {0x82, 0xF7}};
    plug(cfg);
    SptiPeriph periph;
    ASSERT_EQ(periph.efuse_complete_user_uuid(h), 0) << log();
    std::array<std::uint8_t, 16> burned{};
    for (int i = 0; i < 16; ++i) {
        burned[i] = dev->efuse(static_cast<std::uint16_t>(0x80 + i));
        // 0xFF means blank, so a byte that still reads so would leave the UUID incomplete.
        EXPECT_NE(burned[i], 0xFF) << "byte " << i;
    }
    EXPECT_EQ(burned[0], 0x12);
    EXPECT_EQ(burned[1], 0x34);
    EXPECT_EQ(burned[2], 0xF7);
    EXPECT_EQ(burned[6] & 0xF0, 0x40);
    EXPECT_TRUE(logged("stopped after 3 of its 16 bytes")) << log();

    // Limits the search for burn commands at the end to what the second call sends.
    dev->clear_history();
    ASSERT_EQ(periph.efuse_complete_user_uuid(h), 0) << log();
    EXPECT_TRUE(logged("it is kept")) << log();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(dev->efuse(static_cast<std::uint16_t>(0x80 + i)), burned[i]);
    // Byte 4 of a vendor command holds its code, and 0xE3 with 0x17 is the eFuse burn. The size
    // test keeps the index within shorter commands.
    for (const emu::CommandRecord &r : dev->history())
        EXPECT_FALSE(r.cdb.size() > 4 && r.cdb[0] == 0xE3 && r.cdb[4] == 0x17) << "a burn on a whole UUID";
}

TEST(UserUuid, TextFormAndBits)
{
    std::set<std::string> seen;
    // The bytes are random, so a single draw could meet the fixed bits and the ban on 0xFF by
    // luck; 200 draws make that very unlikely.
    for (int i = 0; i < 200; ++i) {
        const UserUuid u = generate_user_uuid();
        ASSERT_EQ(u.text.size(), 36u);
        for (std::size_t k = 0; k < 36; ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(u.text[k], '-') << u.text;
            else
                EXPECT_TRUE((u.text[k] >= '0' && u.text[k] <= '9') || (u.text[k] >= 'a' && u.text[k] <= 'f'))
                    << u.text;
        }
        // The 13th hex digit is the version, the 17th the variant.
        EXPECT_EQ(u.text[14], '4') << u.text;
        // The variant fixes the top two bits of this digit to binary 10, which leaves 8, 9, a and
        // b.
        EXPECT_NE(std::string("89ab").find(u.text[19]), std::string::npos) << u.text;
        EXPECT_EQ(uuid_text(u.bytes), u.text);
        // A byte reading 0xFF is a blank byte to the burn that completes a
        // UUID after a power cut.
        for (std::uint8_t b : u.bytes)
            EXPECT_NE(b, 0xFF) << u.text;
        seen.insert(u.text);
    }
    EXPECT_EQ(seen.size(), 200u);
    std::array<std::uint8_t, 16> fixed{};
    // The high digit counts the position and the low digit is a fixed a, so swapped bytes or
    // swapped digits would show in the text. The last byte is 0x10 * 15 + 0x0A = 0xFA.
    for (int i = 0; i < 16; ++i)
        fixed[i] = static_cast<std::uint8_t>(0x10 * i + 0x0A);
    EXPECT_EQ(uuid_text(fixed), "0a1a2a3a-4a5a-6a7a-8a9a-aabacadaeafa");
}

} // namespace
