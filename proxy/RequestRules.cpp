#include "proxy/RequestRules.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/AsciiText.h"
#include "common/Md5.h"
#include "proxy/Forms.h"

namespace pellix::proxy {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLineMark = "\r\n\r\n";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

// Offset of the first occurrence of lowerPattern in text, letters in any case.
std::size_t FindIgnoringCase(std::string_view text, std::string_view lowerPattern,
                             std::size_t from = 0) {
  if (lowerPattern.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + lowerPattern.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < lowerPattern.size() && AsciiLower(text[at + i]) == lowerPattern[i]) ++i;
    if (i == lowerPattern.size()) return at;
  }
  return std::string_view::npos;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view lowerPattern) {
  return FindIgnoringCase(text, lowerPattern) != std::string_view::npos;
}

// Leading empty lines before the request line (RFC 9112 section 2.2).
std::size_t SkipLeadingEmptyLines(std::string_view text) {
  std::size_t at = 0;
  while (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') at += 2;
  return at;
}

// The name and the trimmed value of a header line, or none for a line without ":".
struct Field {
  std::string_view name;
  std::string_view value;
};

std::optional<Field> SplitField(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Field{TrimControlsAndSpace(line.substr(0, colon)),
               TrimControlsAndSpace(line.substr(colon + 1))};
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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
  bool malformed = false;  // a bare CR, a bare LF or a NUL
  std::optional<std::size_t> contentLength;
};

// block: the header block through the "\r\n" of its last line.
HeaderFacts ReadHeaderBlock(std::string_view block) {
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
  while (!block.empty()) {
    const std::size_t end = block.find(kCrLf);
    const std::string_view raw = block.substr(0, end);
    const std::string_view line = TrimControlsAndSpace(raw);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    // A line of blanks alone would end the header block for the line rules,
    // which trim it, but not for this test: refuse it, so both read one block
    // (and RFC 9112 section 5.2 refuses folded lines).
    if (line.empty() && !raw.empty()) {
      facts.malformed = true;
      return facts;
    }
    // Any line beginning "POST" is rewritten into the request line, so such a
    // request waits for its body whatever its first line is.
    if (StartsWith(line, "POST")) {
      facts.post = true;
      continue;
    }
    const std::optional<Field> field = SplitField(line);
    if (!field) continue;
    if (EqualsIgnoringAsciiCase(field->name, "Transfer-Encoding") && !field->value.empty()) {
      facts.transferCoded = true;
    } else if (EqualsIgnoringAsciiCase(field->name, "Content-Length") && !facts.contentLength &&
               IsDigits(field->value)) {
      facts.contentLength = CountOf(field->value);
    } else if (EqualsIgnoringAsciiCase(field->name, "Expect") &&
               EqualsIgnoringAsciiCase(field->value, "100-continue")) {
      facts.expectsContinue = true;
    }
  }
  return facts;
}

}  // namespace

// ---- Completion -------------------------------------------------------------------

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
    const HeaderFacts facts = ReadHeaderBlock(buffer.substr(start_, a + 2 - start_));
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

// ---- Local replies --------------------------------------------------------------------

