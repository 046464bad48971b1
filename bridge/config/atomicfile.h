// Replacing a file's content so that the file is never seen half written.
#pragma once

#include <functional>
#include <string>
#include <system_error>

enum class ReplaceResult {
    Ok,
    OpenFailed,  // the file cannot be written, or no temporary file can be made beside it
    WriteFailed, // writing, flushing or renaming failed; the file keeps its old content
};

// Writes content into a new temporary file in the target's folder, flushes it
// to the disk and renames it over the target (a symbolic link is followed, so
// the file it names is replaced). An existing target keeps its permission
// bits, and its owner and group where the process may set them; a new target
// gets the usual mode of a new file (0666 less the file-creation mask). A
// target that exists but may not be written is refused. On failure the
// temporary file is removed and *error holds the system's reason.
ReplaceResult replace_file_content(const std::string &path, const std::string &content,
                                   std::error_code *error);

// The calls whose order makes a replacement survive a power loss: the
// temporary file is flushed before the rename, and the folder after it, so
// that the rename itself is on the disk. Empty members are the system's own;
// tests replace them to trace or fail them.
struct ReplaceCalls {
    std::function<int(int fd)> fsync;
    std::function<int(const char *from, const char *to)> rename;
};

ReplaceResult replace_file_content(const std::string &path, const std::string &content,
                                   std::error_code *error, const ReplaceCalls &calls);
