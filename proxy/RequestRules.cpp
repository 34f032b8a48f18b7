#include "proxy/RequestRules.h"

#include <algorithm>
#include <optional>

#include "common/AsciiCase.h"
#include "common/Md5.h"

namespace pellix::proxy {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLineMark = "\r\n\r\n";

// Every leading and trailing byte whose code is 32 or less goes; the inside stays.
std::string_view Trim(std::string_view text) {
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// At most count bytes of text from offset start (0-based), empty beyond the end.
std::string_view Part(std::string_view text, std::size_t start, std::size_t count) {
  if (start >= text.size()) return {};
  return text.substr(start, count);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

// Leading empty lines before the request line (RFC 7230 section 3.5).
std::size_t SkipLeadingEmptyLines(std::string_view text) {
  std::size_t at = 0;
  while (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') at += 2;
  return at;
}

// What the completion test needs from a complete header block.
struct HeaderFacts {
  bool post = false;
  bool transferCoded = false;
  std::optional<std::size_t> contentLength;  // saturated well above the window
};

HeaderFacts ReadHeaderBlock(std::string_view block) {
  HeaderFacts facts;
  while (!block.empty()) {
    std::size_t end = block.find(kCrLf);
    std::string_view line = Trim(block.substr(0, end));
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    // Any line beginning "POST" is rewritten into the request line, so such a
    // request waits for its body whatever its first line is.
    if (StartsWith(line, "POST")) {
      facts.post = true;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding") && !value.empty()) {
      facts.transferCoded = true;
    } else if (EqualsIgnoringAsciiCase(name, "Content-Length") && !facts.contentLength &&
               !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
                 return c >= '0' && c <= '9';
               })) {
      // A value that is not a plain count frames nothing (RFC 7230 section 3.3.2);
      // the other rules still apply to such a request.
      std::size_t count = 0;
      for (char c : value) count = std::min<std::size_t>(count * 10 + (c - '0'), 1'000'000'000);
      facts.contentLength = count;
    }
  }
  return facts;
}

// Md5Hex works on the bytes before the first NUL, as the digest was made.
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

std::vector<std::string> SplitRequestLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  for (std::size_t p = rest.find(kCrLf); p != std::string_view::npos; p = rest.find(kCrLf)) {
    lines.emplace_back(Trim(rest.substr(0, p)));
    rest = Part(rest, p + 2, kBodyWindow);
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

std::string RequestLineFor(std::string_view apiHost, bool xml) {
  std::string line = "POST http://";
  line += apiHost;
  line += xml ? "/1/statuses/update.xml HTTP/1.1" : "/1/statuses/update.json HTTP/1.1";
  return line;
}

}  // namespace

CompletionResult TestCompletion(std::string_view buffer) {
  const std::size_t start = SkipLeadingEmptyLines(buffer);
  const std::string_view rest = buffer.substr(start);
  const std::size_t a = rest.find(kBlankLineMark);
  if (a == std::string_view::npos) {
    if (buffer.size() >= kMaxHeaderBlock) return {Completion::TooLarge, buffer.size()};
    return {};
  }
  const std::size_t headerEnd = start + a + kBlankLineMark.size();
  if (headerEnd > kMaxHeaderBlock) return {Completion::TooLarge, buffer.size()};

  const HeaderFacts facts = ReadHeaderBlock(rest.substr(0, a + 2));
  if (facts.transferCoded) return {Completion::LengthRequired, headerEnd};
  // The body must end within the window that follows the first mark's "\r".
  if (facts.contentLength && *facts.contentLength > kBodyWindow - 3) {
    return {Completion::TooLarge, buffer.size()};
  }
  if (!facts.post && !facts.contentLength) return {Completion::Complete, headerEnd};

  std::optional<std::size_t> end;
  if (facts.contentLength && headerEnd + *facts.contentLength <= buffer.size()) {
    end = headerEnd + *facts.contentLength;
  }
  // The second mark lies wholly within a + 1 .. a + kBodyWindow.
  const std::string_view window = Part(rest, a + 1, kBodyWindow);
  const std::size_t second = window.find(kBlankLineMark);
  if (second != std::string_view::npos) {
    const std::size_t markEnd = start + a + 1 + second + kBlankLineMark.size();
    end = end ? std::min(*end, markEnd) : markEnd;
  }
  if (end) return {Completion::Complete, *end};
  if (!facts.contentLength && window.size() == kBodyWindow) {
    return {Completion::TooLarge, buffer.size()};
  }
  return {};
}

std::vector<std::string> LocalReplyTexts(LocalReply reply) {
  std::string status;
  std::string error;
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
    case LocalReply::LengthRequired:
      status = "411 Length Required";
      error = "Length Required Local";
      break;
    case LocalReply::TooLarge:
      status = "413 Request Entity Too Large";
      error = "Request Too Large Local";
      break;
  }
  if (reply == LocalReply::MissingCredential || reply == LocalReply::WrongCredential) {
    // RFC 7235 section 3.1: a 401 carries the challenge.
    extra = "WWW-Authenticate: Basic realm=\"" + std::string(kBasicRealm) + "\"\r\n";
  }
  const std::vector<std::string> body = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n",
      "<hash>\r\n",
      "  <request>/1/statuses/update.xml</request>\r\n",
      "  <error>" + error + "</error>\r\n",
      "</hash>\r\n",
      "\r\n",
  };
  std::size_t bodyLength = 0;
  for (const std::string& text : body) bodyLength += text.size();

  std::vector<std::string> texts = {
      "HTTP/1.1 " + status + "\r\n",
      "Status: " + status + "\r\n",
      "Connection: close\r\n",
      "Content-Length: " + std::to_string(bodyLength) + "\r\n",
  };
  if (!extra.empty()) texts.push_back(extra);
  texts.emplace_back("\r\n");
  texts.insert(texts.end(), body.begin(), body.end());
  return texts;
}

Rewrite RewriteRequest(std::string_view request, std::string_view idPassDigest,
                       std::string_view apiHost, const SignFunction& sign) {
  Rewrite out;
  std::string text(request.substr(SkipLeadingEmptyLines(request)));
  // A body framed by Content-Length need not end in a line break; give it one so
  // the line split keeps it.
  const std::size_t mark = text.find(kBlankLineMark);
  if (mark != std::string::npos && text.size() > mark + kBlankLineMark.size() &&
      !text.ends_with(kCrLf)) {
    text += kCrLf;
  }
  out.RequestLines = SplitRequestLines(text);
  out.RequestBody = ChooseBody(out.RequestLines);
  out.ForwardOk = true;

  bool refused = false;
  bool requestLineSeen = false;
  std::vector<std::size_t> acceptedAuthorization;  // indexes into RequestLines
  std::vector<std::size_t> refusedAuthorization;
  std::size_t rewritten = 0;  // lines of the header block, its blank line included
  for (std::size_t i = 0; i < out.RequestLines.size(); ++i) {
    ++rewritten;
    std::string& line = out.RequestLines[i];
    const bool blank = line.empty();
    if (StartsWith(line, "POST")) {
      out.SawPostLine = true;
      const bool xml = !Contains(line, ".json");
      if (!requestLineSeen) out.xml = xml;
      requestLineSeen = true;
      line = RequestLineFor(apiHost, xml);
    } else if (Contains(line, "Host:")) {
      line = "Host: " + std::string(apiHost);
    } else if (Contains(line, "Authorization:")) {
      out.SawAuthorizationLine = true;
      std::size_t e = line.find("Basic ");
      if (e == std::string::npos) e = line.find("BASIC ");
      if (e == std::string::npos) {
        out.replies.push_back(LocalReply::MissingCredential);
        refused = true;
        refusedAuthorization.push_back(i);
      } else if (!CredentialMatches(Trim(Part(line, e + 6, kBodyWindow)), idPassDigest)) {
        out.replies.push_back(LocalReply::WrongCredential);
        refused = true;
        refusedAuthorization.push_back(i);
      } else {
        acceptedAuthorization.push_back(i);
      }
    }
    if (blank) break;
  }

  if (!out.SawAuthorizationLine) {
    out.replies.push_back(LocalReply::MissingCredential);
  } else if (!refused && !out.SawPostLine) {
    out.replies.push_back(LocalReply::MethodNotAllowed);
  }
  out.ForwardOk = !refused && out.SawPostLine && out.SawAuthorizationLine;

  // The client's Basic credential never goes on: refused lines, and accepted
  // ones of a request that stays here, become empty text.
  for (std::size_t i : refusedAuthorization) out.RequestLines[i].clear();
  if (out.ForwardOk) {
    out.RequestLines[acceptedAuthorization.front()] = sign(out.RequestBody, out.xml);
    // One Authorization field only (RFC 7230 section 3.2.2): drop the others.
    for (std::size_t k = acceptedAuthorization.size() - 1; k > 0; --k) {
      out.RequestLines.erase(out.RequestLines.begin() +
                             static_cast<std::ptrdiff_t>(acceptedAuthorization[k]));
      --rewritten;
    }
  } else {
    for (std::size_t i : acceptedAuthorization) out.RequestLines[i].clear();
  }
  out.shownLines.assign(out.RequestLines.begin(),
                        out.RequestLines.begin() + static_cast<std::ptrdiff_t>(rewritten));
  return out;
}

std::vector<std::string> UpstreamTexts(const Rewrite& rewrite) {
  std::vector<std::string> texts;
  for (const std::string& line : rewrite.RequestLines) {
    texts.push_back(line + "\r\n");
    if (line.empty()) break;
  }
  texts.push_back(rewrite.RequestBody + "\r\n");
  texts.emplace_back("\r\n");
  return texts;
}

std::string CredentialMask::Mask(std::string_view piece) {
  static constexpr std::string_view kHeaderName = "authorization:";
  static constexpr std::string_view kScheme = "basic ";
  std::string shown(piece);
  for (char& c : shown) {
    if (c == '\r' || c == '\n') {
      tail_.clear();
      authLine_ = false;
      inToken_ = false;
      continue;
    }
    if (inToken_) {
      c = '*';
      continue;
    }
    tail_ += AsciiLower(c);
    if (tail_.size() > kHeaderName.size()) tail_.erase(0, tail_.size() - kHeaderName.size());
    if (tail_.ends_with(kHeaderName)) {
      authLine_ = true;
    } else if (authLine_ && tail_.ends_with(kScheme)) {
      inToken_ = true;
    }
  }
  return shown;
}

}  // namespace pellix::proxy
