#pragma once
// The x-v2 route: a legacy status update (a form posted to /1/statuses/update.xml
// or .json) becomes POST /2/tweets with a JSON body, and the API's reply becomes
// the legacy reply the client always parsed. Plain functions over bytes.

#include <optional>
#include <string>
#include <vector>

#include "proxy/Forms.h"
#include "proxy/ResponseFramer.h"

namespace pellix::proxy {

enum class TweetProblem {
  None,
  NoStatus,  // the form has no status field
  BadUtf8,   // a value that goes into the JSON is not valid UTF-8
};

struct TweetRequest {
  std::string json;                        // the body of POST /2/tweets; empty on a problem
  std::vector<std::string> droppedFields;  // names of fields left out, for the log
  std::string inReplyToStatusId;           // as the client sent it, for the translated reply
  TweetProblem problem = TweetProblem::None;
};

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
// A 201 whose JSON body has data.id (a string of digits that fits 64 bits)
// becomes "200 OK" with the new status (id, text, and in_reply_to_status_id when
// the request had one). Any other status keeps its code and reason and carries
// the API's message: detail, else title, else the first errors[].message, else
// the reason phrase. Headers: Content-Type, Content-Length, "Connection: close",
// then the reply's x-rate-limit-limit, x-rate-limit-remaining, x-rate-limit-reset
// and retry-after fields as they came.
//
// Empty when the reply cannot be read: a 201 without a readable data.id, or a
// status that cannot carry a body to the client (outside 200..599, 204, 304).
// The engine answers a local 502 then.
std::optional<std::string> TranslateV2Reply(const ParsedReply& reply, bool xml,
                                            const TweetRequest& request);

}  // namespace pellix::proxy
