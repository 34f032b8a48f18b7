#pragma once
// The send log: the texts of the last request sent to the API server. It holds
// a signed request, so it is the owner's alone (mode 0600, set on every open),
// and a link planted in its place is never followed.

#include <string>
#include <vector>

namespace pellix::proxy {

// Replaces the log's content with texts, in order; with none it empties the
// log. False when the log cannot be opened as a regular file of its own.
bool WriteSendLog(const std::string& path, const std::vector<std::string>& texts);

}  // namespace pellix::proxy