std::vector<std::string> LocalReplyTexts(LocalReply reply) {
  std::string_view status;
  std::string_view error;
  std::string extra;
  switch (reply) {
    case LocalReply::MissingCredential:
      status = "401 Unauthorized";
      error = "No Basic Auth infomation Local";
      break;
    case LocalReply::WrongCredential:
      status = "401 Unauthorized";
      error = "Password Error Local";
      break;
    case LocalReply::ConnectionError:
      status = "501 Connection Error";
      error = "Connection Error Local";
      break;
    case LocalReply::MethodNotAllowed:
      status = "405 Method Not Allowed";
      error = "Method Not Allowed Local";
      extra = "Allow: POST\r\n";
      break;
    case LocalReply::UnknownMethod:
      status = "405 Method Not Allowed";
      error = "Method Not Allowed Local";
      extra = "Allow: GET, HEAD, POST, PUT, PATCH, DELETE\r\n";
      break;
    case LocalReply::LengthRequired:
      status = "411 Length Required";
      error = "Length Required Local";
      break;
    case LocalReply::TooLarge:
      status = "413 Request Entity Too Large";
      error = "Request Too Large Local";
      break;
    case LocalReply::BadRequest:
      status = "400 Bad Request";
      error = "Bad Request Local";
      break;
    case LocalReply::MediaUnsupported:
      status = "400 Bad Request";
      error = "Bad Request Local: media upload is not supported";
      break;
    case LocalReply::RequestTimeout:
      status = "408 Request Timeout";
      error = "Request Timeout Local";
      break;
    case LocalReply::BadGateway:
      status = "502 Bad Gateway";
      error = "Bad Gateway Local";
      break;
    case LocalReply::GatewayTimeout:
      status = "504 Gateway Timeout";
      error = "Gateway Timeout Local";
      break;
  }
  if (reply == LocalReply::MissingCredential || reply == LocalReply::WrongCredential) {
    // RFC 9110 section 11.6.1: a 401 carries the challenge.
    extra = "WWW-Authenticate: Basic realm=\"" + std::string(kBasicRealm) + "\"\r\n";
  }
  std::vector<std::string> texts = {
      "HTTP/1.1 " + std::string(status) + "\r\n", "Status: " + std::string(status) + "\r\n",
      "Connection: close\r\n",
      "",  // Content-Length, once the body is known
  };
  if (!extra.empty()) texts.push_back(std::move(extra));
  texts.emplace_back("\r\n");
  const std::size_t bodyStart = texts.size();
  texts.emplace_back("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
  texts.emplace_back("<hash>\r\n");
  texts.emplace_back("  <request>/1/statuses/update.xml</request>\r\n");
  texts.push_back("  <error>" + std::string(error) + "</error>\r\n");
  texts.emplace_back("</hash>\r\n");
  texts.emplace_back("\r\n");
  std::size_t bodyLength = 0;
  for (std::size_t i = bodyStart; i < texts.size(); ++i) bodyLength += texts[i].size();
  texts[3] = "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  return texts;
}

// ---- The credential -------------------------------------------------------------------

std::optional<std::size_t> BasicTokenOffset(std::string_view line) {
  static constexpr std::string_view kHeaderName = "authorization:";
  static constexpr std::string_view kScheme = "basic ";
  const std::size_t name = FindIgnoringCase(line, kHeaderName);
  if (name == std::string_view::npos) return std::nullopt;
  const std::size_t scheme = FindIgnoringCase(line, kScheme, name + kHeaderName.size());
  if (scheme == std::string_view::npos) return std::nullopt;
  return scheme + kScheme.size();
}

namespace {

// A pattern matched byte by byte as it streams past (Knuth-Morris-Pratt), so
// a pattern split between pieces is still found.
template <std::size_t N>
class StreamPattern {
 public:
  constexpr explicit StreamPattern(const char (&lower)[N]) {
    for (std::size_t i = 0; i < kLength; ++i) text_[i] = lower[i];
    std::size_t k = 0;
    for (std::size_t i = 1; i < kLength; ++i) {
      while (k > 0 && text_[i] != text_[k]) k = fallback_[k - 1];
      if (text_[i] == text_[k]) ++k;
      fallback_[i] = k;
    }
  }

  // How much of the pattern is matched after byte c (lower-cased), given how
  // much was before; kLength means found.
  constexpr std::size_t Next(std::size_t matched, char c) const {
    if (matched == kLength) matched = fallback_[kLength - 1];
    while (matched > 0 && text_[matched] != c) matched = fallback_[matched - 1];
    return text_[matched] == c ? matched + 1 : 0;
  }

  static constexpr std::size_t kLength = N - 1;

 private:
  char text_[kLength] = {};
  std::size_t fallback_[kLength] = {};
};

constexpr StreamPattern kHeaderNamePattern("authorization:");
constexpr StreamPattern kSchemePattern("basic ");

// The bytes that can begin a match of a pattern, in either case, or end a line.
constexpr std::array<bool, 256> StopsFor(char lowerFirst) {
  std::array<bool, 256> stops{};
  stops[static_cast<unsigned char>(lowerFirst)] = true;
  stops[static_cast<unsigned char>(lowerFirst - 'a' + 'A')] = true;
  stops['\r'] = true;
  stops['\n'] = true;
  return stops;
}
constexpr std::array<bool, 256> kNameStops = StopsFor('a');
constexpr std::array<bool, 256> kSchemeStops = StopsFor('b');

}  // namespace

std::string CredentialMask::Mask(std::string_view piece) {
  std::string shown(piece);
  const std::size_t size = shown.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = shown[i];
    if (c == '\r' || c == '\n') {
      nameMatched_ = schemeMatched_ = 0;
      authLine_ = inToken_ = false;
      continue;
    }
    if (inToken_) {
      // Masked through to the line's end, found in one search.
      std::size_t end = i;
      while (end < size && shown[end] != '\r' && shown[end] != '\n') ++end;
      std::fill(shown.begin() + static_cast<std::ptrdiff_t>(i),
                shown.begin() + static_cast<std::ptrdiff_t>(end), '*');
      i = end - 1;
      continue;
    }
    // Outside a partial match only a pattern's first letter or a line end
    // matters: run to the next one.
    if (!authLine_ ? nameMatched_ == 0 : schemeMatched_ == 0) {
      if (!authLine_) {
        // A name ends in ':', so only the bytes just before the next ':' can
        // hold one, or those just before the piece's end (the name may go
        // on in the next piece). Line ends before them change nothing here.
        const void* colon = std::memchr(shown.data() + i, ':', size - i);
        const std::size_t end =
            colon ? static_cast<std::size_t>(static_cast<const char*>(colon) - shown.data()) : size;
        constexpr std::size_t kBefore = kHeaderNamePattern.kLength - 1;
        if (end > i + kBefore) i = end - kBefore;
      }
      const bool* stops = authLine_ ? kSchemeStops.data() : kNameStops.data();
      while (i < size && !stops[static_cast<unsigned char>(shown[i])]) ++i;
      if (i == size) break;
      if (shown[i] == '\r' || shown[i] == '\n') {
        --i;  // the top of the loop ends the line
        continue;
      }
    }
    const char lower = AsciiLower(shown[i]);
    if (!authLine_) {
      nameMatched_ = kHeaderNamePattern.Next(nameMatched_, lower);
      // The scheme is looked for after the name only.
      authLine_ = nameMatched_ == kHeaderNamePattern.kLength;
    } else {
      schemeMatched_ = kSchemePattern.Next(schemeMatched_, lower);
      inToken_ = schemeMatched_ == kSchemePattern.kLength;
    }
  }
  return shown;
}

