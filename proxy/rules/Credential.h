#pragma once
// The client's Basic credential: where its token stands, the check against
// ID_Pass, and the mask that hides it wherever it is shown. The check and the
// mask read a line alike (BasicTokenOffset); the mask does so as bytes stream
// past.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/rules/Intake.h"
#include "proxy/rules/RequestHead.h"

namespace pellix::proxy {

class Route;

// Where the Basic token of a line stands, as both the check and the mask read
// it: after the first "Authorization:" (any case, so Proxy-Authorization too),
// the first "Basic " (any case) begins the token, which runs to the line's end.
// The offset of the token's first byte, or none.
std::optional<std::size_t> BasicTokenOffset(std::string_view line);

// Where the tokens stand that the credential check reads in a complete request
// (offsets into it, trimmed), by the route's line rules. The mask must hide
// every one of them.
struct TokenSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<TokenSpan> CheckedTokens(std::string_view request, const Route& route);

// The credential check over the lines of a header block (indexes into lines):
// each Authorization line's token, trimmed, must have the Md5Hex of one of the
// accounts' digests (an empty digest matches nothing), and every accepted line
// the same account's. Each digest is compared in full, whichever matched, so
// the time taken says nothing of which account, if any, a token belongs to.
class CredentialCheck {
 public:
  explicit CredentialCheck(std::string_view idPassDigest)
      : single_(idPassDigest), digests_(&single_, 1) {}
  // digests[i] is account i's; none of them is copied.
  explicit CredentialCheck(std::span<const std::string_view> digests) : digests_(digests) {}
  // digests_ may point into the object itself.
  CredentialCheck(const CredentialCheck&) = delete;
  CredentialCheck& operator=(const CredentialCheck&) = delete;

  // One Authorization line: accepted, or refused with MissingCredential (no
  // Basic token) or WrongCredential.
  void Judge(std::size_t index, std::string_view line);
  // After the last line: no Authorization line at all adds MissingCredential.
  void Finish();

  const std::vector<LocalReply>& replies() const { return replies_; }
  const std::vector<std::size_t>& accepted() const { return accepted_; }
  const std::vector<std::size_t>& refused() const { return refused_; }
  // The account of the accepted lines (an index into the digests); 0 when none.
  std::size_t account() const { return account_.value_or(0); }

 private:
  std::string_view single_;
  std::span<const std::string_view> digests_;
  std::optional<std::size_t> account_;
  std::vector<LocalReply> replies_;
  std::vector<std::size_t> accepted_;
  std::vector<std::size_t> refused_;
  bool sawAuthorization_ = false;
};

// Whether a line names an Authorization field (any case, so Proxy-Authorization too).
bool IsAuthorizationLine(std::string_view line);

struct CredentialVerdict;

// Proof that a request's credential has passed. Only JudgeCredential makes
// one, and rewriting a request for upstream (Route::CreateRequest) and
// forwarding it take one, so no road to the API server skips the check.
class Authorized {
 public:
  // The Authorization lines whose token matched, in order (indexes into the
  // trimmed lines of the header block, its request line first); at least one.
  const std::vector<std::size_t>& lines() const { return lines_; }
  // Whose digest the token matched: an index into the digests judged with,
  // 0 for the first (section USER's).
  std::size_t account() const { return account_; }

 private:
  friend CredentialVerdict JudgeCredential(const RequestHead& head, const Route& route,
                                           std::span<const std::string_view> digests);
  Authorized(std::vector<std::size_t> lines, std::size_t account)
      : lines_(std::move(lines)), account_(account) {}
  std::vector<std::size_t> lines_;
  std::size_t account_ = 0;
};

struct CredentialVerdict {
  std::optional<Authorized> authorized;  // none: refused
  std::vector<LocalReply> replies;       // the refusals, in sending order; none when authorized
  // Every line judged, accepted or refused: none of them is shown.
  std::vector<std::size_t> credentialLines;
};

// The credential check of every route, over the header block alone, so it can
// run before any of the body has been read: request is the header block
// (leading empty lines allowed) or more. Each line of the block that the
// route's RoleOf calls Authorization is judged by CredentialCheck; the request
// is authorized when none was refused and at least one was accepted.
CredentialVerdict JudgeCredential(std::string_view request, const Route& route,
                                  std::string_view idPassDigest);
// The same against several accounts: digests[i] is account i's, and the
// Authorized value says which one matched.
CredentialVerdict JudgeCredential(std::string_view request, const Route& route,
                                  std::span<const std::string_view> digests);
// The same over a head already read.
CredentialVerdict JudgeCredential(const RequestHead& head, const Route& route,
                                  std::string_view idPassDigest);
CredentialVerdict JudgeCredential(const RequestHead& head, const Route& route,
                                  std::span<const std::string_view> digests);

// The header block of a request that stays here, as the memo shows it: the
// credential lines emptied, and any other Basic token masked, wherever it
// stands; then the blank line.
std::vector<std::string> ShownWithoutTokens(const std::vector<std::string>& lines,
                                            const std::vector<std::size_t>& credentialLines);

// The text with every byte of each oauth_signature="..." value replaced by
// '*' (the text keeps its length). With PLAINTEXT the signature is the two
// secrets themselves, so what shows the signed request hides it.
std::string MaskOAuthSignature(std::string_view text);

// Hides the Basic token in what a local client sent, also when the token or
// the words before it are split across pieces. One per connection.
//
// On each line (ended by CR or LF), every byte from the token that
// BasicTokenOffset finds up to the line's end becomes '*'; the piece keeps its
// length.
class CredentialMask {
 public:
  // The piece as it is to be shown.
  std::string Mask(std::string_view piece);

 private:
  std::size_t nameMatched_ = 0;    // bytes of "authorization:" matched on this line
  std::size_t schemeMatched_ = 0;  // bytes of "basic " matched after it
  bool authLine_ = false;          // the current line names an Authorization header
  bool inToken_ = false;           // masking until the end of the line
};

}  // namespace pellix::proxy
