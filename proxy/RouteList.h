// The routes, one line each: PELLIX_ROUTE(Function), where Function, defined
// in the route's own file, returns its one instance. The first is the default.
// No include guard: read once by proxy/Routes.cpp with PELLIX_ROUTE defined.

PELLIX_ROUTE(LegacyRoute)
PELLIX_ROUTE(XV2Route)
PELLIX_ROUTE(PassthroughRoute)