// ---- Rewriting ----------------------------------------------------------------------------

namespace {

enum class Verdict { Matches, Missing, Wrong };

// Md5Hex works on the bytes before the first NUL, as the digest was made; the
// header block holds none (it would be a BadRequest).
bool CredentialMatches(std::string_view credential, std::string_view idPassDigest) {
  if (idPassDigest.empty()) return false;
  const std::string digest = pellix::Md5Hex(std::string(credential).c_str());
  if (digest.size() != idPassDigest.size()) return false;
  // Same time whatever the first differing digit.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    difference |= static_cast<unsigned char>(digest[i] ^ idPassDigest[i]);
  }
  return difference == 0;
}

bool IsAuthorizationLine(std::string_view line) {
  return ContainsIgnoringCase(line, "authorization:");
}

enum class LineRole { RequestLine, Host, Authorization, Other };

// What a trimmed line of the header block is to a route; the credential check
// and CheckedTokens both read lines through it.
LineRole RoleOf(std::string_view line, Route route, bool first) {
  if (route == Route::Passthrough) {
    if (first) return LineRole::RequestLine;
    if (IsAuthorizationLine(line)) return LineRole::Authorization;
    const std::optional<Field> field = SplitField(line);
    if (field && EqualsIgnoringAsciiCase(field->name, "Host")) return LineRole::Host;
    return LineRole::Other;
  }
  // A status update: any line beginning "POST" is a request line, and any
  // line naming a host is the Host line, as the old clients' proxy did it.
  if (StartsWith(line, "POST")) return LineRole::RequestLine;
  if (ContainsIgnoringCase(line, "host:")) return LineRole::Host;
  if (IsAuthorizationLine(line)) return LineRole::Authorization;
  return LineRole::Other;
}

