#pragma once
// The proxy's own replies to a request it does not forward, and their words:
// the status, the <error> text of the small XML body, and what the log says of
// each. Every wording lives in the one table of LocalReply.cpp. Plain
// functions over bytes.

#include <string>
#include <string_view>
#include <vector>

namespace pellix::proxy {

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
  // 502: the API server ended a kept-alive connection after taking the request,
  // which is not sent again, as the server may have acted on it.
  MaybeApplied,
};

// The realm of the Basic challenge on every 401 (RFC 9110 section 11.6.1).
inline constexpr std::string_view kBasicRealm = "OAuth Pellix";

// The texts of one local reply, in sending order; each goes out by its own
// SendToClient call and shows as one line of the reply memo. Status line, Status
// line, "Connection: close", "Content-Length: N" (N = bytes after the blank line),
// then "WWW-Authenticate" on a 401 or "Allow" on a 405, the blank line, and the
// six texts of the small XML body.
std::vector<std::string> LocalReplyTexts(LocalReply reply);
// The same shape for another status: status as "403 Forbidden", the text of
// <error>, and extra header lines, each ending in "\r\n".
std::vector<std::string> LocalErrorTexts(std::string_view status, std::string_view error,
                                         std::string extra = {});

// Why the request was refused, for the log line: "wrong credential (401)".
std::string_view RefusalReason(LocalReply reply);

}  // namespace pellix::proxy
