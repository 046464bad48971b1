// The SHA-256 of a file's content, as the results store records the images
// a run used.
#pragma once

#include <QString>

// Lower-case hex; empty when the file cannot be read to its end.
QString sha256_of_file(const QString &path);
