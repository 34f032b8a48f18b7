#pragma once
// Stand-in for the reply parser's header: only the parsed reply, so the v2 route
// compiles before the parser lands. The parser's own header replaces this file.

#include <string>
#include <utility>
#include <vector>

namespace pellix::proxy {

struct ParsedReply {
  int status = 0;
  std::string reason;                                        // reason phrase as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::string body;                                          // de-chunked
};

}  // namespace pellix::proxy
