#pragma once
// The header block a route sends upstream, built from the client's lines: the
// route's request line first, the API's Host line, one Authorization line for
// the signature where the client's first stood, the fields the route sets
// itself, and the client's other lines as they came.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/SystemSettings.h"

namespace pellix::proxy {

class Route;

struct HeaderPlan {
  std::size_t requestLine = 0;  // the client's request line, among its lines
  std::string newRequestLine;   // what stands in its place, at the front
  // Fields the route sets itself, by name (any case): the client's first field
  // of the name becomes the line, later ones are dropped; when the client sent
  // none, the line is added at the end, in this order.
  std::vector<std::pair<std::string_view, std::string>> ownFields;
};

struct UpstreamHeader {
  std::vector<std::string> lines;  // without the blank line
  // Where the signed Authorization line goes: empty text until then.
  std::optional<std::size_t> authorizationAt;
  // The client's fields left out for a name holding '_' (see IsDroppedRequestField).
  std::vector<std::string> droppedFieldNames;
};

// lines: the client's header block, trimmed, read by the route's line roles.
// The Host line is the API's, where the client's first stood, else second.
// Expect and fields whose names hold '_' are left out (IsDroppedRequestField).
UpstreamHeader BuildUpstreamHeader(const std::vector<std::string>& lines, const Route& route,
                                   const ApiOrigin& api, const HeaderPlan& plan);

std::string HostLine(const ApiOrigin& api);

}  // namespace pellix::proxy
