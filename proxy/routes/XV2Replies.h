#pragma once
// The x-v2 route's replies in the legacy API's shape: the API's v2 reply
// translated for the old client, and the answers the route gives itself.
// Plain functions over bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/routes/XV2Call.h"
#include "proxy/rules/ResponseFramer.h"

namespace pellix::proxy {

// The whole reply (status line to body) for an EmptyList call: 200 with the
// empty list in the client's form, "Connection: close".
std::string EmptyListReply(const ClientCall& call);

// The whole reply for a NotBridged call: 404 with the old error body naming the
// call, "Connection: close".
std::string NotBridgedReply(const ClientCall& call);

// ---- Dates -----------------------------------------------------------------------

// The legacy API's created_at: "Wed Dec 16 21:22:09 +0000 2026".
std::string LegacyDate(std::int64_t epochSeconds);

// The second a post id was made, from its Snowflake timestamp (milliseconds
// since 2010-11-04T01:42:54.657Z in the bits above the lowest 22); none for
// an id that is no number.
std::optional<std::int64_t> SnowflakeSeconds(std::string_view id);

// An RFC 3339 UTC time as v2 writes it ("2026-12-16T21:22:09.000Z"), in
// seconds since the epoch.
std::optional<std::int64_t> IsoSeconds(std::string_view text);

// The whole reply for the client (status line, header lines, blank line, body),
// translated to the client's form (xml: "/1/statuses/update.xml", else ".json").
//
// Success, by the call: a Post's 201 whose JSON body has data.id (a string of
// digits that fits 64 bits), a Show's 200 with data.id, a Destroy's 200 with
// data.deleted true, and a Me's 200 with data.id become "200 OK" with the
// legacy status (created_at, id, id_str, text, source, truncated,
// in_reply_to_status_id and a user with id, id_str, name and screen_name), or
// for Me the legacy user. A Show's 200 without data but with errors (a post
// that is gone) becomes "404 Not Found". Any other status keeps its code and
// reason and carries the API's words (ApiRefusalWords, proxy/rules/ApiReplies.h),
// else the reason phrase. Headers: Content-Type, Content-Length, "Connection: close", then the
// reply's x-rate-limit-*, x-user-limit-24hour-*, x-app-limit-24hour-* and
// retry-after fields as they came; a 429 or 503 without retry-after gets one
// of x-rate-limit-reset less now (epoch seconds), never below 0.
//
// Empty when the reply cannot be read: a success without what it must hold,
// or a status that cannot carry a body to the client (outside 200..599, 204,
// 304). The engine answers a local 502 then.
std::optional<std::string> TranslateV2Reply(const ParsedReply& reply, bool xml,
                                            const TweetRequest& request, std::int64_t now);

// The problem type of a refusal for the log: the last segment of its type URI
// (with its reason when given, "client-forbidden/client-not-enrolled"), else
// its title; empty when the body names none.
std::string ProblemTypeOf(const ParsedReply& reply);

}  // namespace pellix::proxy
