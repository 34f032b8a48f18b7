#pragma once
// Reading a whole settings-side file (the settings file itself, a CA file)
// that a person names. Opened without blocking and refused unless it is a
// regular file: a FIFO or a device in its place would otherwise hold the
// program at its start.

#include <string>

#include "common/Result.h"

namespace pellix {

// The file's bytes; otherwise why not, as "<reason>" (strerror's text, or
// "it is not a file"), without the path.
Result<std::string> ReadRegularFile(const std::string& path);

}  // namespace pellix
