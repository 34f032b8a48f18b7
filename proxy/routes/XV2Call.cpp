/*
 * Reads a legacy client's request line into a ClientCall, and turns a status update's form fields
 * into the JSON body of a v2 post. ReadClientCall drops the fragment and any authority, splits the
 * path into non-empty segments and takes the form from the last segment's extension. It starts the
 * call name at the first known family segment, or else after the leading version segments, and the
 * name and method then pick the CallKind. MapStatusUpdate collects five known fields, keeping the
 * first of each, checks status and UTF-8, and builds compact JSON with JsonString and
 * JsonStringArray.
 */
#include "proxy/routes/XV2Call.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "common/AsciiText.h"
#include "common/TextCodec.h"

namespace pellix::proxy {

namespace {

// Splits at every comma, trims ASCII whitespace from each piece and keeps only the non-empty ones;
// e.g. " 1, ,2," gives ["1","2"], and text of only commas and spaces gives nothing. The views
// point into text, so the caller's string must outlive them.
std::vector<std::string_view> CommaList(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = TrimAsciiWhitespace(text.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Writes the items as JSON strings in a bracketed, comma-separated array with no spaces; no items
// gives "[]".
std::string JsonStringArray(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(items[i]);
  }
  return out + "]";
}

}  // namespace

// A tweet id: digits only, within 64 bits unsigned. Returned without leading
// zeros, as a JSON number must be written (RFC 8259 section 6).
std::optional<std::string> TweetIdNumber(std::string_view text) {
  // Empty text or any non-digit is refused first, so text.size() - 1 below never wraps.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // One zero is kept when every digit is zero: for "000", find_first_not_of gives npos, which is
  // clamped to index 2 and leaves "0"; for "0042" it gives 2 and leaves "42".
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  const std::string_view digits = text.substr(first);
  constexpr std::string_view kMax = "18446744073709551615";
  // Once leading zeros are gone, a longer digit string is a larger number, and at equal length
  // text order is numeric order, so this compares against 2^64 - 1 without parsing.
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  return std::string(digits);
}

TweetRequest MapStatusUpdate(const std::vector<FormField>& fields) {
  TweetRequest out;
  std::optional<std::string> status, replyTo, excludeIds, mediaIds, placeId;
  // Each known name points at the optional it fills, and an optional that is already filled marks
  // its name as seen.
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 5> targets = {{
      {"status", &status},
      {"in_reply_to_status_id", &replyTo},
      {"exclude_reply_user_ids", &excludeIds},
      {"media_ids", &mediaIds},
      {"place_id", &placeId},
  }};
  // Records a name in droppedFields only once, however often it is dropped.
  auto drop = [&out](std::string_view name) {
    if (std::find(out.droppedFields.begin(), out.droppedFields.end(), name) ==
        out.droppedFields.end()) {
      out.droppedFields.emplace_back(name);
    }
  };
  for (const FormField& field : fields) {
    const auto slot = std::find_if(targets.begin(), targets.end(),
                                   [&field](const auto& s) { return s.first == field.name; });
    if (slot == targets.end() || *slot->second) {
      drop(field.name);  // unknown, or a repeat: the first one wins
    } else {
      *slot->second = field.value;
    }
  }
  // This is set before the status check, so the reply id is present even on a NoStatus result.
  if (replyTo) out.inReplyToStatusId = *replyTo;
  if (!status) {
    out.problem = TweetProblem::NoStatus;
    return out;
  }
  // Every given field is checked, not only status, since each of them goes into the JSON; the
  // first invalid one stops the mapping while json is still empty.
  for (const auto& [name, value] : targets) {
    if (*value && !IsValidUtf8(**value)) {
      out.problem = TweetProblem::BadUtf8;
      return out;
    }
  }

  // A list that was given but has no items after CommaList is dropped like an unknown field:
  // "media_ids= , " adds no media key and names media_ids in droppedFields.
  auto list = [&drop](const std::optional<std::string>& value, std::string_view name) {
    std::vector<std::string_view> items;
    if (value) items = CommaList(*value);
    if (value && items.empty()) drop(name);
    return items;
  };
  const auto exclude = list(excludeIds, "exclude_reply_user_ids");
  const auto media = list(mediaIds, "media_ids");

  std::string& json = out.json;
  json = "{\"text\":" + JsonString(*status);
  // The reply object appears only when it gets a key, with a comma only when both keys are
  // present; e.g. replyTo "5" and no exclude list gives ,"reply":{"in_reply_to_tweet_id":"5"}. The
  // reply id is written as sent, not checked with TweetIdNumber.
  if (replyTo || !exclude.empty()) {
    json += ",\"reply\":{";
    if (replyTo) json += "\"in_reply_to_tweet_id\":" + JsonString(*replyTo);
    if (replyTo && !exclude.empty()) json += ',';
    if (!exclude.empty()) json += "\"exclude_reply_user_ids\":" + JsonStringArray(exclude);
    json += '}';
  }
  if (!media.empty()) json += ",\"media\":{\"media_ids\":" + JsonStringArray(media) + "}";
  if (placeId) json += ",\"geo\":{\"place_id\":" + JsonString(*placeId) + "}";
  json += '}';
  return out;
}

// ---- The client's call -------------------------------------------------------------

namespace {

// The families of the legacy API's calls that this route names.
constexpr std::array<std::string_view, 7> kFamilies = {
    "statuses", "account", "friends", "followers", "mutes", "friendships", "blocks"};

// A list call this route answers empty, paired with the shape of its empty reply.
struct KnownList {
  std::string_view name;
  ListShape shape;
};

// Each name is compared with the whole call name, and only statuses/user_timeline also accepts one
// trailing user segment, as the search below allows.
constexpr std::array<KnownList, 17> kLists = {{
    {"statuses/home_timeline", ListShape::Statuses},
    {"statuses/friends_timeline", ListShape::Statuses},
    {"statuses/user_timeline", ListShape::Statuses},
    {"statuses/mentions", ListShape::Statuses},
    {"statuses/mentions_timeline", ListShape::Statuses},
    {"statuses/replies", ListShape::Statuses},
    {"statuses/public_timeline", ListShape::Statuses},
    {"friends/ids", ListShape::Ids},
    {"followers/ids", ListShape::Ids},
    {"mutes/users/ids", ListShape::Ids},
    {"blocks/ids", ListShape::Ids},
    {"friendships/no_retweets/ids", ListShape::BareIds},
    {"mutes/users/list", ListShape::Users},
    {"blocks/list", ListShape::Users},
    {"blocks/blocking", ListShape::BareUsers},
    // The 1.0 lists of users with their statuses, that GNU social clients
    // (Choqok) read for the names to complete.
    {"statuses/friends", ListShape::BareUsers},
    {"statuses/followers", ListShape::BareUsers},
}};

// A segment counts as a version if it is "api" or made of only digits and dots, such as "1" or
// "1.1".
bool IsVersionSegment(std::string_view segment) {
  return segment == "api" ||
         (!segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '.';
         }));
}

}  // namespace

