#pragma once
// The x-v2 route: a legacy status update (a form posted to /1/statuses/update.xml
// or .json) becomes POST /2/tweets with a JSON body, and the API's reply becomes
// the legacy reply the client always parsed. A few other legacy calls map to
// their v2 counterparts; the list reads are answered here with empty lists, and
// every other call with a local 404. Plain functions over bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "proxy/routes/XV2Call.h"
#include "proxy/routes/XV2Replies.h"
#include "proxy/rules/Route.h"

namespace pellix::proxy {

// What the route keeps of a forwarded request: the call, for translating the reply.
struct XV2State final : RouteState {
  explicit XV2State(TweetRequest request) : tweet(std::move(request)) {}
  TweetRequest tweet;
};

// The x-v2 call a rewrite carries; none when the rewrite is no forwarded x-v2 request.
const TweetRequest* TweetOf(const Rewrite& rewrite);

// The route with the wall clock it reads for Retry-After (seconds since the
// epoch); XV2Route() is the one with the system's clock.
std::unique_ptr<Route> MakeXV2Route(std::function<std::int64_t()> epochSeconds);

}  // namespace pellix::proxy
