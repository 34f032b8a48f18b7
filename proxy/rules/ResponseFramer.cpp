#include "proxy/rules/ResponseFramer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/AsciiText.h"

namespace pellix::proxy {

// The byte-level position of the reader. Body steps other than the bulk ones take
// one byte at a time, so no line of a chunked body is ever stored.
enum class ResponseFramer::Step : std::uint8_t {
  HeadLine,   // gathering a line of a header block
  FixedBody,  // remaining_ bytes of a Content-Length body
  CloseBody,  // everything until the close
  // A chunk-size line (RFC 9112 section 7.1): size, then optional extensions
  // *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
  ChunkSizeStart,
  ChunkSize,
  ChunkAfterSize,  // blanks after the size or after an extension
  ChunkExtBeforeName,
  ChunkExtName,
  ChunkExtAfterName,
  ChunkExtBeforeValue,
  ChunkExtToken,
  ChunkExtQuoted,
  ChunkExtQuotedPair,
  ChunkLineLf,  // CR seen, LF must follow
  ChunkData,    // remaining_ bytes of chunk data
  ChunkDataEnd,
  ChunkDataLf,
  TrailerLineStart,
  TrailerLine,
  TrailerLineLf,
  TrailerEndLf,
  Done,
  Unframed,
};

namespace {

constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int64_t>::max();

// qdtext and the byte after a backslash in a quoted-string (RFC 9110 section 5.6.4).
bool IsQuotedText(char c) {
  return IsQuotedTextChar(c);
}

// Calls take(element) for each comma-separated element, trimmed; false stops.
template <class Take>
void ForEachElement(std::string_view list, Take take) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (!take(TrimHttpWhitespace(list.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

ResponseFramer::ResponseFramer(RequestKind kind) : kind_(kind), step_(Step::HeadLine) {}

ResponseFramer::State ResponseFramer::state() const {
  switch (step_) {
    case Step::HeadLine:
      return State::Head;
    case Step::Done:
      return State::Complete;
    case Step::Unframed:
      return State::Unframed;
    default:
      return State::Body;
  }
}

std::size_t ResponseFramer::Feed(std::string_view piece) {
  const std::size_t taken = FeedPiece(piece);
  fed_ += taken;
  return taken;
}

std::size_t ResponseFramer::FeedPiece(std::string_view piece) {
  if (ended_) return 0;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    switch (step_) {
      case Step::Done:
        return pos;
      case Step::Unframed:
        return piece.size();
      case Step::CloseBody:
        if (collect_ != nullptr) collect_->body.append(piece.substr(pos));
        if (bodySink_ != nullptr) bodySink_->append(piece.substr(pos));
        return piece.size();
      case Step::HeadLine:
        pos = FeedHead(piece, pos);
        break;
      case Step::FixedBody:
      case Step::ChunkData: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, piece.size() - pos));
        if (collect_ != nullptr) collect_->body.append(piece.substr(pos, take));
        if (bodySink_ != nullptr) bodySink_->append(piece.substr(pos, take));
        pos += take;
        remaining_ -= take;
        if (remaining_ == 0) step_ = step_ == Step::FixedBody ? Step::Done : Step::ChunkDataEnd;
        break;
      }
      default:
        TakeChunkByte(piece[pos++]);
        break;
    }
  }
  return pos;
}

bool ResponseFramer::FeedEnd() {
  ended_ = true;
  if (step_ == Step::CloseBody) step_ = Step::Done;
  return step_ == Step::Done || step_ == Step::Unframed;
}

void ResponseFramer::Unframe() {
  step_ = Step::Unframed;
  line_.clear();
  line_.shrink_to_fit();
  fieldName_.clear();
  fieldValue_.clear();
}

// ---- Header blocks ------------------------------------------------------------

std::size_t ResponseFramer::FeedHead(std::string_view piece, std::size_t pos) {
  // blockBytes_ < kMaxHeaderBlock here: a block that reaches the bound unframes.
  const std::size_t scan = std::min(piece.size() - pos, kMaxHeaderBlock - blockBytes_);
  const void* lf = std::memchr(piece.data() + pos, '\n', scan);
  if (lf == nullptr) {
    line_.append(piece.substr(pos, scan));
    blockBytes_ += scan;
    if (blockBytes_ == kMaxHeaderBlock) Unframe();
    return pos + scan;
  }
  const std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data());
  line_.append(piece.substr(pos, lineEnd - pos));
  blockBytes_ += lineEnd + 1 - pos;
  TakeHeadLine();
  line_.clear();
  if (step_ != Step::HeadLine && step_ != Step::Unframed) headLength_ = fed_ + lineEnd + 1;
  // The block goes on past its last allowed byte.
  if (step_ == Step::HeadLine && blockBytes_ == kMaxHeaderBlock) Unframe();
  return lineEnd + 1;
}