Verdict CheckCredential(std::string_view line, std::string_view idPassDigest) {
  const std::optional<std::size_t> token = BasicTokenOffset(line);
  if (!token) return Verdict::Missing;
  return CredentialMatches(TrimControlsAndSpace(line.substr(*token)), idPassDigest)
             ? Verdict::Matches
             : Verdict::Wrong;
}

// The credential check over the lines of a header block (indexes into lines):
// the outcome and which lines were accepted.
struct CredentialCheck {
  std::vector<LocalReply> replies;
  std::vector<std::size_t> accepted;
  std::vector<std::size_t> refused;
  bool sawAuthorization = false;
};

void Judge(CredentialCheck& check, std::size_t index, std::string_view line,
           std::string_view idPassDigest) {
  check.sawAuthorization = true;
  switch (CheckCredential(line, idPassDigest)) {
    case Verdict::Matches:
      check.accepted.push_back(index);
      break;
    case Verdict::Missing:
      check.replies.push_back(LocalReply::MissingCredential);
      check.refused.push_back(index);
      break;
    case Verdict::Wrong:
      check.replies.push_back(LocalReply::WrongCredential);
      check.refused.push_back(index);
      break;
  }
}

void Finish(CredentialCheck& check) {
  if (!check.sawAuthorization) check.replies.push_back(LocalReply::MissingCredential);
}

// The header block of a request that stays here, as the memo shows it: the
// credential lines emptied, and any other Basic token masked, wherever it
// stands; then the blank line.
std::vector<std::string> ShownWithoutTokens(const std::vector<std::string>& lines,
                                            const CredentialCheck& check) {
  std::vector<std::string> shown;
  shown.reserve(lines.size() + 1);
  for (const std::string& line : lines) shown.push_back(CredentialMask().Mask(line));
  for (std::size_t i : check.accepted) shown[i].clear();
  for (std::size_t i : check.refused) shown[i].clear();
  shown.emplace_back();
  return shown;
}

// Every line ended by "\r\n", trimmed; text after the last "\r\n" is dropped.
std::vector<std::string> SplitRequestLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t p = text.find(kCrLf); p != std::string_view::npos; p = text.find(kCrLf)) {
    lines.emplace_back(TrimControlsAndSpace(text.substr(0, p)));
    text.remove_prefix(p + 2);
  }
  return lines;
}

// The first non-empty line met while exactly one empty line has been counted.
std::string ChooseBody(const std::vector<std::string>& lines) {
  int emptyLines = 0;
  for (const std::string& line : lines) {
    if (line.empty()) {
      if (++emptyLines == 2) break;
    } else if (emptyLines == 1) {
      return line;
    }
  }
  return {};
}

// A request split at the end of its header block.
struct RequestParts {
  std::string_view head;  // from the request line through the last header line's "\r\n"
  std::string_view body;  // everything after the blank line
  bool headerEnded = false;
};

RequestParts SplitRequest(std::string_view request) {
  request.remove_prefix(SkipLeadingEmptyLines(request));
  const std::size_t mark = request.find(kBlankLineMark);
  if (mark == std::string_view::npos) return {request, {}, false};
  return {request.substr(0, mark + 2), request.substr(mark + kBlankLineMark.size()), true};
}

