// Any bytes as the Opal replies a drive gives through the bridge: level 0
// discovery, identify, properties, the MSID reply, the method status in the
// sense bytes, and the bridge's largest transfer. The Opal operations run on
// them as the update does: the shadow MBR state, cleaning it with the MSID,
// and a write of a small image chunk by chunk.
//
// Whatever comes back: the MSID travels only to the drive and never into a
// log line (debug lines included); every action that carries a credential
// carries the MSID the drive gave, or the empty one; a state read that
// failed reports neither support nor an enabled shadow MBR; each chunk lies
// inside the transfer block the bridge receives.
#include "bridge/dhandle.h"
#include "bridge/le32.h"
#include "common/log.h"
#include "fuzz/replydevice.h"
#include "opal/opal_func.h"
#include "opal/opalsed.h"
#include "fuzz/fuzzhelp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

using fuzz::check;

const char kPath[] = "\\\\.\\PHYSICALDRIVE1";

std::vector<std::string> g_below;
void keep_below(const char *line, std::size_t length)
{
    g_below.emplace_back(line, length);
}

bool contains(const std::string &hay, const std::vector<std::uint8_t> &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

} // namespace

// One run on an input. With a source, the replies come from it instead
// (an emulated enclosure) and `recorded` receives them in the input's form.
int opalreply_run(const std::uint8_t *data, std::size_t size, fuzzdev::Responder source,
                  std::vector<std::uint8_t> *recorded)
{
    if (size < 2)
        return 0;
    auto owned = std::make_unique<fake::FakeBackend>();
    fake::FakeBackend &be = *owned;
    platform::ScopedBackend scope(std::move(owned));
    mplog::Hooks hooks = mplog::hooks();
    hooks.below_threshold = keep_below;
    mplog::set_hooks(hooks);
    g_below.clear();

    be.io.present.insert(kPath);
    fuzzdev::ReplyStream dev{{data + 1, size - 1}, {}, std::move(source), {}};
    be.io.responder = [&dev](const platform::PassThroughRequest &r, platform::PassThroughResult *res) {
        return dev.answer(r, res);
    };
    dHandle h;
    check(h.open(kPath) == 0, "open failed");

    {
        OpalSed sed;
        bool supported = true, enabled = true;
        if (sed.mbr_isEnabled(h, &supported, &enabled) != 0)
            check(!supported && !enabled, "a failed state read reports a shadow MBR");
        sed.mbr_clean_with_msid(h);

        OpalSed writer;
        int total = int(data[0]) * 1000;
        if (writer.mbr_write_init(h, &total) == 0) {
            std::uint32_t offset = 0;
            for (int chunks = 0; chunks < 8; ++chunks) {
                void *chunk = nullptr;
                unsigned length = 0;
                writer.mbr_write_prepare(offset, &chunk, &length);
                // The chunk is written by the caller: it must fit the block.
                std::memset(chunk, 0xA5, length);
                if (writer.mbr_write(h) != 0 || length == 0)
                    break;
                offset += length;
                if (offset >= unsigned(total))
                    break;
            }
            writer.mbr_done(h);
        }
    }

    // Each MSID the drive gave (a reply of the MSID query with a length of
    // at most 32): what the actions carried, and what the log never shows.
    std::vector<std::vector<std::uint8_t>> msids;
    for (const auto &s : dev.served)
        if (s.moved && s.opcode == 0xE2 && s.code == opal::kQueryCommand &&
            s.data.size() == opal::kMsidReplyLength && s.data[1] <= opal::kCredentialMax)
            msids.emplace_back(s.data.begin() + 2, s.data.begin() + 2 + s.data[1]);
    std::vector<std::string> lines = be.sys.lines;
    lines.insert(lines.end(), g_below.begin(), g_below.end());
    for (const auto &m : msids) {
        if (m.size() < 8)
            continue;
        for (const std::string &l : lines)
            check(!contains(l, m), "the MSID reached a log line");
    }

    // Every credential an action carried (its length byte, then the
    // credential, zeros up to 32 bytes; eight bytes further in for the
    // locking range setup and the MSID check) is one the drive gave, or the
    // empty one.
    for (const fake::SentCommand &c : be.io.sent) {
        if (c.cdb.size() != 16 || c.cdb[0] != 0xE3 || c.cdb[4] != opal::kActionCommand ||
            c.cdb[5] == opal::kActMbrWrite)
            continue;
        const std::size_t at =
            c.cdb[5] == opal::kActLockingRangeSetup || c.cdb[5] == opal::kActMsidCheck ? 9 : 1;
        check(c.dataOut.size() >= at + 1 + opal::kCredentialMax, "an action too short for its credential");
        const std::uint8_t length = c.dataOut[at];
        check(length <= opal::kCredentialMax, "a credential longer than its block");
        const std::vector<std::uint8_t> sent(c.dataOut.begin() + long(at) + 1,
                                             c.dataOut.begin() + long(at) + 1 + length);
        check(length == 0 || std::find(msids.begin(), msids.end(), sent) != msids.end(),
              "an action carried a credential the drive never gave");
        for (std::size_t i = at + 1 + length; i < at + 1 + opal::kCredentialMax; ++i)
            check(c.dataOut[i] == 0, "bytes after the credential are not zero");
    }

    hooks.below_threshold = nullptr;
    mplog::set_hooks(hooks);
    h.close();
    if (recorded)
        *recorded = dev.recorded;
    return 0;
}

#ifndef MPTOOL_FUZZ_SEEDS
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return opalreply_run(data, size, {}, nullptr);
}
#endif
