#pragma once
// The routes a request may take, as common/RouteList.h registers them, looked
// up by ROUTE's value.

#include <span>
#include <string_view>

#include "proxy/rules/Route.h"

namespace pellix::proxy {

// The values ROUTE may take, as ReadSystemSettings checks them.
std::span<const std::string_view> RouteNames();

// Every registered route, in the list's order, the default first.
std::span<const Route* const> RegisteredRoutes();

// The route of that name (lower case), or none.
const Route* FindRoute(std::string_view name);

// The route taken when ROUTE is absent.
const Route& DefaultRoute();

}  // namespace pellix::proxy