std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  while (!head.empty()) {
    const std::size_t end = head.find(kCrLf);
    const std::optional<Field> field = SplitField(head.substr(0, end));
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    if (field && EqualsIgnoringAsciiCase(field->name, name)) return field->value;
  }
  return std::nullopt;
}

// The media type of a Content-Type value, without its parameters.
bool IsFormMediaType(std::string_view contentType) {
  const std::string_view type = TrimControlsAndSpace(contentType.substr(0, contentType.find(';')));
  return EqualsIgnoringAsciiCase(type, "application/x-www-form-urlencoded");
}

std::string LegacyRequestLine(const ApiOrigin& api, bool xml) {
  return "POST " + api.Text() +
         (xml ? "/1/statuses/update.xml HTTP/1.1" : "/1/statuses/update.json HTTP/1.1");
}

std::string HostLine(const ApiOrigin& api) {
  return "Host: " + api.Authority();
}

// The texts for upstream: each header line with "\r\n", then the blank line.
void AddHeaderTexts(const std::vector<std::string>& lines, std::vector<std::string>& texts) {
  for (const std::string& line : lines) texts.push_back(line + "\r\n");
  texts.emplace_back("\r\n");
}

Rewrite RewriteLegacy(std::string_view request, const RewriteContext& context) {
  const ApiOrigin& api = *context.api;
  Rewrite out;
  std::string text(request.substr(SkipLeadingEmptyLines(request)));
  const RequestParts parts = SplitRequest(text);
  // A body that is not a form, framed by Content-Length, goes on as its bytes.
  const std::optional<std::string_view> contentType = HeaderValue(parts.head, "Content-Type");
  const std::optional<std::string_view> contentLength = HeaderValue(parts.head, "Content-Length");
  const bool rawBody = parts.headerEnded && contentType && !IsFormMediaType(*contentType) &&
                       contentLength && IsDigits(*contentLength);
  const std::string rawBytes(rawBody ? parts.body : std::string_view{});

  // A body framed by Content-Length need not end in a line break; give it one
  // so the line split keeps it.
  if (parts.headerEnded && !parts.body.empty() && !text.ends_with(kCrLf)) text += kCrLf;
  out.RequestLines = SplitRequestLines(text);
  out.RequestBody = rawBody ? rawBytes : ChooseBody(out.RequestLines);
  out.method = "POST";

  CredentialCheck check;
  bool requestLineSeen = false;
  std::size_t rewritten = 0;  // lines of the header block, its blank line included
  for (std::size_t i = 0; i < out.RequestLines.size(); ++i) {
    ++rewritten;
    std::string& line = out.RequestLines[i];
    const bool blank = line.empty();
    switch (RoleOf(line, Route::Legacy, i == 0)) {
      case LineRole::RequestLine: {
        out.SawPostLine = true;
        const bool xml = !Contains(line, ".json");
        if (!requestLineSeen) out.xml = xml;
        requestLineSeen = true;
        line = LegacyRequestLine(api, xml);
        break;
      }
      case LineRole::Host:
        line = HostLine(api);
        break;
      case LineRole::Authorization:
        Judge(check, i, line, context.idPassDigest);
        break;
      case LineRole::Other:
        break;
    }
    if (blank) break;
  }
  Finish(check);
  out.SawAuthorizationLine = check.sawAuthorization;
  out.replies = check.replies;
  if (out.replies.empty() && !out.SawPostLine) out.replies.push_back(LocalReply::MethodNotAllowed);
  out.ForwardOk = out.replies.empty();

  // The client's Basic credential never goes on: refused lines, and accepted
  // ones of a request that stays here, become empty text.
  for (std::size_t i : check.refused) out.RequestLines[i].clear();
  if (out.ForwardOk) {
    const std::string url =
        api.Text() + (out.xml ? "/1/statuses/update.xml" : "/1/statuses/update.json");
    out.RequestLines[check.accepted.front()] =
        context.sign(RequestToSign{"POST", url, "", rawBody ? "" : out.RequestBody});
    // One Authorization field only (RFC 9110 section 5.3): drop the others.
    for (std::size_t k = check.accepted.size() - 1; k > 0; --k) {
      out.RequestLines.erase(out.RequestLines.begin() +
                             static_cast<std::ptrdiff_t>(check.accepted[k]));
      --rewritten;
    }
  } else {
    for (std::size_t i : check.accepted) out.RequestLines[i].clear();
  }
  out.shownLines.assign(out.RequestLines.begin(),
                        out.RequestLines.begin() + static_cast<std::ptrdiff_t>(rewritten));
  if (!out.ForwardOk) return out;

  for (const std::string& line : out.RequestLines) {
    out.upstream.push_back(line + "\r\n");
    if (line.empty()) break;
  }
  if (rawBody) {
    if (!rawBytes.empty()) out.upstream.push_back(rawBytes);
  } else {
    out.upstream.push_back(out.RequestBody + "\r\n");
    out.upstream.emplace_back("\r\n");
  }
  return out;
}

