#include "proxy/rules/Intake.h"

#include <algorithm>
#include <utility>

#include "common/AsciiText.h"
#include "proxy/rules/HeaderLines.h"

namespace pellix::proxy {

namespace {

// A value that is not a plain count frames nothing (RFC 9112 section 6.3);
// saturated well above every bound.
std::size_t CountOf(std::string_view digits) {
  std::size_t count = 0;
  for (char c : digits) count = std::min<std::size_t>(count * 10 + (c - '0'), 1'000'000'000);
  return count;
}

// What the completion test needs from a complete header block.
struct HeaderFacts {
  bool post = false;
  bool transferCoded = false;
  bool expectsContinue = false;
  // A bare CR, a bare LF or a NUL; a folded, colonless or blanks-only line; a
  // request line whose target holds blanks; a Content-Length that frames nothing.
  bool malformed = false;
  std::optional<std::size_t> contentLength;
};

// "name: value" with a name of token characters right before the colon (RFC
// 9112 section 5.1: no blanks between the name and the colon).
std::optional<Field> FieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
    return std::nullopt;
  }
  return SplitField(line);
}

// "method SP target SP version" (RFC 9112 section 3): a target that holds
// blanks would be read as another request line by the next reader.
// line is trimmed.
bool IsRequestLine(std::string_view line) {
  if (line.find('\t') != std::string_view::npos) return false;
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  return first != std::string_view::npos && last > first + 1 && line.find(' ', first + 1) == last;
}

// One Content-Length value: digits alone (RFC 9112 section 6.3); a sign, a
// hex form, blanks inside or a list make the request's length unknowable.
std::optional<std::size_t> ContentLengthOf(std::string_view value) {
  if (!IsDigits(value)) return std::nullopt;
  return CountOf(value);
}

// block: the header block through the "\r\n" of its last line.
HeaderFacts ReadHeaderBlock(std::string_view block, RequestShape shape) {
  HeaderFacts facts;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    const bool bareCr = c == '\r' && (i + 1 == block.size() || block[i + 1] != '\n');
    const bool bareLf = c == '\n' && (i == 0 || block[i - 1] != '\r');
    if (c == '\0' || bareCr || bareLf) {
      facts.malformed = true;
      return facts;
    }
  }
  bool first = true;
  while (!block.empty()) {
    const std::size_t end = block.find(kCrLf);
    const std::string_view raw = block.substr(0, end);
    const std::string_view line = TrimControlsAndSpace(raw);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    const bool firstLine = std::exchange(first, false);
    // A line of blanks alone would end the header block for the line rules,
    // which trim it, but not for this test: refuse it, so both read one block.
    // A line that begins with a blank continues the one above (obs-fold),
    // which the line rules would take for a field of its own (RFC 9112
    // section 5.2 lets a server refuse it).
    if ((line.empty() && !raw.empty()) || (!firstLine && IsHttpBlank(raw.front()))) {
      facts.malformed = true;
      return facts;
    }
    // A passed-through request's first line is its request line, whatever it holds.
    const std::optional<Field> field =
        firstLine && shape == RequestShape::AnyRequest ? std::nullopt : FieldLine(line);
    if (!field) {
      // Not a field: the request line, which stands first; for a status
      // update any line beginning "POST" is rewritten into one.
      const bool post = line.starts_with("POST");
      const bool requestLine = firstLine || (shape == RequestShape::StatusUpdate && post);
      if (!requestLine || !IsRequestLine(line)) {
        facts.malformed = true;
        return facts;
      }
      facts.post = facts.post || post;
      continue;
    }
    // Any line beginning "POST" is rewritten into the request line, so such a
    // request waits for its body whatever its first line is.
    if (line.starts_with("POST")) {
      facts.post = true;
      continue;
    }
    if (EqualsIgnoringAsciiCase(field->name, "Transfer-Encoding")) {
      // Even empty: the coding is unknown, so is the body's end.
      facts.transferCoded = true;
    } else if (EqualsIgnoringAsciiCase(field->name, "Content-Length")) {
      // Repeats of one value are one length (RFC 9110 section 8.6); a list
      // or two values are no length at all.
      const std::optional<std::size_t> length = ContentLengthOf(field->value);
      if (!length || (facts.contentLength && *facts.contentLength != *length)) {
        facts.malformed = true;
        return facts;
      }
      facts.contentLength = length;
    } else if (EqualsIgnoringAsciiCase(field->name, "Expect") &&
               EqualsIgnoringAsciiCase(field->value, "100-continue")) {
      facts.expectsContinue = true;
    }
  }
  return facts;
}

}  // namespace

// ---- Completion -------------------------------------------------------------------

BodyDrain BodyDrain::Counted(std::size_t bytes) {
  BodyDrain drain;
  drain.left_ = bytes;
  drain.done_ = bytes == 0;
  return drain;
}

