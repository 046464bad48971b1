// Every way the per-device sequence stops, reached by a scripted fault of the
// emulated bridge: the device fails with its text and done bits, its later
// steps do not run, and the next device of the run is still updated.
#include "app/engine/qformat_disk.h"
#include "tests/bridge/capturedlog.h"
#include "tests/engine/runfixture.h"

#include <QDir>

#include <cstdio>
#include <ostream>

namespace
{

using runtest::RunTest;

// How the fault's command count is found: as written, or from a fault-free
// dry run of the same line and steps.
enum class Count {
    AsWritten,
    // The register write of the restart command, counted from the run's end.
    RegisterWriteFromEnd,
};

struct RunFault {
    const char *name;
    std::uint32_t steps; // UpdateSettings
    const char *a;       // enclosure a's options besides its model
    const char *fault;   // fault option of a; with Count other than AsWritten, %s takes the command
    Count count;
    int fromEnd;
    bool formatB; // b's disk is formatted before the run (it gets a volume)
    const char *reason;
    int done;
    const char *steps_seen;   // the steps that began on a
    const char *logged;       // a further line logged on the way; "" for none
    std::uint32_t before = 0; // steps of a run before the one that fails (0: none)
};

void PrintTo(const RunFault &c, std::ostream *os)
{
    *os << c.name;
}

constexpr std::uint32_t kFw = tsbits::Step_Fwupdate;

const RunFault kFaults[] = {
    {"GoldenWrite", kFw | tsbits::BinGD, "firmware=current", "command:e3/11:1:status", Count::AsWritten, 0,
     false, "Update golden fw failed. (code: -1)", 0, "golden", "FwUpdate fail! Fw writes failed."},
    {"GoldenBoot", kFw | tsbits::BinGD, "firmware=current", "restart:1:never", Count::AsWritten, 0, false,
     "Direct boot to golden/rom failed.", 0, "golden firmware", "connect timeout."},
    {"NormalWrite", kFw, "firmware=current", "command:e3/11:1:status", Count::AsWritten, 0, false,
     "Update normal fw failed. (code: -1)", 0, "firmware", "FwUpdate fail! Fw writes failed."},
    {"Prewrite", kFw, "firmware=current", "%s", Count::RegisterWriteFromEnd, 2, false,
     "Prewrite boot to normal failed.", 0, "firmware", "Force disk failed."},
    {"Led", tsbits::Step_LED, "firmware=current", "command:e3/11:1:status", Count::AsWritten, 0, false,
     "Led writes failed. (code: -1)", 0, "led", "Led fail! Led writes failed."},
    {"Page", kFw | tsbits::Step_LED | tsbits::Step_PG, "firmware=old", "command:e3/11:%s:status",
     Count::AsWritten, 1, false, "Pg failed. (code: 1)", donebits::Firmware | donebits::Led,
     "firmware led page", "[ERROR]Write pg failed."},
    {"Iso", tsbits::Burn_CDROM, "firmware=current", "command:e3/11:1:status", Count::AsWritten, 0, false,
     "Burn iso failed. (code: -1)", 0, "iso", "Img burn failed. Burn iso failed."},
    {"FormatBoot", kFw | tsbits::Step_Disk, "firmware=current", "restart:2:never", Count::AsWritten, 0, false,
     "Direct boot to flash disk failed.", donebits::Firmware, "firmware format", "connect timeout."},
    {"Format", tsbits::Step_Disk, "firmware=current readonly=yes", "", Count::AsWritten, 0, false,
     "Format disk failed. (code: -2)", 0, "format", "Error(-2)"},
    {"Mbr", tsbits::Write_MBR, "firmware=current opal=no", "", Count::AsWritten, 0, false,
     "Write mbr failed. (code: -1)", 0, "mbr", "Update mbr failed. Mbr write init failed."},
    {"PreloadBoot", kFw | tsbits::Step_PreloadFiles, "firmware=current", "restart:2:never", Count::AsWritten,
     0, true, "Direct boot to flash failed.", donebits::Firmware, "firmware preload", "connect timeout."},
    {"Preload", tsbits::Step_PreloadFiles, "firmware=current", "", Count::AsWritten, 0, true,
     "Write preload files failed. (code: -1)", 0, "preload", "does not exists."},
    // The device keeps an altered copy of one file: the read-back fails the
    // step after the format passed.
    {"PreloadVerify", tsbits::Step_Disk | tsbits::Step_PreloadFiles,
     "firmware=current volumefault=alter:sub/file.txt", "", Count::AsWritten, 0, false,
     "Write preload files failed. (code: -1)", donebits::Format, "format preload", "Write preload files failed. Verify "},
    {"FinalBootTimeout", kFw, "firmware=current", "restart:2:never", Count::AsWritten, 0, false,
     "Direct boot to flash disk failed.", donebits::Firmware, "firmware boot", "connect timeout."},
    {"FinalBootInRom", kFw, "firmware=current", "restart:2:rom", Count::AsWritten, 0, false,
     "Direct boot to flash disk failed.", donebits::Firmware, "firmware boot", "Not target boot mode."},
    // A run with the shadow MBR step leaves it enabled; the next format must
    // disable it first, and the drive refuses the revert.
    {"CleanMbr", kFw | tsbits::Step_Disk, "firmware=current opal=yes", "command:e3/27/11:1:status",
     Count::AsWritten, 0, false, "Clean mbr failed.", donebits::Firmware, "firmware format",
     "opal_revert_locking_sp failed.", tsbits::Write_MBR},
};

// The done bits of a device on which every step of `steps` succeeded.
int done_of(std::uint32_t steps)
{
    const std::pair<std::uint32_t, int> bits[] = {
        {tsbits::Step_Fwupdate, donebits::Firmware},
        {tsbits::Step_LED, donebits::Led},
        {tsbits::Step_PG, donebits::Page},
        {tsbits::Burn_CDROM, donebits::Iso},
        {tsbits::Step_Disk, donebits::Format},
        {tsbits::Write_MBR, donebits::ShadowMbr},
        {tsbits::Step_PreloadFiles, donebits::Preload},
    };
    int done = 0;
    for (const auto &b : bits)
        done |= (steps & b.first) ? b.second : 0;
    return done;
}

class RunFaultTest : public RunTest, public ::testing::WithParamInterface<RunFault>
{
protected:
    static std::string line(const RunFault &c, const std::string &fault)
    {
        std::string text = "profile fast\ncontroller r ports 2\nenclosure a at r:1 model=12 ";
        text += c.a;
        if (!fault.empty())
            text += " fault=" + fault;
        text += "\nenclosure b at r:2 model=12 firmware=current opal=yes\n";
        return text;
    }