// ---- Any request --------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kSignedMethods = {"GET", "HEAD",  "POST",
                                                            "PUT", "PATCH", "DELETE"};

struct Target {
  std::string path;
  std::string query;
};

// Origin form "/path?query", or absolute form naming the API (RFC 9112 section 3.2).
std::optional<Target> ReadTarget(std::string_view target, const ApiOrigin& api) {
  target = target.substr(0, target.find('#'));
  if (!target.starts_with('/')) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, pathStart);
    const std::string_view schemeName = target.substr(0, scheme);
    if (!EqualsIgnoringAsciiCase(schemeName, "http") &&
        !EqualsIgnoringAsciiCase(schemeName, "https")) {
      return std::nullopt;
    }
    // Host, and the port when the client wrote one, must be the API's.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    const std::string_view host = hasPort ? authority.substr(0, colon) : authority;
    if (!EqualsIgnoringAsciiCase(host, api.host)) return std::nullopt;
    if (hasPort && authority.substr(colon + 1) != std::to_string(api.port)) return std::nullopt;
    target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  const std::size_t question = target.find('?');
  Target out;
  out.path = std::string(target.substr(0, question));
  if (out.path.empty()) out.path = "/";
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  return out;
}

Rewrite RewritePassthrough(std::string_view request, const RewriteContext& context) {
  const ApiOrigin& api = *context.api;
  Rewrite out;
  const RequestParts parts = SplitRequest(request);
  const std::vector<std::string> lines = SplitRequestLines(parts.head);
  out.RequestBody = std::string(parts.body);

  // "METHOD SP target SP version"
  const std::string_view requestLine = lines.empty() ? std::string_view{} : lines.front();
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
    out.replies.push_back(LocalReply::BadRequest);
    out.closeAfterReplies = true;
    return out;
  }
  out.method = std::string(requestLine.substr(0, firstSpace));
  const std::string_view target =
      TrimControlsAndSpace(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  out.SawPostLine = out.method == "POST";

  CredentialCheck check;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (RoleOf(lines[i], Route::Passthrough, false) == LineRole::Authorization) {
      Judge(check, i, lines[i], context.idPassDigest);
    }
  }
  Finish(check);
  out.SawAuthorizationLine = check.sawAuthorization;
  out.replies = check.replies;
  const std::optional<Target> where = ReadTarget(target, api);
  if (out.replies.empty()) {
    if (std::find(kSignedMethods.begin(), kSignedMethods.end(), out.method) ==
        kSignedMethods.end()) {
      out.replies.push_back(LocalReply::UnknownMethod);
    } else if (!where) {
      // The proxy signs for its API alone.
      out.replies.push_back(LocalReply::BadRequest);
    }
  }
  out.ForwardOk = out.replies.empty();
  if (!out.ForwardOk) {
    out.shownLines = ShownWithoutTokens(lines, check);
    return out;
  }

  out.kind = out.method == "HEAD" ? RequestKind::Head : RequestKind::Ordinary;
  std::string requestTarget = where->path;
  if (!where->query.empty()) requestTarget += "?" + where->query;
  std::vector<std::string>& sent = out.RequestLines;
  sent.push_back(out.method + " " + requestTarget + " HTTP/1.1");
  bool hostSent = false;
  std::optional<std::size_t> authorizationAt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    switch (RoleOf(line, Route::Passthrough, false)) {
      case LineRole::Authorization:
        // One Authorization field, the signed one, where the first stood.
        if (!authorizationAt) {
          authorizationAt = sent.size();
          sent.emplace_back();
        }
        break;
      case LineRole::Host:
        if (!hostSent) sent.push_back(HostLine(api));
        hostSent = true;
        break;
      default:
        sent.push_back(line);
        break;
    }
  }
  if (!hostSent) sent.insert(sent.begin() + 1, HostLine(api));
  if (!hostSent && authorizationAt) ++*authorizationAt;

  const std::optional<std::string_view> contentType = HeaderValue(parts.head, "Content-Type");
  const bool form = contentType && IsFormMediaType(*contentType);
  const std::string url = api.Text() + where->path;
  sent[*authorizationAt] =
      context.sign(RequestToSign{out.method, url, where->query, form ? parts.body : ""});
  sent.emplace_back();
  out.shownLines = sent;
  AddHeaderTexts({sent.begin(), sent.end() - 1}, out.upstream);
  if (!parts.body.empty()) out.upstream.emplace_back(parts.body);
  return out;
}