// blockBytes_ runs on: one bound for the whole head.
void ResponseFramer::StartHeadBlock() {
  sawStatusLine_ = false;
  interim_ = false;
  fieldPending_ = false;
  transferEncoding_ = false;
  chunkedLast_ = false;
  lengthField_ = LengthField::Absent;
  contentLength_ = 0;
}

void ResponseFramer::TakeHeadLine() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A bare CR could end the line for another reader (RFC 9112 section 2.2).
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
    Unframe();
    return;
  }
  if (!sawStatusLine_) {
    if (!line.empty()) TakeStatusLine(line);
    return;
  }
  if (line.empty()) {
    TakeField();
    EndHeadBlock();
    return;
  }
  if (IsHttpBlank(line.front())) {
    // obs-fold (RFC 9112 section 5.2): continues the previous field's value. Right
    // after the status line it would hide a field (section 2.2), so it is refused.
    if (!fieldPending_) {
      Unframe();
      return;
    }
    const std::string_view more = TrimHttpWhitespace(line);
    if (!more.empty()) {
      if (!fieldValue_.empty()) fieldValue_ += ' ';
      fieldValue_.append(more);
    }
    return;
  }
  TakeField();
  const std::size_t colon = line.find(':');
  // No blanks between name and colon (RFC 9112 section 5.1).
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
    Unframe();
    return;
  }
  fieldName_.assign(line.substr(0, colon));
  fieldValue_.assign(TrimHttpWhitespace(line.substr(colon + 1)));
  fieldPending_ = true;
}

