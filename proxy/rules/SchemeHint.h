#pragma once
// The API server may speak another protocol than API_URL's scheme says: what
// a failed exchange shows of that, and the words that name the fix. Plain
// functions over bytes and texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::proxy {

// The bytes begin a TLS record of type alert (21) or handshake (22) with a
// version of major number 3 (RFC 8446 section 5.1): what a TLS server sends
// back, if anything, to a request in plain HTTP.
bool IsTlsRecordStart(std::string_view bytes);

// After the words of a failed exchange over plain HTTP: "; the server may
// speak TLS: use https:// in API_URL" when the reply began with a TLS record,
// or when the server closed without a byte (closedWithoutReply) on port 443,
// where HTTPS is served; else empty.
std::string HttpsHint(std::string_view replyStart, bool closedWithoutReply, std::uint16_t port);

// After the words of a failed TLS handshake: "; the server may speak plain
// HTTP: use http:// in API_URL" when the TLS library read the server's first
// bytes as no TLS record at all ("wrong version number", as OpenSSL says of
// "HTTP/1.1 ..."); else empty.
std::string HttpHint(std::string_view handshakeError);

}  // namespace pellix::proxy
