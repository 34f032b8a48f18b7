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

// A request is complete at the earliest of:
//  - a second "\r\n\r\n" within the 9999 characters that follow the first one
//    (the first may share its "\r\n" with the second);
//  - a Content-Length header (any case) whose count of bytes has arrived after
//    the blank line;
//  - the end of the header block, when the request line does not begin "POST".
// Empty lines before the request line are ignored (RFC 7230 section 3.5).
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

// The texts of one local reply, in sending order; each goes out by its own
// SendToClient call and shows as one line of the reply memo.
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
  bool xml = true;                        // endpoint form of the request line
  std::vector<LocalReply> replies;        // local replies, in sending order
};

// Rewrites one complete request (the first requestLength bytes of the buffer):
// request line and Host line for apiHost, Basic credential checked against
// idPassDigest (Md5Hex of the Base64 token, exact), Authorization line replaced
// by sign(...). sign is called at most once, after the line pass.
Rewrite RewriteRequest(std::string_view request, std::string_view idPassDigest,
                       std::string_view apiHost, const SignFunction& sign);

// The bytes that go upstream for an accepted request: each line through the
// blank one followed by "\r\n", then the body, "\r\n", and "\r\n" once more,
// as the list of texts in sending order.
std::vector<std::string> UpstreamTexts(const Rewrite& rewrite);

// ---- Showing what a client sent -----------------------------------------------

// Hides the token after "Basic " / "BASIC " in what a local client sent, also
// when the token or the scheme word is split across pieces. One per connection.
class CredentialMask {
 public:
  // The piece as it is to be shown.
  std::string Mask(std::string_view piece);

 private:
  std::string pending_;  // tail of the previous piece that may start a scheme word
  bool inToken_ = false;
};

}  // namespace pellix::proxy
