#pragma once
// The x-v2 route's reading of a legacy client's call: which call a request
// line names (ReadClientCall), and a status update's form as the body of
// POST /2/tweets (MapStatusUpdate). Plain functions over bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/Forms.h"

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
  // The account's id: as GET /2/users/me names it, else as X's access
  // tokens carry it (the digits before '-'); empty when neither tells.
  std::string userId;
  // The account's handle (screen_name): as GET /2/users/me names it, else
  // the user-id of the client's Basic credential, the name the client logged
  // in with, by which the 1.1 API knew the account.
  std::string screenName;
  // The account's name as GET /2/users/me names it; empty when not known.
  std::string userName;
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

// A tweet id: digits only, within 64 bits unsigned. Returned without leading
// zeros, as a JSON number must be written (RFC 8259 section 6); none for any
// other text.
std::optional<std::string> TweetIdNumber(std::string_view text);

}  // namespace pellix::proxy