    QFwUpdateData data(const RunFault &c)
    {
        QFwUpdateData d;
        d.options.UpdateSettings = c.steps;
        d.options.binFlashFile = normal_image();
        d.options.goldenFile = golden_image();
        d.options.ledFile = led_image();
        d.options.cfgFile = copy_cfg("k27_default.cfg");
        d.options.isoFile = save("cd.iso", runtest::iw::pattern(8192, 2));
        d.options.imgFile = save("mbr.img", runtest::iw::pattern(64 * 1024, 9));
        QDir(work("")).mkpath("preload/sub");
        save("preload/sub/file.txt", runtest::iw::pattern(3000, 4));
        d.options.preloadFolder = work("preload");
        d.options.Partition_type = "GPT";
        d.options.Format = "exFAT";
        d.options.Vol_Label = "K27";
        d.conf.set_cdrom_cfg({1, 0, 0, 0x30, 0});
        return d;
    }

    // Both records, a first.
    Dlist::DLIST_SEL ordered(const Dlist::DLIST_SEL &devs)
    {
        Dlist::DLIST_SEL out(2, nullptr);
        for (Dlist::DEVICE_INF *d : devs) {
            if (d->roleValue(Dlist::RoleIcUuid) == enclosure("a").ic_uuid())
                out[0] = d;
            else if (d->roleValue(Dlist::RoleIcUuid) == enclosure("b").ic_uuid())
                out[1] = d;
        }
        EXPECT_TRUE(out[0] && out[1]);
        return out;
    }

