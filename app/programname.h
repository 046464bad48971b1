// Names the program derives from its own executable.
#pragma once

#include <QString>

// The tool settings file: the executable's file name up to its first dot,
// then ".ini". A relative name, so the file lies in the working directory.
QString tool_settings_file_name(const QString &applicationFilePath);
