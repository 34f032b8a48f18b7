#include "proxy/ProxySettings.h"

namespace pellix::proxy {

namespace {

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view RouteName(Route route) {
  return kRouteNames[static_cast<std::size_t>(route)];
}

Route RouteFromName(std::string_view name) {
  for (Route route : {Route::Legacy, Route::XV2, Route::Passthrough}) {
    if (RouteName(route) == name) return route;
  }
  return Route::Legacy;
}

Status CheckOAuthValue(std::string_view key, std::string_view value) {
  if (HasControlCharacter(value)) {
    return Error{std::string(key) +
                 " holds a control character, which cannot go into a header line"};
  }
  return {};
}

}  // namespace pellix::proxy