    void format(Dlist::DEVICE_INF &dev)
    {
        qFormat_Disk f;
        ASSERT_EQ(f.format(&dev, "GPT", "exFAT", "K27"), 0);
    }

    // The fault option, its command count taken from a dry run if need be.
    std::string fault_of(const RunFault &c)
    {
        if (c.count == Count::AsWritten && std::string(c.fault).find("%s") == std::string::npos)
            return c.fault;
        Dlist::DLIST_SEL devs = ordered(begin(line(c, ""), 2, "dry"));
        if (c.formatB)
            format(*devs[1]);
        run({devs[0]}, data(c));
        const std::vector<emu::CommandRecord> history = enclosure("a").history();
        finish();
        LineTest::TearDown();
        char text[64] = {};
        if (c.count == Count::RegisterWriteFromEnd) {
            // The command just before the last restart writes a register.
            std::size_t restart = history.size();
            for (std::size_t i = 0; i < history.size(); ++i)
                if (history[i].cdb.size() >= 5 && history[i].cdb[0] == 0xE3 && history[i].cdb[4] == 0x30)
                    restart = i;
            EXPECT_TRUE(restart > 0 && restart < history.size());
            const emu::CommandRecord &reg = history[restart - 1];
            std::uint32_t total = 0;
            for (const emu::CommandRecord &r : history)
                total += r.cdb.size() >= 5 && r.cdb[0] == reg.cdb[0] && r.cdb[4] == reg.cdb[4];
            std::snprintf(text, sizeof text, "command:%02x/%02x:%u:status", reg.cdb[0], reg.cdb[4],
                          total - static_cast<std::uint32_t>(c.fromEnd));
        } else {
            // Counted from the end: the final boot change writes the boot
            // request after the page step's write.
            std::uint32_t total = 0;
            for (const emu::CommandRecord &r : history)
                total += r.cdb.size() >= 5 && r.cdb[0] == 0xE3 && r.cdb[4] == 0x11;
            std::snprintf(text, sizeof text, "%u", total - static_cast<std::uint32_t>(c.fromEnd));
        }
        char out[96];
        std::snprintf(out, sizeof out, c.fault, text);
        return out;
    }
};

TEST_P(RunFaultTest, DeviceFailsWithItsTextAndTheNextIsUpdated)
{
    const RunFault &c = GetParam();
    const std::string fault = fault_of(c);
    SCOPED_TRACE(fault);
    Dlist::DLIST_SEL devs = ordered(begin(line(c, fault), 5));
    if (c.formatB)
        format(*devs[1]);
    if (c.before) {
        QFwUpdateData first = data(c);
        first.options.UpdateSettings = c.before;
        run(devs, first);
        ASSERT_EQ(statuses, (std::vector<bool>{true, true}));
        forget();
    }
    CapturedLog log;
    run(devs, data(c));

    EXPECT_EQ(finished, 1);
    EXPECT_EQ(statuses, (std::vector<bool>{false, true}));
    const runtest::DeviceReport &a = reports[devs[0]];
    EXPECT_EQ(a.results, std::vector<bool>{false});
    EXPECT_EQ(a.reason.toStdString(), c.reason);
    EXPECT_EQ(a.done, c.done);
    EXPECT_EQ(a.status, "FAIL");
    QStringList seen;
    for (const QString &s : a.steps)
        seen << s;
    EXPECT_EQ(seen.join(' ').toStdString(), c.steps_seen);
    EXPECT_TRUE(log.contains(std::string("Update Stopped! reason: ") + c.reason)) << log.all();
    if (*c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << log.all();
    }

    const runtest::DeviceReport &b = reports[devs[1]];
    EXPECT_EQ(b.results, std::vector<bool>{true}) << b.reason.toStdString();
    EXPECT_EQ(b.done, done_of(c.steps));
    EXPECT_EQ(b.status, "PASS");
    // Both devices were queried after their sequence.
    EXPECT_EQ(info[row_of(*devs[0])].size(), 1u);
    EXPECT_EQ(info[row_of(*devs[1])].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, RunFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<RunFault> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
