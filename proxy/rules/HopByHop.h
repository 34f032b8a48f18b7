#pragma once
// The fields that concern one connection alone (RFC 9110 section 7.6.1), and
// whether an upstream connection may carry another exchange after a reply
// (RFC 9112 section 9.3). Used only while upstream connections are kept
// alive. Plain functions over bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/ResponseFramer.h"
#include "proxy/rules/Route.h"

namespace pellix::proxy {

// The options of a Connection field value, lower case, empty items left out.
std::vector<std::string> ConnectionOptions(std::string_view value);

// Connection, Keep-Alive, Proxy-Connection, TE and Upgrade, and any field a
// Connection field names (options, lower case). A field that frames the
// message or that the proxy sets itself (Host, Authorization, Content-Length,
// Content-Type, Transfer-Encoding) is never hop-by-hop, whatever Connection says:
// dropping it would change what the request or the reply means.
bool IsHopByHop(std::string_view name, const std::vector<std::string>& options);

// Request fields that never go upstream, on any route and whether or not
// connections are kept: Expect, which the proxy answers itself (a server that
// answers it without reading the body leaves that body to be read as the next
// request on a pooled connection), and any field whose name holds '_' (RFC
// 9110 allows it, but a CGI-style server reads "Transfer_Encoding" as
// Transfer-Encoding, which would frame the request differently from here).
bool IsDroppedRequestField(std::string_view name);
// Of those, the ones named in the log: names holding '_'.
inline bool HoldsUnderscore(std::string_view name) {
  return name.find('_') != std::string_view::npos;
}

// A request for a kept-alive upstream connection: the hop-by-hop fields of its
// header block leave what is sent (the texts of `upstream` up to the blank
// one) and what is shown (`shownLines`). A client's Connection: close is about
// its own connection, not the API's.
void DropHopByHopFields(Rewrite& request);

// The route's request as the texts that go upstream (Rewrite::upstream): each
// header line with "\r\n", the blank line, then the body's texts. With
// dropHopByHop (upstream connections kept alive), DropHopByHopFields then.
void SerializeUpstream(Rewrite& rewrite, bool dropHopByHop);

// A reply's head as the local client gets it. The proxy ends the client's
// connection after the reply, so the final header block's hop-by-hop fields
// become one "Connection: close" where the first stood; a head without any is
// unchanged. Interim 1xx blocks pass as they came.
struct ReplyHead {
  std::string forClient;
  std::size_t length = 0;  // bytes of the received text that are the head
  // HTTP/1.1, no "close" option, not a switch of protocols: the API server
  // lets the connection carry another request after this reply.
  bool persistent = false;
};

// received: the reply's text from its first byte, holding at least the whole
// head. None while the final header block has not ended.
std::optional<ReplyHead> ReadReplyHead(std::string_view received);

// How an exchange on an upstream connection ended.
struct ExchangeEnd {
  ResponseFramer::State framer = ResponseFramer::State::Head;  // after the last byte read
  bool persistent = false;                                     // ReplyHead::persistent
  bool bytesAfterReply = false;  // the server sent more than the reply
};

// The connection may go back to the pool: the framer found the reply's end
// (a reply that runs to the close never does), the server keeps the
// connection, and nothing came after the reply (it would not be ours).
bool MayReuseConnection(const ExchangeEnd& end);

}  // namespace pellix::proxy
