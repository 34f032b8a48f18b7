#pragma once
// The x-v2 route: a legacy status update (a form posted to /1/statuses/update.xml
// or .json) becomes POST /2/tweets with a JSON body, and the API's reply becomes
// the legacy reply the client always parsed. A few other legacy calls map to
// their v2 counterparts; the list reads are answered here with empty lists, and
// every other call with a local 404. Plain functions over bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/Forms.h"
#include "proxy/ResponseFramer.h"

namespace pellix::proxy {

enum class TweetProblem {
  None,
  NoStatus,  // the form has no status field
  BadUtf8,   // a value that goes into the JSON is not valid UTF-8
};

// What the API is asked for a legacy call.
enum class V2Call {
  Post,     // POST /2/tweets
  Show,     // GET /2/tweets/:id
  Destroy,  // DELETE /2/tweets/:id
  Me,       // GET /2/users/me
};

struct TweetRequest {
  std::string json;                        // the body of POST /2/tweets; empty on a problem
  std::vector<std::string> droppedFields;  // names of fields left out, for the log
  std::string inReplyToStatusId;           // as the client sent it, for the translated reply
  TweetProblem problem = TweetProblem::None;

  V2Call call = V2Call::Post;
  std::string tweetId;  // Show and Destroy: the post asked for
  // The account's id as X's access tokens carry it (the digits before '-');
  // empty when the token carries none.
  std::string userId;
  // The user-id of the client's Basic credential: the name the client logged
  // in with, by which the 1.1 API knew the account (its screen_name).
  std::string screenName;
  std::string clientPath = "/1/statuses/update.xml";  // the client's path, named in an XML error
};

// ---- The client's call ---------------------------------------------------------

enum class CallKind {
  StatusUpdate,       // statuses/update (and update_with_media): a post
  Show,               // statuses/show/ID, statuses/show?id=ID
  Destroy,            // statuses/destroy/ID
  VerifyCredentials,  // account/verify_credentials
  EmptyList,          // a list read that is not bridged: answered here, empty
  NotBridged,         // any other call: a local 404
  WrongMethod,        // statuses/update by a method other than POST: a local 405
};

// The shape of an empty list in the client's form.
enum class ListShape {
  Statuses,   // [] / <statuses type="array"/>
  Ids,        // {"ids":[],...cursors} / <ids/>
  BareIds,    // [] / <ids/>
  Users,      // {"users":[],...cursors} / <users type="array"/>
  BareUsers,  // [] / <users type="array"/>
};

struct ClientCall {
  CallKind kind = CallKind::NotBridged;
  // The call as the API's documentation names it: the path from its family
  // ("statuses", "account", ...) on, without the form's extension, e.g.
  // "statuses/home_timeline"; a path of no known family loses only leading
  // "api" and version segments.
  std::string name;
  std::string path;   // the request target's path, as sent
  std::string query;  // the request target's query, without "?"
  std::string id;     // Show and Destroy: the id in the path, else empty
  ListShape list = ListShape::Statuses;
  bool xml = true;  // the form: ".json" in the path gives false
};

// method and target are those of the request line; the target in origin or
// absolute form.
ClientCall ReadClientCall(std::string_view method, std::string_view target);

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

// The form fields as the body of POST /2/tweets, compact, keys in this order:
//   status                  -> "text"
//   in_reply_to_status_id   -> "reply": {"in_reply_to_tweet_id": "..."}
//   exclude_reply_user_ids  -> "reply": {"exclude_reply_user_ids": [...]}
//   media_ids               -> "media": {"media_ids": [...]}
//   place_id                -> "geo": {"place_id": "..."}
// Ids are JSON strings. Comma lists are trimmed and empty items dropped; a list
// left with no item is left out like an unknown field. The first of repeated
// fields wins. Unknown fields, repeats and empty lists are named once each in
// droppedFields.
TweetRequest MapStatusUpdate(const std::vector<FormField>& fields);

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
// reason and carries the API's message: "title: detail" (one of them when the
// other is empty or the same), else the first errors[] entry's, else the reason
// phrase. Headers: Content-Type, Content-Length, "Connection: close", then the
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

class Route;

// The route with the wall clock it reads for Retry-After (seconds since the
// epoch); XV2Route() is the one with the system's clock.
std::unique_ptr<Route> MakeXV2Route(std::function<std::int64_t()> epochSeconds);

}  // namespace pellix::proxy
