// What a block device (or an image file) holds, as libblkid reads it.
#pragma once

#include "platform/volumetext.h"
#include "platform/volumes.h"

#include <cstdint>
#include <map>
#include <string>

namespace lnx
{

// Probes superblocks (TYPE, LABEL, UUID) and the partition table (PTTYPE)
// of a node or file. False when it cannot be opened or probed; nothing
// found is true with no values.
bool blkid_values(const std::string &path, std::map<std::string, std::string> *values);

// The partition style of a whole disk from its probe: "gpt" GPT, "dos" MBR,
// none RAW, anything else unknown. libblkid 2.38 reports a "dos" table for
// every exFAT volume; an exFAT file system directly on the disk is RAW.
int partition_style_of_disk(const std::map<std::string, std::string> &wholeDisk);

using platform::file_system_name;

// The label, file system and partition style of a volume node, with the
// style read from its disk node (the same node for a whole-disk volume).
// haveInfo is set when a file system was found; readOnly is left alone.
platform::VolumeInfo probe_volume(const std::string &diskNode, const std::string &volumeNode);

} // namespace lnx
