// Texts about volumes that every backend reads the same way: blkid's udev
// output, file system names, the partition style of a whole disk, and the
// length of a volume label. Pure functions.
#pragma once

#include <map>
#include <string>

namespace platform
{

// The KEY=value lines of `blkid -o udev`, with the *_ENC values decoded
// (\xNN escapes give the label's exact bytes). The first plain value of a key
// is kept; a decoded *_ENC value replaces it.
std::map<std::string, std::string> parse_blkid_udev(const std::string &output);

// The partition style (PartitionStyle) of a whole disk from its table type
// ("gpt", "dos", empty for none) and the file system type found on it.
// libblkid 2.38 reports a "dos" table for every exFAT volume, so a whole disk
// that carries an exFAT file system directly reads as RAW.
int partition_style(const std::string &tableType, const std::string &fileSystemType);

// The file system name a volume query gives for a blkid type ("exfat" ->
// "exFAT", "ntfs" -> "NTFS", "vfat" -> "FAT32"); the type itself when unknown.
std::string file_system_name(const std::string &blkidType);

// UTF-16 units of a UTF-8 label; -1 when it is not valid UTF-8 or holds a
// control character.
long label_utf16_units(const std::string &label);

} // namespace platform