ClientCall ReadClientCall(std::string_view method, std::string_view target) {
  ClientCall out;
  // The fragment is dropped first, so a '#' never ends up in the path or query.
  target = target.substr(0, target.find('#'));
  // An absolute target: the path starts after the authority (RFC 9112 section 3.2.2).
  if (const std::size_t scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    const std::size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
  }
  const std::size_t question = target.find('?');
  out.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));

  std::vector<std::string_view> segments;
  // Splits on '/' and skips empty segments, so "//1//statuses/" gives ["1","statuses"].
  for (std::string_view rest = out.path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    if (const std::string_view segment = rest.substr(0, slash); !segment.empty()) {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The form is the last segment's extension.
  if (!segments.empty()) {
    std::string_view& last = segments.back();
    const std::size_t dot = last.rfind('.');
    // A dot at index 0 is no extension, so a segment ".json" stays whole. Any extension but json,
    // even an unknown one, sets xml, and without an extension xml keeps its default of true.
    if (dot != std::string_view::npos && dot > 0) {
      const std::string_view extension = last.substr(dot + 1);
      out.xml = extension != "json";
      last = last.substr(0, dot);
    }
  }
  // The call starts at the first segment naming a known family, wherever it sits, so anything
  // before it is dropped. Without a family, only leading version segments are skipped:
  // "/1/foo/bar.xml" gives the name "foo/bar".
  auto from = std::find_if(segments.begin(), segments.end(), [](std::string_view segment) {
    return std::find(kFamilies.begin(), kFamilies.end(), segment) != kFamilies.end();
  });
  if (from == segments.end()) {
    from = std::find_if_not(segments.begin(), segments.end(), IsVersionSegment);
  }
  const std::vector<std::string_view> call(from, segments.end());
  for (std::string_view segment : call) {
    if (!out.name.empty()) out.name += '/';
    out.name += segment;
  }

  // True only when the call's segments equal the given names in count and order.
  const auto is = [&call](std::initializer_list<std::string_view> names) {
    return std::equal(call.begin(), call.end(), names.begin(), names.end());
  };
  // Matches family/verb/ID, storing the third segment unchecked as the id, or family/verb alone
  // with the id left empty; four or more segments match neither.
  const auto withId = [&](std::string_view family, std::string_view verb) {
    if (call.size() == 3 && call[0] == family && call[1] == verb) {
      out.id = std::string(call[2]);
      return true;
    }
    return is({family, verb});
  };
  // statuses/update by any method but POST is WrongMethod; show and destroy by another method, and
  // every unmatched call, are NotBridged, the default kind.
  if (is({"statuses", "update"}) || is({"statuses", "update_with_media"})) {
    out.kind = method == "POST" ? CallKind::StatusUpdate : CallKind::WrongMethod;
  } else if (withId("statuses", "show")) {
    out.kind = method == "GET" ? CallKind::Show : CallKind::NotBridged;
  } else if (withId("statuses", "destroy")) {
    out.kind = method == "POST" || method == "DELETE" ? CallKind::Destroy : CallKind::NotBridged;
  } else if (is({"account", "verify_credentials"})) {
    out.kind = method == "GET" ? CallKind::VerifyCredentials : CallKind::NotBridged;
  } else {
    // The user_timeline clause accepts exactly one more segment: "statuses/user_timeline/alice"
    // matches, but "statuses/user_timeline/alice/x" does not.
    const auto list = std::find_if(kLists.begin(), kLists.end(), [&out](const KnownList& known) {
      return out.name == known.name ||
             // The timelines of 1.0 took the user in the path, too.
             (known.name == "statuses/user_timeline" && out.name.starts_with(known.name) &&
              out.name.size() > known.name.size() && out.name[known.name.size()] == '/' &&
              out.name.find('/', known.name.size() + 1) == std::string::npos);
    });
    // A known list read by any method but GET or HEAD stays NotBridged.
    if (list != kLists.end() && (method == "GET" || method == "HEAD")) {
      out.kind = CallKind::EmptyList;
      out.list = list->shape;
    }
  }
  return out;
}

}  // namespace pellix::proxy
