#pragma once
// The request rules of the proxy as plain functions over bytes: when a gathered
// request is complete, how it is rewritten for the API server, the credential
// check, and the texts of the local replies. No sockets, no widgets.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/Signing.h"
#include "proxy/ProxySettings.h"
#include "proxy/ResponseFramer.h"
#include "proxy/XV2Route.h"

namespace pellix::proxy {

// ---- Completion of the text gathered from one local connection -------------

enum class Completion {
  Incomplete,      // wait for more text
  Complete,        // requestLength bytes form one request
  LengthRequired,  // chunked request: answer 411, drop requestLength bytes
  TooLarge,        // can never complete: answer 413, drop the whole buffer
  BadRequest,      // a bare CR, bare LF, NUL or blanks-only line in the header block: 400
};

struct CompletionResult {
  Completion state = Completion::Incomplete;
  // Bytes at the start of the buffer that belong to this request (leading empty
  // lines included); the rest of the buffer starts the next request.
  std::size_t requestLength = 0;
  // Incomplete, the header block has arrived with "Expect: 100-continue" and
  // nothing of the body yet (RFC 9110 section 10.1.1).
  bool expectsContinue = false;
};

// How far a request's header block (leading empty lines included) may reach
// before the request is refused as too large.
inline constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

// How many bytes after the first "\r\n" of the blank-line mark a status update
// may reach: the second mark must end within them, and so must a Content-Length body.
inline constexpr std::size_t kBodyWindow = 9999;

// The largest Content-Length body of a request that is passed through.
inline constexpr std::size_t kMaxPassthroughBody = 1024 * 1024;

// Which requests a connection expects.
enum class RequestShape {
  StatusUpdate,  // a POST whose body ends at its Content-Length or at a second "\r\n\r\n"
  AnyRequest,    // any method; the body is framed by Content-Length alone
};

// Decides what the buffer (everything gathered since the last request on this
// connection) holds. Fed the buffer as it grows, it resumes where it stopped,
// so each byte is looked at about once; the answer at every length is that for
// the prefix.
//
// Leading "\r\n" pairs are skipped (RFC 9112 section 2.2); they count in
// requestLength. From the request line on, with a the offset of the first
// "\r\n\r\n" (the header block ends at a + 4):
//  - no such mark: Incomplete, or TooLarge once the buffer holds kMaxHeaderBlock
//    bytes (no mark can end within the bound any more);
//  - the header block ends beyond kMaxHeaderBlock: TooLarge;
//  - a bare CR, a bare LF or a NUL in the header block, or a line of blanks
//    alone: BadRequest, requestLength = end of the header block (RFC 9112
//    sections 2.2 and 5.2);
//  - a Transfer-Encoding header (any case): LengthRequired, requestLength = end of
//    the header block (the coded body that follows cannot be framed);
//  - the first Content-Length header (name in any case, value all digits after
//    trimming): Complete at the end of its body, and at no earlier blank line;
//    TooLarge at once when that end lies beyond the bound (a + kBodyWindow for a
//    status update, kMaxPassthroughBody bytes of body for any request);
//  - no Content-Length, and either any request or no line of the header block
//    beginning "POST" (after trimming; such a line becomes the request line when
//    rewritten): Complete at the end of the header block (a GET has no body);
//  - otherwise Complete at the end of a second "\r\n\r\n" lying wholly within
//    a + 1 .. a + kBodyWindow (it may share the first mark's last "\r\n"), and
//    TooLarge once those bytes have all arrived without one.
// TooLarge reports requestLength = the whole buffer.
class RequestCompletion {
 public:
  explicit RequestCompletion(RequestShape shape = RequestShape::StatusUpdate) : shape_(shape) {}

  CompletionResult Test(std::string_view buffer);
  // The decided request has been taken off the buffer (or the buffer emptied).
  void Reset();