BodyDrain BodyDrain::ToSecondMark(std::size_t window) {
  BodyDrain drain;
  drain.counted_ = false;
  drain.left_ = window;
  drain.overrun_ = window == 0;
  return drain;
}

std::size_t BodyDrain::Take(std::string_view bytes) {
  if (done_ || overrun_) return 0;
  if (counted_) {
    const std::size_t taken = std::min(left_, bytes.size());
    left_ -= taken;
    done_ = left_ == 0;
    return taken;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // "\r\n\r\n" matched byte by byte; after a mismatch only a '\r' can restart it.
    if (c == '\r') {
      matched_ = matched_ == 2 ? 3 : 1;
    } else if (c == '\n' && (matched_ == 1 || matched_ == 3)) {
      ++matched_;
    } else {
      matched_ = 0;
    }
    --left_;
    if (matched_ == 4) {
      done_ = true;
      return i + 1;
    }
    if (left_ == 0) {
      overrun_ = true;
      return i + 1;
    }
  }
  return bytes.size();
}

BodyDrain RequestCompletion::RestOfBody() const {
  if (contentLength_) return BodyDrain::Counted(*contentLength_);
  return BodyDrain::ToSecondMark(kBodyWindow - 3);
}

void RequestCompletion::Reset() {
  *this = RequestCompletion(shape_);
}

CompletionResult RequestCompletion::Test(std::string_view buffer) {
  if (!startKnown_) {
    start_ = SkipLeadingEmptyLines(buffer);
    // A lone "\r" at the end may still become an empty line.
    if (start_ == buffer.size() || (start_ + 1 == buffer.size() && buffer[start_] == '\r')) {
      if (buffer.size() >= kMaxHeaderBlock) return {Completion::TooLarge, buffer.size()};
      return {};
    }
    startKnown_ = true;
    markScan_ = start_;
  }

  if (headerEnd_ == 0) {
    const std::size_t a = buffer.find(kBlankLineMark, markScan_);
    if (a == std::string_view::npos) {
      // The mark may begin in the last three bytes.
      markScan_ = std::max(markScan_, buffer.size() >= 3 ? buffer.size() - 3 : 0);
      if (buffer.size() >= kMaxHeaderBlock) return {Completion::TooLarge, buffer.size()};
      return {};
    }
    headerEnd_ = a + kBlankLineMark.size();
    if (headerEnd_ > kMaxHeaderBlock) return {Completion::TooLarge, buffer.size()};
    const HeaderFacts facts = ReadHeaderBlock(buffer.substr(start_, a + 2 - start_), shape_);
    contentLength_ = facts.contentLength;
    post_ = facts.post;
    expectsContinue_ = facts.expectsContinue;
    secondScan_ = a + 1;
    if (facts.malformed) {
      headerVerdict_ = Completion::BadRequest;
    } else if (facts.transferCoded) {
      headerVerdict_ = Completion::LengthRequired;
    } else if (contentLength_) {
      // The body must end within the window that follows the first mark's "\r".
      const std::size_t bound =
          shape_ == RequestShape::AnyRequest ? kMaxPassthroughBody : kBodyWindow - 3;
      if (*contentLength_ > bound) headerVerdict_ = Completion::TooLarge;
    } else if (shape_ == RequestShape::AnyRequest || !post_) {
      headerVerdict_ = Completion::Complete;
    }
  }

  switch (headerVerdict_) {
    case Completion::TooLarge:
      return {Completion::TooLarge, buffer.size()};
    case Completion::Incomplete:
      break;
    default:
      return {headerVerdict_, headerEnd_};
  }

  if (contentLength_) {
    const std::size_t end = headerEnd_ + *contentLength_;
    if (buffer.size() >= end) return {Completion::Complete, end};
    return {Completion::Incomplete, 0, expectsContinue_ && buffer.size() == headerEnd_};
  }

  // A POST without Content-Length: the second mark lies wholly within
  // a + 1 .. a + kBodyWindow, where a + 1 = headerEnd_ - 3.
  const std::size_t windowEnd = headerEnd_ - 3 + kBodyWindow;
  const std::string_view window = buffer.substr(0, std::min(buffer.size(), windowEnd));
  const std::size_t second = window.find(kBlankLineMark, secondScan_);
  if (second != std::string_view::npos) {
    return {Completion::Complete, second + kBlankLineMark.size()};
  }
  secondScan_ = std::max(secondScan_, window.size() >= 3 ? window.size() - 3 : 0);
  if (buffer.size() >= windowEnd) return {Completion::TooLarge, buffer.size()};
  return {Completion::Incomplete, 0, expectsContinue_ && buffer.size() == headerEnd_};
}

CompletionResult TestCompletion(std::string_view buffer, RequestShape shape) {
  return RequestCompletion(shape).Test(buffer);
}

}  // namespace pellix::proxy
