#pragma once
// The request rules of the proxy as plain functions over bytes: when a gathered
// request is complete, how it is rewritten for the API server, the credential
// check, and the texts of the local replies. No sockets, no widgets.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::proxy {

// ---- Completion of the text gathered from one local connection -------------

enum class Completion {
  Incomplete,      // wait for more text
  Complete,        // request() bytes form one request
  LengthRequired,  // chunked request: answer 411, drop request() bytes
  TooLarge,        // can never complete: answer 413, drop the whole buffer
};

struct CompletionResult {
  Completion state = Completion::Incomplete;
  // Bytes at the start of the buffer that belong to this request (leading empty
  // lines included); the rest of the buffer starts the next request.
  std::size_t requestLength = 0;
};

// How far a request's header block (leading empty lines included) may reach
// before the request is refused as too large.
inline constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

// How many bytes after the first "\r\n" of the blank-line mark the request may
// reach: the second mark must end within them, and so must a Content-Length body.
inline constexpr std::size_t kBodyWindow = 9999;

// Decides what the buffer (everything gathered since the last request on this
// connection) holds. The answer depends only on the bytes, so feeding the buffer
// as it grows gives, at every length, the answer for that prefix.
//
// Leading "\r\n" pairs are skipped (RFC 7230 section 3.5); they count in
// requestLength. From the request line on, with a the offset of the first
// "\r\n\r\n" (the header block ends at a + 4):
//  - no such mark: Incomplete, or TooLarge once the buffer holds kMaxHeaderBlock
//    bytes (no mark can end within the bound any more);
//  - the header block ends beyond kMaxHeaderBlock: TooLarge;
//  - a Transfer-Encoding header (any case): LengthRequired, requestLength = end of
//    the header block (the coded body that follows cannot be framed);
//  - the first Content-Length header (name in any case, value all digits after
//    trimming) whose body would end beyond a + kBodyWindow (count > 9996):
//    TooLarge at once;
//  - no line of the header block beginning "POST" (after trimming; such a line
//    becomes the request line when rewritten) and no Content-Length: Complete at
//    the end of the header block (a GET has no body);
//  - otherwise Complete at the earliest of: the end of a second "\r\n\r\n" lying
//    wholly within a + 1 .. a + kBodyWindow (it may share the first mark's last
//    "\r\n"), and the end of the Content-Length body (header block + count);
//  - neither yet: Incomplete; TooLarge once the bytes a + 1 .. a + kBodyWindow
//    have all arrived without a second mark and there is no Content-Length.
// TooLarge reports requestLength = the whole buffer.
CompletionResult TestCompletion(std::string_view buffer);

// ---- Local replies ----------------------------------------------------------

enum class LocalReply {
  MissingCredential,  // 401, "No Basic Auth infomation Local"
  WrongCredential,    // 401, "Password Error Local"
  ConnectionError,    // 501, "Connection Error Local"
  MethodNotAllowed,   // 405, "Method Not Allowed Local"
  LengthRequired,     // 411, "Length Required Local"
  TooLarge,           // 413, "Request Too Large Local"
};

// The realm of the Basic challenge on every 401 (RFC 7235 section 4.1).
inline constexpr std::string_view kBasicRealm = "OAuth Pellix";

// The texts of one local reply, in sending order; each goes out by its own
// SendToClient call and shows as one line of the reply memo. Status line, Status
// line, "Connection: close", "Content-Length: N" (N = bytes after the blank line),
// then "WWW-Authenticate" on a 401 or "Allow: POST" on the 405, the blank line,
// and the six texts of the small XML body.
std::vector<std::string> LocalReplyTexts(LocalReply reply);

// ---- Rewriting ----------------------------------------------------------------

// Signs the request once its form is known: gets the chosen body and the xml
// flag, returns the OAuth Authorization line.
using SignFunction = std::function<std::string(std::string_view body, bool xml)>;

struct Rewrite {
  std::vector<std::string> RequestLines;  // rewritten in place, body lines after the blank one
  std::string RequestBody;                // the one body line
  std::vector<std::string> shownLines;    // the new texts, for the "sent to Twitter" memo
  bool SawPostLine = false;
  bool SawAuthorizationLine = false;
  bool ForwardOk = false;
  bool xml = true;                  // endpoint form of the request line
  std::vector<LocalReply> replies;  // local replies, in sending order
};

// Rewrites one complete request (the first requestLength bytes of the buffer):
// request line and Host line for apiHost, Basic credential checked against
// idPassDigest (Md5Hex of the Base64 token, exact), Authorization line replaced
// by sign(...). sign is called at most once, after the line pass.
//
// Leading empty lines are skipped; a body after the blank line that does not end
// in "\r\n" (Content-Length framing) gets one, so its line is not dropped.
// The request line is the first line beginning "POST"; its form (".json"
// anywhere in it, else ".xml") sets xml and is the form signed. Every other line
// beginning "POST" is rewritten into a request line too, by its own form.
// Outcomes, in this order: each Authorization line without "Basic "/"BASIC "
// adds MissingCredential, each non-matching one WrongCredential (an empty
// idPassDigest matches nothing); no Authorization line at all adds
// MissingCredential; a request with none of these refusals but no POST line gets
// MethodNotAllowed. Only a request that is forwarded (ForwardOk) is signed:
// its first Authorization line becomes the signed line, any later Authorization
// line is removed. In a request that is not forwarded every Authorization line
// becomes empty text.
Rewrite RewriteRequest(std::string_view request, std::string_view idPassDigest,
                       std::string_view apiHost, const SignFunction& sign);

// The bytes that go upstream for an accepted request: each line through the
// blank one followed by "\r\n", then the body, "\r\n", and "\r\n" once more,
// as the list of texts in sending order.
std::vector<std::string> UpstreamTexts(const Rewrite& rewrite);

// ---- Showing what a client sent -----------------------------------------------

// Hides the token after "Basic " / "BASIC " in what a local client sent, also
// when the token or the scheme word is split across pieces. One per connection.
//
// On a line that contains "Authorization:" (any case, so Proxy-Authorization too),
// every byte after a following "Basic " (any case) up to CR or LF becomes '*';
// the piece keeps its length.
class CredentialMask {
 public:
  // The piece as it is to be shown.
  std::string Mask(std::string_view piece);

 private:
  std::string tail_;       // last bytes of the current line, lower-cased, for matching
  bool authLine_ = false;  // the current line names an Authorization header
  bool inToken_ = false;   // masking until the end of the line
};

}  // namespace pellix::proxy
