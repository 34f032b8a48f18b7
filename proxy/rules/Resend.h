#pragma once
// Whether a request whose kept-alive upstream connection ended before its reply
// may go once more on a fresh connection. A proxy must not retry a request the
// server may have acted on unless repeating it changes nothing (RFC 9110
// section 9.2.2, RFC 9112 section 9.3.1). Plain functions over bytes.

#include <string_view>

namespace pellix::proxy {

// The method of a request line ("POST /x HTTP/1.1" gives "POST"); empty when
// the line holds no space.
std::string_view RequestMethod(std::string_view requestLine);

// GET, HEAD, OPTIONS, PUT and DELETE, idempotent by RFC 9110 section 9.2.2 (TRACE
// is too, but no request the proxy forwards uses it), by exact name: methods are
// case-sensitive.
bool IsIdempotentMethod(std::string_view method);

// How far a request got on a reused connection that then ended, with nothing of
// the reply yet passed to the client.
struct EndedExchange {
  std::string_view requestLine;  // as sent upstream
  // Every byte of the request left the proxy's buffers for the kernel: from
  // then on the server may have read it whole and acted on it.
  bool wholeRequestOut = false;
};

// A request not wholly out cannot have been applied; one that was may go again
// only when its method is idempotent.
bool MayResend(const EndedExchange& ended);

}  // namespace pellix::proxy
