/*
 * Turns the API's v2 replies into whole HTTP replies in the legacy API's JSON or XML shape, and
 * builds the replies the route gives on its own. TranslateV2Reply parses the v2 JSON with Qt and
 * maps its data and includes into a LegacyStatus or LegacyUser through StatusOf. StatusJson or
 * StatusXml renders the result, and WholeReply wraps it with the framing headers and any
 * rate-limit fields passed on. Refusals use the proxy's error layouts, ErrorJson and ErrorXml. The
 * date helpers turn ISO times and post ids into epoch seconds, and those into the legacy
 * created_at text.
 */
#include "proxy/routes/XV2Replies.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <array>
#include <chrono>

#include "common/AsciiText.h"
#include "common/TextCodec.h"
#include "proxy/rules/ApiReplies.h"
#include "proxy/rules/HeaderLines.h"
#include "proxy/rules/JsonText.h"
#include "proxy/rules/Outcome.h"

namespace pellix::proxy {

namespace {

// The reason phrase as a status line may hold it (RFC 9112 section 4): no
// control characters but the tab.
std::string CleanReason(std::string_view reason) {
  // Characters failing IsQuotedTextChar are dropped, not replaced, so a phrase of nothing but
  // control characters comes back empty and ErrorMessage then falls back to "HTTP <code>".
  std::string out;
  for (char c : reason) {
    if (IsQuotedTextChar(c)) out += c;
  }
  return out;
}

// A prefix alone is not enough: the name must be longer than it, so a header named just
// "x-rate-limit-" is not passed on. Case is ignored, so "X-Rate-Limit-Reset" counts.
bool PassedOn(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kPrefixes = {
      "x-rate-limit-", "x-user-limit-24hour-", "x-app-limit-24hour-"};
  const bool limit = std::any_of(kPrefixes.begin(), kPrefixes.end(), [name](std::string_view p) {
    return name.size() > p.size() && EqualsIgnoringAsciiCase(name.substr(0, p.size()), p);
  });
  return limit || EqualsIgnoringAsciiCase(name, "retry-after");
}

// Case is ignored in the comparison, and only the first header of that name is seen; later
// duplicates are skipped.
std::optional<std::string_view> ReplyHeader(const ParsedReply& reply, std::string_view name) {
  for (const auto& [field, value] : reply.headers) {
    if (EqualsIgnoringAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

// ---- The legacy status and user ---------------------------------------------------

constexpr std::string_view kSource = "oauth_pellix";

struct LegacyUser {
  std::string id;  // digits, or empty when unknown
  std::string name;
  std::string screenName;
};

// StatusJson writes id as a bare number by dereferencing TweetIdNumber, so the Post and Show cases
// check it first, and a Destroy's id was checked when its request was built.
struct LegacyStatus {
  std::string id;
  std::string text;
  std::string createdAt;
  std::string inReplyTo;  // empty: none
  LegacyUser user;
};

// An id as a JSON number; 0 when it is unknown or no number.
std::string JsonNumber(std::string_view id) {
  // An empty or non-numeric id such as "abc" gives "0", so UserJson writes id 0 and id_str "0" for
  // an unknown account.
  const auto number = TweetIdNumber(id);
  return number ? *number : "0";
}

std::string UserJson(const LegacyUser& user) {
  // id and id_str carry the same digits, taken from TweetIdNumber's text, so no 64-bit id passes
  // through a double.
  const std::string id = JsonNumber(user.id);
  return "{\"id\":" + id + ",\"id_str\":" + JsonString(id) + ",\"name\":" + JsonString(user.name) +
         ",\"screen_name\":" + JsonString(user.screenName) + "}";
}

std::string StatusJson(const LegacyStatus& status) {
  std::string out =
      "{\"created_at\":" + JsonString(status.createdAt) + ",\"id\":" + *TweetIdNumber(status.id) +
      ",\"id_str\":" + JsonString(status.id) + ",\"text\":" + JsonString(status.text) +
      ",\"source\":" + JsonString(kSource) + ",\"truncated\":false";
  // With no reply target both in_reply_to fields are written as null instead of being left out.
  if (status.inReplyTo.empty()) {
    out += ",\"in_reply_to_status_id\":null,\"in_reply_to_status_id_str\":null";
  } else {
    // A reply id that is no number can only be given as text.
    if (const auto number = TweetIdNumber(status.inReplyTo)) {
      out += ",\"in_reply_to_status_id\":" + *number;
    }
    out += ",\"in_reply_to_status_id_str\":" + JsonString(status.inReplyTo);
  }
  return out + ",\"user\":" + UserJson(status.user) + "}";
}

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// The text goes through XmlText while the name is written as given, so callers pass only plain
// element names; each element takes one CRLF-ended line.
std::string Element(std::string_view indent, std::string_view name, std::string_view text) {
  return std::string(indent) + "<" + std::string(name) + ">" + XmlText(text) + "</" +
         std::string(name) + ">\r\n";
}

std::string UserXmlElements(std::string_view indent, const LegacyUser& user) {
  // The same id rule as UserJson: an unknown id shows as 0 in both elements.
  const std::string id = JsonNumber(user.id);
  return Element(indent, "id", id) + Element(indent, "id_str", id) +
         Element(indent, "name", user.name) + Element(indent, "screen_name", user.screenName);
}

// Unlike the JSON form, in_reply_to_status_id is always present here, as an empty element when
// there is no reply target, and the document ends with a blank line.
std::string StatusXml(const LegacyStatus& status) {
  std::string out = std::string(kXmlDeclaration) + "<status>\r\n";
  out += Element("  ", "created_at", status.createdAt);
  out += Element("  ", "id", status.id);
  out += Element("  ", "id_str", status.id);
  out += Element("  ", "text", status.text);
  out += Element("  ", "source", kSource);
  out += Element("  ", "truncated", "false");
  out += Element("  ", "in_reply_to_status_id", status.inReplyTo);
  out += "  <user>\r\n" + UserXmlElements("    ", status.user) + "  </user>\r\n";
  return out + "</status>\r\n\r\n";
}

std::string UserXml(const LegacyUser& user) {
  return std::string(kXmlDeclaration) + "<user>\r\n" + UserXmlElements("  ", user) +
         "</user>\r\n\r\n";
}

// The HTTP status doubles as the error code: a 403 becomes {"errors":[{"code":403,...}]}.
std::string ErrorJson(int status, std::string_view message) {
  return "{\"errors\":[{\"code\":" + std::to_string(status) +
         ",\"message\":" + JsonString(message) + "}]}";
}

// The layout of the proxy's own error replies.
std::string ErrorXml(std::string_view path, std::string_view message) {
  return std::string(kXmlDeclaration) +
         "<hash>\r\n"
         "  <request>" +
         XmlText(path) + "</request>\r\n  <error>" + XmlText(message) +
         "</error>\r\n</hash>\r\n\r\n";
}

// A whole reply of this route: it closes after each one (RFC 9112 section 9.6).
std::string WholeReply(std::string_view statusLine, bool xml, std::string_view body,
                       std::string_view moreFields = {}) {
  // moreFields must already be whole CRLF-ended header lines; they land after Connection and
  // before the blank line. Content-Length is the body's byte count, so the header block alone
  // still describes the full reply.
  std::string out = "HTTP/1.1 " + std::string(statusLine) + "\r\n";
  out += xml ? "Content-Type: application/xml; charset=utf-8\r\n"
             : "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += moreFields;
  out += "\r\n";
  return out + std::string(body);
}

// ---- Dates --------------------------------------------------------------------------

std::string TwoDigits(std::int64_t value) {
  // Callers pass only values from 0 to 99: hours, minutes, seconds and days of the month; 7 gives
  // "07".
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// The legacy reply's created_at for a post: the reply's own time when it has
// one, else its id's.
std::string CreatedAt(std::string_view iso, std::string_view id) {
  // The ISO text wins; an empty or unreadable one falls back to the id's Snowflake time, and when
  // neither reads the date is that of epoch second 0.
  std::optional<std::int64_t> seconds = IsoSeconds(iso);
  if (!seconds) seconds = SnowflakeSeconds(id);
  return LegacyDate(seconds.value_or(0));
}

// ---- Reading the API's JSON -------------------------------------------------------------

std::string StringOf(const QJsonObject& object, const char* key) {
  // A missing key and a non-string value both read as empty, so callers test for emptiness rather
  // than presence.
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? Utf8Of(value.toString()) : std::string();
}

// The legacy status of a v2 post object; the user the author from includes
// when it is there, else fallback.
LegacyStatus StatusOf(const QJsonObject& data, const QJsonObject& includes,
                      const LegacyUser& fallback) {
  LegacyStatus status;
  status.id = StringOf(data, "id");
  status.text = StringOf(data, "text");
  status.createdAt = CreatedAt(StringOf(data, "created_at"), status.id);
  // When several references are replied_to, the last one wins.
  for (const QJsonValue reference : data.value(QLatin1String("referenced_tweets")).toArray()) {
    if (StringOf(reference.toObject(), "type") == "replied_to") {
      status.inReplyTo = StringOf(reference.toObject(), "id");
    }
  }
  // The user is settled in three steps: the fallback account, then the bare author id with empty
  // names once the API names an author, then the matching entry of includes.users with name and
  // username.
  status.user = fallback;
  const std::string authorId = StringOf(data, "author_id");
  if (!authorId.empty()) status.user = {authorId, "", ""};
  for (const QJsonValue user : includes.value(QLatin1String("users")).toArray()) {
    const QJsonObject object = user.toObject();
    if (authorId.empty() || StringOf(object, "id") != authorId) continue;
    status.user = {authorId, StringOf(object, "name"), StringOf(object, "username")};
  }
  return status;
}

// The API's own words for a refusal, else the reason phrase.
std::string ErrorMessage(const ParsedReply& reply) {
  // The reason phrase, cleaned, or "HTTP <code>" stands in only when ApiRefusalWords finds nothing
  // in the body.
  if (std::string words = ApiRefusalWords(reply.body); !words.empty()) return words;
  const std::string reason = CleanReason(reply.reason);
  return reason.empty() ? "HTTP " + std::to_string(reply.status) : reason;
}

}  // namespace

std::string LegacyDate(std::int64_t epochSeconds) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to the day keeps the time of day non-negative even for times before the epoch; 3725
  // seconds into a day gives 01:02:05.
  const std::chrono::sys_seconds time{std::chrono::seconds{epochSeconds}};
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::int64_t second = (time - day).count();
  // c_encoding numbers Sunday as 0, matching kDays; months run 1 to 12, hence the minus one.
  return std::string(kDays[std::chrono::weekday{day}.c_encoding()]) + " " +
         std::string(kMonths[static_cast<unsigned>(date.month()) - 1]) + " " +
         TwoDigits(static_cast<unsigned>(date.day())) + " " + TwoDigits(second / 3600) + ":" +
         TwoDigits(second / 60 % 60) + ":" + TwoDigits(second % 60) + " +0000 " +
         std::to_string(static_cast<int>(date.year()));
}

std::optional<std::int64_t> SnowflakeSeconds(std::string_view id) {
  // A non-numeric id returns none here before stoull sees it.
  const auto digits = TweetIdNumber(id);
  if (!digits) return std::nullopt;
  const std::uint64_t value = std::stoull(*digits);
  constexpr std::uint64_t kEpochMillis = 1288834974657;
  // The bits above the lowest 22 count milliseconds from kEpochMillis: a value of 1000 << 22 gives
  // (1000 + 1288834974657) / 1000 = 1288834975, the division dropping the milliseconds.
  return static_cast<std::int64_t>(((value >> 22) + kEpochMillis) / 1000);
}

std::optional<std::int64_t> IsoSeconds(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, optional fraction, then Z (RFC 3339 section 5.6).
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
    // A field shorter than its width, or holding any non-digit, yields none; a one-digit month
    // fails because its second character is '-'.
    if (at + length > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto separated = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  // Each field sits at a fixed offset: year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15,
  // second 17-18, with separators at 4, 7, 10, 13 and 16.
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !separated(4, '-') ||
      !separated(7, '-') || !(separated(10, 'T') || separated(10, 't')) || !separated(13, ':') ||
      !separated(16, ':')) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // A fraction is one or more digits after '.', skipped unread, so ".000" and ".5" both fall to
  // the whole second.
  if (separated(at, '.')) {
    ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
  }
  // Exactly one 'Z' or 'z' must end the text; a numeric offset such as +01:00 is refused, so only
  // UTC times parse.
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  // Only ranges are checked here; second 60 is let through, and a day too large for its month is
  // left to the chrono arithmetic below.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  // A day past its month's end counts on into the next, as the arithmetic of
  // std::chrono's day offsets defines it.
  const std::chrono::sys_days date{std::chrono::year{static_cast<int>(*year)} /
                                   std::chrono::month{*month} / std::chrono::day{*day}};
  // Days since the epoch times 86400 plus the time of day; a second of 60 rolls into the next
  // minute.
  return std::int64_t{date.time_since_epoch().count()} * 86400 + *hour * 3600 + *minute * 60 +
         *second;
}

std::string ProblemTypeOf(const ParsedReply& reply) {
  // A body that is not a JSON object reads as empty throughout, so the result is then empty.
  const QJsonObject object = JsonObjectOf(reply.body);
  std::string type = StringOf(object, "type");
  if (type.empty() || type == "about:blank") {
    type = StringOf(object, "title");
  } else {
    // A type without '/' makes rfind return npos, and npos + 1 wraps to 0, keeping the whole type;
    // ".../problems/client-forbidden" gives "client-forbidden".
    type = type.substr(type.rfind('/') + 1);
  }
  const std::string reason = StringOf(object, "reason");
  if (!reason.empty()) type += "/" + reason;
  return Printable(type);
}

std::optional<std::string> TranslateV2Reply(const ParsedReply& reply, bool xml,
                                            const TweetRequest& request, std::int64_t now) {
  // A reply the client can be given a body with (RFC 9110 sections 15.3.5, 15.4.5).
  if (reply.status < 200 || reply.status > 599 || reply.status == 204 || reply.status == 304) {
    // Returning none here leaves the answer to the engine, which replies with a local 502.
    return std::nullopt;
  }
  const QJsonObject whole = JsonObjectOf(reply.body);
  const QJsonObject data = whole.value(QLatin1String("data")).toObject();
  const QJsonObject includes = whole.value(QLatin1String("includes")).toObject();
  // The id stays text: a double holds 53 bits, tweet ids need 64.
  const std::string id = StringOf(data, "id");
  // Until the API names the author, the account is who the client logged in
  // as: a client that reads its post back (Choqok) takes a status without a
  // screen_name for one it could not parse.
  const LegacyUser account{request.userId, request.userName, request.screenName};
  // A create answers 201; show, delete and users/me answer 200. Any other status, a 200 for a post
  // included, takes the error branch.
  const int success = request.call == V2Call::Post ? 201 : 200;

  std::string statusLine;
  std::string body;
  if (reply.status == success) {
    LegacyStatus status;
    switch (request.call) {
      case V2Call::Post:
        if (!TweetIdNumber(id)) return std::nullopt;
        status = StatusOf(data, includes, account);
        // The reply target comes from the client's request, overriding whatever StatusOf read from
        // referenced_tweets.
        status.inReplyTo = request.inReplyToStatusId;
        break;
      case V2Call::Show:
        if (!TweetIdNumber(id)) {
          // A post that is gone comes as 200 with errors and no data.
          if (!data.isEmpty() || !whole.value(QLatin1String("errors")).isArray()) {
            return std::nullopt;
          }
          const std::string message = ErrorMessage(reply);
          body = xml ? ErrorXml(request.clientPath, message) : ErrorJson(404, message);
          return WholeReply("404 Not Found", xml, body);
        }
        status = StatusOf(data, includes, account);
        break;
      case V2Call::Destroy:
        // Anything but JSON true, the string "true" included, makes the reply unreadable.
        if (data.value(QLatin1String("deleted")) != QJsonValue(true)) return std::nullopt;
        // The deleted post's text is not known, so the status holds its id, its Snowflake time
        // (the empty ISO text forces that fallback) and the account as user, with empty text.
        status.id = request.tweetId;
        status.createdAt = CreatedAt("", request.tweetId);
        status.user = account;
        break;
      // This answer and the gone-post 404 return early, so they carry none of the passed-on
      // rate-limit fields.
      case V2Call::Me: {
        if (!TweetIdNumber(id)) return std::nullopt;
        const LegacyUser user{id, StringOf(data, "name"), StringOf(data, "username")};
        body = xml ? UserXml(user) : UserJson(user);
        return WholeReply("200 OK", xml, body);
      }
    }
    statusLine = "200 OK";
    body = xml ? StatusXml(status) : StatusJson(status);
  } else {
    // An empty cleaned reason gives a status line ending in a space, such as "429 ".
    statusLine = std::to_string(reply.status) + " " + CleanReason(reply.reason);
    const std::string message = ErrorMessage(reply);
    body = xml ? ErrorXml(request.clientPath, message) : ErrorJson(reply.status, message);
  }

  std::string fields;
  bool retryAfter = false;
  for (const auto& [name, value] : reply.headers) {
    // The three-byte view puts the NUL into the search set; a value holding CR, LF or NUL is
    // dropped, so no passed-on field can split the header block.
    const bool oneLine = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!PassedOn(name) || !oneLine) continue;
    fields += name + ": " + value + "\r\n";
    retryAfter = retryAfter || EqualsIgnoringAsciiCase(name, "retry-after");
  }
  // X says when the window opens again in x-rate-limit-reset alone; an old
  // client reads Retry-After (RFC 9110 section 10.2.3).
  const std::optional<std::string_view> reset = ReplyHeader(reply, "x-rate-limit-reset");
  // Up to 18 digits keeps stoll inside int64: reset 1000 with now 970 adds "Retry-After: 30", and
  // a reset already past gives 0.
  if ((reply.status == 429 || reply.status == 503) && !retryAfter && reset && IsDigits(*reset) &&
      reset->size() <= 18) {
    const std::int64_t wait = std::stoll(std::string(*reset)) - now;
    fields += "Retry-After: " + std::to_string(std::max<std::int64_t>(wait, 0)) + "\r\n";
  }
  return WholeReply(statusLine, xml, body, fields);
}

std::string EmptyListReply(const ClientCall& call) {
  // kCursors closes the object its caller opens, giving {"ids":[],"next_cursor":0,...}.
  constexpr std::string_view kCursors =
      ",\"next_cursor\":0,\"next_cursor_str\":\"0\",\"previous_cursor\":0,"
      "\"previous_cursor_str\":\"0\"}";
  std::string body;
  switch (call.list) {
    case ListShape::Statuses:
      body = call.xml ? "<statuses type=\"array\"/>" : "[]";
      break;
    case ListShape::Ids:
      body = call.xml ? "<ids/>" : "{\"ids\":[]" + std::string(kCursors);
      break;
    case ListShape::BareIds:
      body = call.xml ? "<ids/>" : "[]";
      break;
    case ListShape::Users:
      body = call.xml ? "<users type=\"array\"/>" : "{\"users\":[]" + std::string(kCursors);
      break;
    case ListShape::BareUsers:
      body = call.xml ? "<users type=\"array\"/>" : "[]";
      break;
  }
  // Only the XML bodies get the declaration and a trailing CRLF; JSON bodies go out as built.
  if (call.xml) body = std::string(kXmlDeclaration) + body + "\r\n";
  return WholeReply("200 OK", call.xml, body);
}

std::string NotBridgedReply(const ClientCall& call) {
  // An empty call name shows as "/", so the message never begins with the colon.
  const std::string message = (call.name.empty() ? std::string("/") : call.name) +
                              ": the x-v2 route does not reach X for this call";
  return WholeReply("404 Not Found", call.xml,
                    call.xml ? ErrorXml(call.path, message) : ErrorJson(404, message));
}

}  // namespace pellix::proxy
