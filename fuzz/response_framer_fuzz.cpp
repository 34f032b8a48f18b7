// Feeds the reply framer the same bytes whole, cut in two and byte by byte, and
// stops on any difference: where a reply ends must not depend on how its bytes
// arrive. The first byte picks the request kind, the next two the cut. A head
// whose Content-Length is ignored, passed on without it, frames the same. The
// body sink gets the same bytes whatever the cut, ParseReply's body when the
// reply reads, and a chunked reply passed on as an HTTP/1.0 client gets it
// (UnchunkedHead and the sink's bytes) reads to the close as the same body.
// The head without its interim replies frames as the same final reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/rules/Http10Reply.h"
#include "proxy/rules/ResponseFramer.h"

namespace {

using pellix::proxy::ParseReply;
using pellix::proxy::RequestKind;
using pellix::proxy::ResponseFramer;

struct Outcome {
  std::size_t counted = 0;
  ResponseFramer::State state = ResponseFramer::State::Head;
  int status = 0;
  bool endedWell = false;
  ResponseFramer::State afterEnd = ResponseFramer::State::Head;
  std::uint64_t headLength = 0;
  bool contentLengthIgnored = false;

  bool operator==(const Outcome&) const = default;
};

Outcome Finish(ResponseFramer& framer, std::size_t counted) {
  Outcome outcome;
  outcome.counted = counted;
  outcome.state = framer.state();
  outcome.status = framer.status();
  outcome.headLength = framer.headLength();
  outcome.contentLengthIgnored = framer.contentLengthIgnored();
  outcome.endedWell = framer.FeedEnd();
  outcome.afterEnd = framer.state();
  return outcome;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto kind = static_cast<RequestKind>(data[0] % 3);
  const std::size_t cutSeed = static_cast<std::size_t>(data[1]) << 8 | data[2];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t cut = bytes.empty() ? 0 : cutSeed % (bytes.size() + 1);

  ResponseFramer whole(kind);
  std::string wholeBody;
  whole.SetBodySink(&wholeBody);
  const Outcome wholeOutcome = Finish(whole, whole.Feed(bytes));
  const bool chunked = whole.chunked();

  ResponseFramer split(kind);
  std::string splitBody;
  split.SetBodySink(&splitBody);
  std::size_t splitCounted = split.Feed(bytes.substr(0, cut));
  splitCounted += split.Feed(bytes.substr(cut));
  const Outcome splitOutcome = Finish(split, splitCounted);

  ResponseFramer single(kind);
  std::size_t singleCounted = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t took = single.Feed(bytes.substr(i, 1));
    // The reply is a prefix: once a byte is refused, so is every later one.
    Check(took <= 1 && (took == 0 || singleCounted == i));
    singleCounted += took;
  }
  const Outcome singleOutcome = Finish(single, singleCounted);

  Check(wholeOutcome == splitOutcome);
  Check(wholeBody == splitBody);
  Check(wholeOutcome == singleOutcome);
  Check(wholeOutcome.counted <= bytes.size());
  // Only a complete reply leaves bytes over.
  Check(wholeOutcome.counted == bytes.size() ||
        wholeOutcome.state == ResponseFramer::State::Complete);

  Check(wholeOutcome.headLength <= wholeOutcome.counted);
  if (wholeOutcome.contentLengthIgnored) {
    const std::size_t head = static_cast<std::size_t>(wholeOutcome.headLength);
    const std::string passedOn = pellix::proxy::WithoutContentLength(bytes.substr(0, head)) +
                                 std::string(bytes.substr(head));
    ResponseFramer again(kind);
    const std::size_t counted = again.Feed(passedOn);
    Check(again.headLength() == head - (bytes.size() - passedOn.size()));
    Check(!again.contentLengthIgnored());
    const Outcome passedOutcome = Finish(again, counted);
    Check(passedOutcome.state == wholeOutcome.state && passedOutcome.status == wholeOutcome.status);
  }

  if (wholeOutcome.headLength > 0) {
    // The head without its interim replies, as an HTTP/1.0 client gets it:
    // the final block alone, which frames as the same reply.
    const std::string_view head =
        bytes.substr(0, static_cast<std::size_t>(wholeOutcome.headLength));
    const std::string finalBlock = pellix::proxy::WithoutInterimReplies(head);
    Check(head.ends_with(finalBlock));
    ResponseFramer again(kind);
    again.Feed(finalBlock);
    Check(again.status() == wholeOutcome.status);
    Check(wholeOutcome.status == 101 || again.headLength() == finalBlock.size());
  }

  const auto parsed = ParseReply(bytes, kind);
  const bool reads =
      wholeOutcome.endedWell && wholeOutcome.afterEnd == ResponseFramer::State::Complete;
  Check(parsed.has_value() == reads);
  if (parsed) {
    Check(parsed->status == wholeOutcome.status);
    Check(parsed->body.size() <= wholeOutcome.counted);
    Check(parsed->body == wholeBody);
    if (chunked && kind == RequestKind::Ordinary) {
      const std::size_t head = static_cast<std::size_t>(wholeOutcome.headLength);
      const std::string forHttp10 = pellix::proxy::UnchunkedHead(bytes.substr(0, head)) + wholeBody;
      const auto again = ParseReply(forHttp10, kind);
      Check(again.has_value() && again->status == parsed->status && again->body == parsed->body);
    }
  }
  return 0;
}
