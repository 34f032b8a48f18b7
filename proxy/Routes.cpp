/*
 * Keeps the proxy's routes in one registry built from the list in proxy/RouteList.h. The list is
 * expanded twice: once to declare each route's accessor, once to fill a pointer array in list
 * order. AllRoutes and AllNames build their arrays on first use and keep them, and both have one
 * entry per listed route in the same order. FindRoute and RouteNames read those arrays, and
 * DefaultRoute takes the first entry. StatusUpdateLineRole and Route::ShowRefusal are shared
 * helpers that a route can call for its own line roles and refusals.
 */
#include "proxy/Routes.h"

#include <array>

#include "proxy/Credential.h"
#include "proxy/HeaderLines.h"

namespace pellix::proxy {

// Declares each listed route's accessor so that the array below can take the addresses of the
// instances they return.
#define PELLIX_ROUTE(Function) const Route& Function();
#include "proxy/RouteList.h"
#undef PELLIX_ROUTE

namespace {

// The array is sized by the number of PELLIX_ROUTE lines and keeps their order, so index 0 is the
// first listed route.
const auto& AllRoutes() {
  static const auto routes = std::to_array<const Route*>({
#define PELLIX_ROUTE(Function) &Function(),
#include "proxy/RouteList.h"
#undef PELLIX_ROUTE
  });
  return routes;
}

const auto& AllNames() {
  static const auto names = [] {
    // The names array takes its size from the routes array's type, so the two always have the same
    // count and index i of one matches index i of the other.
    std::array<std::string_view, std::tuple_size_v<std::decay_t<decltype(AllRoutes())>>> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = AllRoutes()[i]->Name();
    return out;
  }();
  return names;
}

}  // namespace

std::span<const std::string_view> RouteNames() {
  return AllNames();
}

// Linear, case-sensitive search; if two routes share a name the earlier one wins, and an unknown
// name gives nullptr.
const Route* FindRoute(std::string_view name) {
  for (const Route* route : AllRoutes()) {
    if (route->Name() == name) return route;
  }
  return nullptr;
}

// The checks run in this order and the first match decides, so a line starting with POST is the
// request line even if it also holds "host:".
LineRole StatusUpdateLineRole(std::string_view line) {
  if (line.starts_with("POST")) return LineRole::RequestLine;
  if (ContainsIgnoringCase(line, "host:")) return LineRole::Host;
  if (IsAuthorizationLine(line)) return LineRole::Authorization;
  return LineRole::Other;
}

// Answers the client locally with the verdict's replies, shows the client's lines with the
// credential lines' tokens removed, and keeps the body for display.
Rewrite Route::ShowRefusal(std::string_view request, const CredentialVerdict& verdict,
                           const RewriteContext& /*context*/) const {
  Rewrite out;
  const RequestParts parts = SplitRequest(request);
  out.replies = verdict.replies;
  out.outcome = RewriteOutcome::Answer;
  out.shownLines = ShownWithoutTokens(SplitRequestLines(parts.head), verdict.credentialLines);
  out.RequestBody = std::string(parts.body);
  return out;
}

// Relies on the list holding at least one route.
const Route& DefaultRoute() {
  return *AllRoutes().front();
}

}  // namespace pellix::proxy
