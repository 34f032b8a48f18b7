// The routes, one line each: PELLIX_ROUTE(Function, "name"). Function, defined
// in proxy/<Name>Route.cpp, returns the route's one instance; "name" is
// ROUTE's value for it, lower case. The first is the default.
// No include guard, and no include: read once by common/SystemSettings.h for
// the names (which pellixsetting offers too) and once by proxy/routes/Routes.cpp for
// the routes, each with PELLIX_ROUTE defined to take what it needs.

PELLIX_ROUTE(LegacyRoute, "legacy")
PELLIX_ROUTE(XV2Route, "x-v2")
PELLIX_ROUTE(PassthroughRoute, "passthrough")