// ---- The v2 create-post endpoint ------------------------------------------------------

bool IsMultipartForm(std::string_view contentType) {
  const std::string_view type = TrimControlsAndSpace(contentType.substr(0, contentType.find(';')));
  return EqualsIgnoringAsciiCase(type, "multipart/form-data");
}

Rewrite RewriteXV2(std::string_view request, const RewriteContext& context) {
  const ApiOrigin& api = *context.api;
  Rewrite out;
  const RequestParts parts = SplitRequest(request);
  const std::vector<std::string> lines = SplitRequestLines(parts.head);
  out.method = "POST";

  CredentialCheck check;
  std::optional<std::size_t> requestLine;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    switch (RoleOf(lines[i], Route::XV2, i == 0)) {
      case LineRole::RequestLine:
        if (!requestLine) requestLine = i;
        break;
      case LineRole::Authorization:
        Judge(check, i, lines[i], context.idPassDigest);
        break;
      default:
        break;
    }
  }
  Finish(check);
  out.SawPostLine = requestLine.has_value();
  out.SawAuthorizationLine = check.sawAuthorization;
  out.xml = !requestLine || !Contains(lines[*requestLine], ".json");
  out.replies = check.replies;
  if (out.replies.empty() && !out.SawPostLine) out.replies.push_back(LocalReply::MethodNotAllowed);

  // The form the post is made of.
  const std::optional<std::string_view> contentType = HeaderValue(parts.head, "Content-Type");
  if (out.replies.empty()) {
    FormFields form;
    if (contentType && IsMultipartForm(*contentType)) {
      form = ReadMultipartForm(*contentType, parts.body);
    } else if (!contentType || IsFormMediaType(*contentType)) {
      // The body line, as the 1.1 endpoints took it.
      std::string text(parts.body);
      if (!text.ends_with(kCrLf)) text += kCrLf;
      std::vector<std::string> bodyLines = SplitRequestLines(text);
      form = ReadUrlEncodedForm(bodyLines.empty() ? std::string() : bodyLines.front());
    } else {
      form.problem = FormProblem::Malformed;  // not a form: no status update in it
    }
    if (form.problem == FormProblem::FileUpload) {
      out.replies.push_back(LocalReply::MediaUnsupported);
    } else if (form.problem != FormProblem::None) {
      out.replies.push_back(LocalReply::BadRequest);
    } else {
      out.tweet = MapStatusUpdate(form.fields);
      if (out.tweet->problem != TweetProblem::None) out.replies.push_back(LocalReply::BadRequest);
    }
    out.closeAfterReplies = !out.replies.empty();
  }
  out.ForwardOk = out.replies.empty();
  if (!out.ForwardOk) {
    out.shownLines = ShownWithoutTokens(lines, check);
    out.RequestBody = std::string(parts.body);
    out.tweet.reset();
    return out;
  }

  const std::string& json = out.tweet->json;
  std::vector<std::string>& sent = out.RequestLines;
  bool hostSent = false;
  bool typeSent = false;
  bool lengthSent = false;
  std::optional<std::size_t> authorizationAt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i == *requestLine) {
      sent.insert(sent.begin(), "POST /2/tweets HTTP/1.1");
      if (authorizationAt) ++*authorizationAt;
      continue;
    }
    const LineRole role = RoleOf(line, Route::XV2, i == 0);
    const std::optional<Field> field = SplitField(line);
    if (role == LineRole::Authorization) {
      // One Authorization field, the signed one, where the first stood.
      if (!authorizationAt) {
        authorizationAt = sent.size();
        sent.emplace_back();
      }
    } else if (role == LineRole::Host) {
      if (!hostSent) sent.push_back(HostLine(api));
      hostSent = true;
    } else if (field && EqualsIgnoringAsciiCase(field->name, "Content-Type")) {
      if (!typeSent) sent.emplace_back("Content-Type: application/json");
      typeSent = true;
    } else if (field && EqualsIgnoringAsciiCase(field->name, "Content-Length")) {
      if (!lengthSent) sent.push_back("Content-Length: " + std::to_string(json.size()));
      lengthSent = true;
    } else {
      sent.push_back(line);
    }
  }
  if (!hostSent) sent.insert(sent.begin() + 1, HostLine(api));
  if (!hostSent && authorizationAt) ++*authorizationAt;
  if (!typeSent) sent.emplace_back("Content-Type: application/json");
  if (!lengthSent) sent.push_back("Content-Length: " + std::to_string(json.size()));

  // A JSON body takes no part in the signature (RFC 5849 section 3.4.1.3.1).
  const std::string url = api.Text() + "/2/tweets";
  sent[*authorizationAt] = context.sign(RequestToSign{"POST", url, "", ""});
  out.RequestBody = json;
  sent.emplace_back();
  out.shownLines = sent;
  AddHeaderTexts({sent.begin(), sent.end() - 1}, out.upstream);
  if (!json.empty()) out.upstream.push_back(json);
  return out;
}

}  // namespace