 private:
  RequestShape shape_;
  std::size_t start_ = 0;  // first byte after the leading empty lines
  bool startKnown_ = false;
  std::size_t markScan_ = 0;                           // no "\r\n\r\n" starts before this offset
  std::size_t headerEnd_ = 0;                          // 0 until the header block has arrived
  Completion headerVerdict_ = Completion::Incomplete;  // decided by the header block alone
  std::optional<std::size_t> contentLength_;
  bool post_ = false;
  bool expectsContinue_ = false;
  std::size_t secondScan_ = 0;  // no second mark starts before this offset
};

// The whole test at once, for a buffer seen for the first time.
CompletionResult TestCompletion(std::string_view buffer,
                                RequestShape shape = RequestShape::StatusUpdate);

// ---- Local replies ----------------------------------------------------------

enum class LocalReply {
  MissingCredential,  // 401, "No Basic Auth infomation Local"
  WrongCredential,    // 401, "Password Error Local"
  ConnectionError,    // 501, "Connection Error Local"
  MethodNotAllowed,   // 405, "Method Not Allowed Local", Allow: POST
  UnknownMethod,   // 405, "Method Not Allowed Local", the methods a passed-through request may use
  LengthRequired,  // 411, "Length Required Local"
  TooLarge,        // 413, "Request Too Large Local"
  BadRequest,      // 400, "Bad Request Local"
  MediaUnsupported,  // 400, "Bad Request Local: media upload is not supported"
  RequestTimeout,    // 408, "Request Timeout Local"
  BadGateway,        // 502, "Bad Gateway Local"
  GatewayTimeout,    // 504, "Gateway Timeout Local"
};

// The realm of the Basic challenge on every 401 (RFC 9110 section 11.6.1).
inline constexpr std::string_view kBasicRealm = "OAuth Pellix";

// The texts of one local reply, in sending order; each goes out by its own
// SendToClient call and shows as one line of the reply memo. Status line, Status
// line, "Connection: close", "Content-Length: N" (N = bytes after the blank line),
// then "WWW-Authenticate" on a 401 or "Allow" on a 405, the blank line, and the
// six texts of the small XML body.
std::vector<std::string> LocalReplyTexts(LocalReply reply);

// The interim reply that lets a client waiting on "Expect: 100-continue" send its body.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// ---- The credential ----------------------------------------------------------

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
std::vector<TokenSpan> CheckedTokens(std::string_view request, Route route);

// ---- Rewriting ----------------------------------------------------------------

// Signs the request once its form is known; returns the OAuth Authorization line.
using SignFunction = std::function<std::string(const RequestToSign& request)>;

struct RewriteContext {
  std::string_view idPassDigest;
  const ApiOrigin* api = nullptr;
  Route route = Route::Legacy;
  SignFunction sign;
};

struct Rewrite {
  std::vector<std::string> RequestLines;  // rewritten in place, body lines after the blank one
  std::string RequestBody;  // the body line of a form, else the body bytes as sent upstream
  std::vector<std::string> shownLines;  // the header lines as sent, for the "sent to Twitter" memo
  bool SawPostLine = false;
  bool SawAuthorizationLine = false;
  bool ForwardOk = false;
  bool xml = true;                           // endpoint form of the request line
  std::vector<LocalReply> replies;           // local replies, in sending order
  bool closeAfterReplies = false;            // the connection ends once the replies are out
  std::vector<std::string> upstream;         // what goes to the API server, in sending order
  RequestKind kind = RequestKind::Ordinary;  // a HEAD's reply has no body
  std::string method;                        // of the request sent upstream
  std::optional<TweetRequest> tweet;         // x-v2: the post, for translating the reply
};

// Rewrites one complete request (the first requestLength bytes of the buffer)
// by the context's route, after one credential check for all routes: each line
// of the header block holding a Basic token (see BasicTokenOffset) is an
// Authorization line; its token, trimmed, must have the Md5Hex idPassDigest
// (an empty digest matches nothing). context.sign is called at most once, after
// the line pass, and only for a request that is forwarded.
//
// Legacy: the request line is the first line beginning "POST"; its form
// (".json" anywhere in it, else ".xml") sets xml and is the form signed, and it
// becomes "POST <api>/1/statuses/update.<form> HTTP/1.1". Every other line
// beginning "POST" is rewritten into a request line too, by its own form. A
// line containing "Host:" (any case) becomes "Host: <api authority>". The body
// is the first non-empty line after exactly one empty line, sent with "\r\n" and
// one more "\r\n" after it; but a body whose Content-Type is not
// application/x-www-form-urlencoded and that a Content-Length frames is sent as
// its exact bytes, unsigned.
//
// XV2: the same line rules pick the request line, the credential and the form;
// the form (the body line of application/x-www-form-urlencoded, or the whole
// multipart/form-data body) becomes the JSON of "POST /2/tweets HTTP/1.1", with
// the API's Host line, Content-Type and Content-Length lines for the JSON in
// place of the client's, the client's other lines as they came, and a signature
// over the protocol parameters alone. A form the post cannot be made of (no
// status, bad UTF-8, a file, a malformed or other body) gets BadRequest or
// MediaUnsupported, and closeAfterReplies: this route closes after every reply.
//
// Passthrough: the method, path and query are kept (origin form), the Host
// line is the API's, the body goes on as its bytes; the signature covers the
// query and a form body. An absolute target naming another host, or a
// malformed request line, gets BadRequest; a method other than GET, HEAD,
// POST, PUT, PATCH and DELETE gets UnknownMethod.
//
// Outcomes, in this order: each Authorization line without a Basic token adds
// MissingCredential, each non-matching one WrongCredential; no Authorization
// line at all adds MissingCredential; a request with none of these refusals but
// no POST line gets MethodNotAllowed. Only a request that is forwarded
// (ForwardOk) is signed: its first Authorization line becomes the signed line,
// any later Authorization line is removed. In a request that is not forwarded
// every Authorization line becomes empty text. No Basic token ever reaches
// upstream.
Rewrite RewriteRequest(std::string_view request, const RewriteContext& context);

// ---- Showing what a client sent -----------------------------------------------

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
