#pragma once
// Drives the completion test the way a connection does: pieces are appended to
// one buffer, and every decided request is taken off its front in turn.

#include <string>
#include <string_view>
#include <vector>

#include "proxy/routes/RequestRules.h"

namespace pellix::proxy::testing {

struct Handled {
  Completion state;
  std::string request;  // the bytes taken off the buffer
  std::size_t piece;    // index of the piece whose arrival decided it

  bool operator==(const Handled&) const = default;
};

struct Gathered {
  std::vector<Handled> handled;
  std::string left;  // still waiting in the buffer
};

// The completion test resumes where it stopped, as a connection runs it.
inline Gathered Gather(const std::vector<std::string>& pieces,
                       RequestShape shape = RequestShape::StatusUpdate) {
  Gathered out;
  std::string buffer;
  RequestCompletion completion(shape);
  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    buffer += pieces[piece];
    for (;;) {
      const CompletionResult result = completion.Test(buffer);
      if (result.state == Completion::Incomplete) break;
      out.handled.push_back({result.state, buffer.substr(0, result.requestLength), piece});
      buffer.erase(0, result.requestLength);
      completion.Reset();
    }
  }
  out.left = buffer;
  return out;
}

// The text cut into two pieces at offset.
inline std::vector<std::string> SplitAt(std::string_view text, std::size_t offset) {
  return {std::string(text.substr(0, offset)), std::string(text.substr(offset))};
}

}  // namespace pellix::proxy::testing
