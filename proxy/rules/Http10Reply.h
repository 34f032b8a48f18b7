#pragma once
// Replies to HTTP/1.0 clients, which know no chunked coding: a chunked reply
// is passed on with its chunks decoded and its end marked by the connection's
// close (RFC 9112 sections 6.1 and 7.1). Plain functions over bytes; the reply
// framer decodes the chunks (ResponseFramer::SetBodySink).

#include <string>
#include <string_view>

namespace pellix::proxy {

// The request line, the first line that is not empty (RFC 9112 section 2.2),
// ends in the version HTTP/1.0 (section 2.3: case-sensitive).
bool IsHttp10Request(std::string_view request);

// A chunked reply's head (its header blocks as received, through the final
// blank line) as an HTTP/1.0 client gets it: without Transfer-Encoding and
// Content-Length, which no longer frame it, and without the hop-by-hop fields
// (Connection, the fields it names, Keep-Alive and the others of RFC 9110
// section 7.6.1), with "Connection: close" before the final blank line, as the
// body now runs to the close. Obs-fold lines go with their field.
std::string UnchunkedHead(std::string_view head);

// A reply's head (its header blocks as received, through the final blank
// line) without the interim 1xx replies before the final one: a server must
// not send a 1xx reply to an HTTP/1.0 client (RFC 9110 section 15.2), so the
// proxy relays none to it. The final block, 101 included, stays as it came.
std::string WithoutInterimReplies(std::string_view head);

}  // namespace pellix::proxy