std::vector<TokenSpan> CheckedTokens(std::string_view request, Route route) {
  std::vector<TokenSpan> spans;
  std::size_t at = SkipLeadingEmptyLines(request);
  for (bool first = true; at < request.size(); first = false) {
    const std::size_t end = request.find(kCrLf, at);
    if (end == std::string_view::npos) break;
    const std::string_view raw = request.substr(at, end - at);
    const std::string_view line = TrimControlsAndSpace(raw);
    if (line.empty()) break;  // the header block's end
    if (RoleOf(line, route, first) == LineRole::Authorization) {
      if (const std::optional<std::size_t> token = BasicTokenOffset(line)) {
        const std::string_view text = TrimControlsAndSpace(line.substr(*token));
        if (!text.empty()) {
          const std::size_t begin = static_cast<std::size_t>(text.data() - request.data());
          spans.push_back({begin, begin + text.size()});
        }
      }
    }
    at = end + kCrLf.size();
  }
  return spans;
}

Rewrite RewriteRequest(std::string_view request, const RewriteContext& context) {
  switch (context.route) {
    case Route::Legacy:
      return RewriteLegacy(request, context);
    case Route::Passthrough:
      return RewritePassthrough(request, context);
    case Route::XV2:
      return RewriteXV2(request, context);
  }
  return RewriteLegacy(request, context);
}

}  // namespace pellix::proxy
