#pragma once
// Reading and replacing a whole settings-side file (the settings file itself, a CA file)
// that a person names. Opened without blocking and refused unless it is a
// regular file: a FIFO or a device in its place would otherwise hold the
// program at its start.

#include <string>

#include "common/Result.h"

namespace pellix {

// The file's bytes; otherwise why not, as "<reason>" (strerror's text, or
// "it is not a file"), without the path.
Result<std::string> ReadRegularFile(const std::string& path);

// Writes a temporary file beside path, flushes it to disk and renames it over
// path: a reader sees the old file or the new one, never a part. The new file
// keeps the old one's mode and, where allowed, its owner; a new one is 0600,
// as the settings file holds OAuth secrets. Nothing changes when a step fails.
Status ReplaceRegularFile(const std::string& path, const std::string& content);

}  // namespace pellix