void ResponseFramer::TakeStatusLine(std::string_view line) {
  // HTTP-version SP 3DIGIT SP [ reason ] (RFC 9112 section 4); the last SP may be
  // left out with an empty reason.
  constexpr std::string_view kName = "HTTP/1.";
  const bool valid = line.size() >= 12 && line.substr(0, kName.size()) == kName &&
                     IsAsciiDigit(line[7]) && line[8] == ' ' && IsAsciiDigit(line[9]) &&
                     IsAsciiDigit(line[10]) && IsAsciiDigit(line[11]) &&
                     (line.size() == 12 || line[12] == ' ');
  const int code = valid ? (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0') : 0;
  if (code < 100 || code > 599) {
    Unframe();
    return;
  }
  sawStatusLine_ = true;
  interim_ = code < 200 && code != 101;
  if (interim_) return;
  status_ = code;
  // After 101 the bytes are another protocol's.
  if (code == 101) {
    Unframe();
    return;
  }
  if (collect_ != nullptr) collect_->reason.assign(line.size() > 12 ? line.substr(13) : "");
}

void ResponseFramer::TakeField() {
  if (!fieldPending_) return;
  fieldPending_ = false;
  if (interim_) return;
  if (EqualsIgnoringAsciiCase(fieldName_, "Transfer-Encoding")) {
    NoteTransferEncoding(fieldValue_);
  } else if (EqualsIgnoringAsciiCase(fieldName_, "Content-Length")) {
    NoteContentLength(fieldValue_);
  }
  if (collect_ != nullptr) collect_->headers.emplace_back(fieldName_, fieldValue_);
}

void ResponseFramer::NoteTransferEncoding(std::string_view value) {
  transferEncoding_ = true;
  // Only the last coding of all fields together counts (RFC 9112 section 6.3).
  ForEachElement(value, [this](std::string_view coding) {
    if (!coding.empty()) {
      const std::size_t end = std::min(coding.find(';'), coding.size());
      chunkedLast_ = EqualsIgnoringAsciiCase(TrimHttpWhitespace(coding.substr(0, end)), "chunked");
    }
    return true;
  });
}

void ResponseFramer::NoteContentLength(std::string_view value) {
  ForEachElement(value, [this](std::string_view element) {
    std::uint64_t length = 0;
    bool valid = !element.empty();
    for (const char c : element) {
      if (!IsAsciiDigit(c) || length > (kMaxLength - static_cast<unsigned>(c - '0')) / 10) {
        valid = false;
        break;
      }
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    // Repeats of one value are the same length (RFC 9110 section 8.6).
    if (!valid || (lengthField_ == LengthField::Valid && length != contentLength_)) {
      lengthField_ = LengthField::Invalid;
      return false;
    }
    lengthField_ = LengthField::Valid;
    contentLength_ = length;
    return true;
  });
}

void ResponseFramer::EndHeadBlock() {
  if (interim_) {
    StartHeadBlock();
    return;
  }
  const bool connectTunnel = kind_ == RequestKind::Connect && status_ / 100 == 2;
  if (kind_ == RequestKind::Head || status_ == 204 || status_ == 304 || connectTunnel) {
    chunked_ = transferEncoding_ && chunkedLast_;
    step_ = Step::Done;
  } else if (transferEncoding_) {
    contentLengthIgnored_ = lengthField_ != LengthField::Absent;
    chunked_ = chunkedLast_;
    step_ = chunkedLast_ ? Step::ChunkSizeStart : Step::CloseBody;
    remaining_ = 0;
  } else if (lengthField_ == LengthField::Invalid) {
    Unframe();
    return;
  } else if (lengthField_ == LengthField::Valid) {
    remaining_ = contentLength_;
    step_ = remaining_ == 0 ? Step::Done : Step::FixedBody;
  } else {
    step_ = Step::CloseBody;
  }
  line_.shrink_to_fit();
  fieldName_.clear();
  fieldValue_.clear();
}

// ---- Chunked body -------------------------------------------------------------

void ResponseFramer::EndChunkSizeLine() {
  if (remaining_ == 0) {
    step_ = Step::TrailerLineStart;
    trailerBytes_ = 0;
  } else {
    step_ = Step::ChunkData;
  }
}

void ResponseFramer::TakeChunkByte(char c) {
  // After a size, a token or a quoted string: blanks, ';', or the line end.
  const auto afterItem = [this, c](Step blank) {
    if (IsHttpBlank(c)) {
      step_ = blank;
    } else if (c == ';') {
      step_ = Step::ChunkExtBeforeName;
    } else if (c == '\r') {
      step_ = Step::ChunkLineLf;
    } else if (c == '\n') {
      EndChunkSizeLine();
    } else {
      Unframe();
    }
  };
  switch (step_) {
    case Step::ChunkSizeStart:
    case Step::ChunkSize: {
      const int digit = HexDigitValue(c);
      if (digit >= 0) {
        if (remaining_ > (kMaxLength - static_cast<unsigned>(digit)) / 16) {
          Unframe();
        } else {
          remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
          step_ = Step::ChunkSize;
        }
      } else if (step_ == Step::ChunkSizeStart) {
        Unframe();
      } else {
        afterItem(Step::ChunkAfterSize);
      }
      break;
    }
    case Step::ChunkAfterSize:
      afterItem(Step::ChunkAfterSize);
      break;
    case Step::ChunkExtBeforeName:
      if (IsTokenChar(c)) {
        step_ = Step::ChunkExtName;
      } else if (!IsHttpBlank(c)) {
        Unframe();
      }
      break;
    case Step::ChunkExtName:
    case Step::ChunkExtAfterName:
      if (c == '=') {
        step_ = Step::ChunkExtBeforeValue;
      } else if (step_ == Step::ChunkExtName && IsTokenChar(c)) {
        // still the name
      } else {
        afterItem(Step::ChunkExtAfterName);
      }
      break;
    case Step::ChunkExtBeforeValue:
      if (c == '"') {
        step_ = Step::ChunkExtQuoted;
      } else if (IsTokenChar(c)) {
        step_ = Step::ChunkExtToken;
      } else if (!IsHttpBlank(c)) {
        Unframe();
      }
      break;
    case Step::ChunkExtToken:
      if (!IsTokenChar(c)) afterItem(Step::ChunkAfterSize);
      break;
    case Step::ChunkExtQuoted:
      if (c == '"') {
        step_ = Step::ChunkAfterSize;
      } else if (c == '\\') {
        step_ = Step::ChunkExtQuotedPair;
      } else if (!IsQuotedText(c)) {
        Unframe();
      }
      break;
    case Step::ChunkExtQuotedPair:
      if (IsQuotedText(c)) {
        step_ = Step::ChunkExtQuoted;
      } else {
        Unframe();
      }
      break;
    case Step::ChunkLineLf:
      if (c == '\n') {
        EndChunkSizeLine();
      } else {
        Unframe();
      }
      break;
    case Step::ChunkDataEnd:
    case Step::ChunkDataLf:
      if (c == '\n') {
        step_ = Step::ChunkSizeStart;
      } else if (c == '\r' && step_ == Step::ChunkDataEnd) {
        step_ = Step::ChunkDataLf;
      } else {
        Unframe();
      }
      break;
    case Step::TrailerLineStart:
    case Step::TrailerLine:
    case Step::TrailerLineLf:
    case Step::TrailerEndLf: {
      const bool atStart = step_ == Step::TrailerLineStart || step_ == Step::TrailerEndLf;
      const bool needLf = step_ == Step::TrailerLineLf || step_ == Step::TrailerEndLf;
      if (needLf && c != '\n') {
        Unframe();
        return;
      }
      if (c == '\n') {
        // An empty line ends the trailer section, and the reply.
        step_ = atStart ? Step::Done : Step::TrailerLineStart;
      } else if (c == '\r') {
        step_ = atStart ? Step::TrailerEndLf : Step::TrailerLineLf;
      } else {
        step_ = Step::TrailerLine;
      }
      if (step_ != Step::Done && ++trailerBytes_ == kMaxHeaderBlock) Unframe();
      break;
    }
    default:
      break;
  }
}

// ---- Passing a head on ------------------------------------------------------------

std::string WithoutContentLength(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool dropping = false;  // the last field line was a Content-Length one
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    const std::string_view line =
        head.substr(0, lf == std::string_view::npos ? head.size() : lf + 1);
    head.remove_prefix(line.size());
    if (!(dropping && IsHttpBlank(line.front()))) {
      const std::size_t colon = line.find(':');
      dropping = colon != std::string_view::npos &&
                 EqualsIgnoringAsciiCase(line.substr(0, colon), "Content-Length");
    }
    if (!dropping) out.append(line);
  }
  return out;
}

// ---- Whole replies --------------------------------------------------------------

std::optional<ParsedReply> ParseReply(std::string_view bytes, RequestKind kind) {
  ParsedReply reply;
  ResponseFramer framer(kind);
  framer.collect_ = &reply;
  framer.Feed(bytes);
  if (!framer.FeedEnd() || framer.state() == ResponseFramer::State::Unframed) return std::nullopt;
  reply.status = framer.status();
  return reply;
}

}  // namespace pellix::proxy
