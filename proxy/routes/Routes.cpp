/*
 * Builds the route registry from the list in common/RouteList.h, which is expanded twice through
 * PELLIX_ROUTE: once to declare each route's accessor, and once to fill a static array with their
 * addresses. Lookups pair kRouteNames with that array by index, and a route's name is found from
 * its dynamic type.
 */
#include "proxy/routes/Routes.h"

#include <array>
#include <span>
#include <type_traits>
#include <typeinfo>


namespace pellix::proxy {

#define PELLIX_ROUTE(Function, name) const Route& Function();
#include "common/RouteList.h"
#undef PELLIX_ROUTE

namespace {

const auto& AllRoutes() {
  static const auto routes = std::to_array<const Route*>({
#define PELLIX_ROUTE(Function, name) &Function(),
#include "common/RouteList.h"
#undef PELLIX_ROUTE
  });
  return routes;
}
// The build fails if the list and kRouteNames differ in count, which keeps the index pairing in
// FindRoute and Name in bounds.
static_assert(std::tuple_size_v<std::decay_t<decltype(AllRoutes())>> == kRouteNames.size());

}  // namespace

std::span<const std::string_view> RouteNames() {
  return kRouteNames;
}

std::span<const Route* const> RegisteredRoutes() {
  return AllRoutes();
}

const Route* FindRoute(std::string_view name) {
  for (std::size_t i = 0; i < kRouteNames.size(); ++i) {
    if (kRouteNames[i] == name) return AllRoutes()[i];
  }
  return nullptr;
}

std::string_view Route::Name() const {
  // By type, so a second instance of a registered route (one made with
  // another clock, say) has its name too.
  const auto& routes = AllRoutes();
  for (std::size_t i = 0; i < kRouteNames.size(); ++i) {
    const Route& registered = *routes[i];
    if (typeid(registered) == typeid(*this)) return kRouteNames[i];
  }
  return {};
}

const Route& DefaultRoute() {
  return *AllRoutes().front();
}

}  // namespace pellix::proxy
