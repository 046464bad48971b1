// The kinds of input file an operator selects, in the order of the file rows
// and of the tool settings keys "CfgSel" to "LedSel".
#pragma once

enum class FileType : int {
    Cfg = 0,         // configuration file (.cfg)
    FwFlashBin = 1,  // normal firmware image
    FwGoldenBin = 2, // golden firmware image
    Iso = 3,         // ISO image for the CD-ROM area
    Img = 4,         // disk image for the shadow MBR
    Preload = 5,     // preload folder
    Led = 6,         // LED image
};

constexpr int kFileTypeCount = 7;
