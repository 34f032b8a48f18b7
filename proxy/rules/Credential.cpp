#include "proxy/rules/Credential.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/AsciiText.h"
#include "common/Md5.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/Route.h"

namespace pellix::proxy {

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

enum class Verdict { Matches, Missing, Wrong };

bool DigestMatches(std::string_view digest, std::string_view idPassDigest) {
  if (idPassDigest.empty()) return false;
  if (digest.size() != idPassDigest.size()) return false;
  // Same time whatever the first differing digit.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    difference |= static_cast<unsigned char>(digest[i] ^ idPassDigest[i]);
  }
  return difference == 0;
}

struct LineVerdict {
  Verdict verdict = Verdict::Wrong;
  std::size_t account = 0;
};

LineVerdict CheckCredential(std::string_view line, std::span<const std::string_view> digests) {
  const std::optional<std::size_t> token = BasicTokenOffset(line);
  if (!token) return {Verdict::Missing};
  // Md5Hex works on the bytes before the first NUL, as the digest was made;
  // the header block holds none (it would be a BadRequest).
  const std::string digest =
      pellix::Md5Hex(std::string(TrimControlsAndSpace(line.substr(*token))).c_str());
  // Every account is compared, matched or not: no early way out.
  LineVerdict result;
  bool matched = false;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const bool matches = DigestMatches(digest, digests[i]);
    result.account = matches && !matched ? i : result.account;
    matched = matched || matches;
  }
  result.verdict = matched ? Verdict::Matches : Verdict::Wrong;
  return result;
}

}  // namespace

bool IsAuthorizationLine(std::string_view line) {
  return ContainsIgnoringCase(line, "authorization:");
}

void CredentialCheck::Judge(std::size_t index, std::string_view line) {
  sawAuthorization_ = true;
  LineVerdict judged = CheckCredential(line, digests_);
  // Lines naming two accounts cannot say which one posts.
  if (judged.verdict == Verdict::Matches && account_ && *account_ != judged.account) {
    judged.verdict = Verdict::Wrong;
  }
  switch (judged.verdict) {
    case Verdict::Matches:
      accepted_.push_back(index);
      account_ = judged.account;
      break;
    case Verdict::Missing:
      replies_.push_back(LocalReply::MissingCredential);
      refused_.push_back(index);
      break;
    case Verdict::Wrong:
      replies_.push_back(LocalReply::WrongCredential);
      refused_.push_back(index);
      break;
  }
}

void CredentialCheck::Finish() {
  if (!sawAuthorization_) replies_.push_back(LocalReply::MissingCredential);
}

CredentialVerdict JudgeCredential(std::string_view request, const Route& route,
                                  std::string_view idPassDigest) {
  return JudgeCredential(request, route, std::span<const std::string_view>(&idPassDigest, 1));
}

CredentialVerdict JudgeCredential(std::string_view request, const Route& route,
                                  std::span<const std::string_view> digests) {
  return JudgeCredential(ReadRequestHead(request), route, digests);
}

CredentialVerdict JudgeCredential(const RequestHead& head, const Route& route,
                                  std::string_view idPassDigest) {
  return JudgeCredential(head, route, std::span<const std::string_view>(&idPassDigest, 1));
}

CredentialVerdict JudgeCredential(const RequestHead& head, const Route& route,
                                  std::span<const std::string_view> digests) {
  const std::vector<std::string>& lines = head.lines;
  CredentialCheck check(digests);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line of blanks alone ends the block for the line rules, which trim it.
    if (lines[i].empty()) break;
    if (route.RoleOf(lines[i], i == 0) == LineRole::Authorization) check.Judge(i, lines[i]);
  }
  check.Finish();
  CredentialVerdict verdict;
  verdict.replies = check.replies();
  if (verdict.replies.empty()) {
    verdict.authorized = Authorized(check.accepted(), check.account());
  }
  verdict.credentialLines = check.accepted();
  verdict.credentialLines.insert(verdict.credentialLines.end(), check.refused().begin(),
                                 check.refused().end());
  return verdict;
}

std::vector<std::string> ShownWithoutTokens(const std::vector<std::string>& lines,
                                            const std::vector<std::size_t>& credentialLines) {
  std::vector<std::string> shown;
  shown.reserve(lines.size() + 1);
  for (const std::string& line : lines) shown.push_back(CredentialMask().Mask(line));
  for (std::size_t i : credentialLines) {
    if (i < shown.size()) shown[i].clear();
  }
  shown.emplace_back();
  return shown;
}

std::vector<TokenSpan> CheckedTokens(std::string_view request, const Route& route) {
  std::vector<TokenSpan> spans;
  std::size_t at = SkipLeadingEmptyLines(request);
  for (bool first = true; at < request.size(); first = false) {
    const std::size_t end = request.find(kCrLf, at);
    if (end == std::string_view::npos) break;
    const std::string_view raw = request.substr(at, end - at);
    const std::string_view line = TrimControlsAndSpace(raw);
    if (line.empty()) break;  // the header block's end
    if (route.RoleOf(line, first) == LineRole::Authorization) {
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

std::string MaskOAuthSignature(std::string_view text) {
  constexpr std::string_view kName = "oauth_signature=\"";
  std::string out(text);
  for (std::size_t at = out.find(kName); at != std::string::npos; at = out.find(kName, at)) {
    at += kName.size();
    const std::size_t end = std::min(out.find('"', at), out.find_first_of("\r\n", at));
    const std::size_t stop = end == std::string::npos ? out.size() : end;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at),
              out.begin() + static_cast<std::ptrdiff_t>(stop), '*');
    at = stop;
  }
  return out;
}

}  // namespace pellix::proxy
