/*
 * Bridges legacy status-API clients to the X API v2. CreateRequest reads the client's request line
 * through ReadClientCall and decides how to handle the call. A status update becomes a v2 JSON
 * post through MapStatusUpdate. Show, destroy and verify_credentials become GET, DELETE and
 * /2/users/me calls with no body. Some lists get a local empty reply, and wrong or unbridged calls
 * get a local error. A forwarded call gets a rebuilt, newly signed header, and a TweetRequest on
 * the Rewrite carries what the reply translation needs. Because ProcessHeader asks for the whole
 * reply, Finalize parses it and TranslateV2Reply rebuilds a legacy JSON or XML reply that closes
 * the connection.
 */
#include "proxy/XV2Route.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "common/AsciiText.h"
#include "proxy/Credential.h"
#include "proxy/HeaderLines.h"
#include "proxy/JsonText.h"
#include "proxy/Outcome.h"
#include "proxy/Route.h"
#include "proxy/UpstreamHeader.h"

namespace pellix::proxy {

namespace {

// ForEachCodePoint passes this code point in place of any byte that does not start a well-formed
// sequence, so escaping never sees raw invalid bytes.
constexpr char32_t kReplacement = 0xFFFD;

// The code point at text[at] and its length in bytes; nothing for a byte that
// does not start a well-formed sequence (no overlongs, no surrogates, at most
// U+10FFFF: RFC 3629 section 4).
struct CodePoint {
  char32_t value = 0;
  // A failed decode keeps length 1, so callers step over exactly one bad byte and try again at the
  // next.
  std::size_t length = 1;
  bool ok = false;
};

// Requires at < text.size(). Example: C3 A9 gives lead C3, length 2, value 0x03, then (0x03 << 6)
// | 0x29 = 0xE9, which is at least the 0x80 minimum, so it is accepted as U+00E9 with length 2.
CodePoint DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only start overlong two-byte forms, so the two-byte range starts at C2; F4 is
  // the highest lead that can reach U+10FFFF, and anything above that limit is caught below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text fails instead of reading past it.
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum test rejects overlong forms; for example, E0 80 80 decodes to 0, which is below
  // 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length, true};
}

// An empty text counts as valid.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint point = DecodeUtf8(text, at);
    if (!point.ok) return false;
    at += point.length;
  }
  return true;
}

// Encodes one code point; callers pass only decoded scalar values or U+FFFD. Example: 0xE9 gives
// 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Calls visit for each code point; a byte that is not UTF-8 comes as U+FFFD.
template <class Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
  // Each invalid byte becomes exactly one U+FFFD, because a failed decode advances by one byte.
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint point = DecodeUtf8(text, at);
    visit(point.ok ? point.value : kReplacement);
    at += point.length;
  }
}

// A JSON string (RFC 8259 section 7): quote, backslash and control characters
// escaped, the rest as UTF-8.
std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  ForEachCodePoint(text, [&out](char32_t c) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          AppendUtf8(out, c);
        }
    }
  });
  out += '"';
  return out;
}

// XML character data: markup characters escaped, CR and LF as references so they
// survive end-of-line handling and keep one element per line, and characters
// outside XML 1.0's Char production (section 2.2) left out.
std::string XmlText(std::string_view text) {
  // Only &, < and > are escaped, because the result goes only into element content, never into
  // attribute values.
  std::string out;
  ForEachCodePoint(text, [&out](char32_t c) {
    switch (c) {
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      case '\r':
        out += "&#13;";
        return;
      case '\n':
        out += "&#10;";
        return;
      default:
        break;
    }
    // Other controls are dropped rather than escaped, since XML 1.0 allows no reference to them
    // either; for example, 0x01 and U+FFFE vanish, while tab and U+FFFD stay.
    const bool xmlChar = c == '\t' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                         (c >= 0x10000 && c <= 0x10FFFF);
    if (xmlChar) AppendUtf8(out, c);
  });
  return out;
}

// Splits on every comma, trims ASCII whitespace from each item and skips empty items, so "1, ,2,"
// gives ["1","2"] and an empty text gives an empty vector. The items are views into text, so text
// must outlive them.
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

// Example: ["7","8"] becomes ["7","8"] as JSON strings; ids stay strings here.
std::string JsonStringArray(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(items[i]);
  }
  return out + "]";
}

// A tweet id: digits only, within 64 bits unsigned. Returned without leading
// zeros, as a JSON number must be written (RFC 8259 section 6).
std::optional<std::string> IdNumber(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  const std::string_view digits = text.substr(first);
  constexpr std::string_view kMax = "18446744073709551615";
  // Only same-length digit strings are compared as text, which then orders them the same as their
  // numeric values; "18446744073709551616" is one past the limit and is rejected.
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  return std::string(digits);
}

// The reason phrase as a status line may hold it (RFC 9112 section 4): no
// control characters but the tab.
std::string CleanReason(std::string_view reason) {
  // Keeps only bytes that IsQuotedTextChar accepts, dropping the others one by one instead of
  // rejecting the phrase.
  std::string out;
  for (char c : reason) {
    if (IsQuotedTextChar(c)) out += c;
  }
  return out;
}

// Decides which of the API's reply headers reach the client. A prefix alone does not match:
// "x-rate-limit-" with nothing after it fails the length test, while "X-Rate-Limit-Remaining"
// matches regardless of case.
bool PassedOn(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kPrefixes = {
      "x-rate-limit-", "x-user-limit-24hour-", "x-app-limit-24hour-"};
  const bool limit = std::any_of(kPrefixes.begin(), kPrefixes.end(), [name](std::string_view p) {
    return name.size() > p.size() && EqualsIgnoringAsciiCase(name.substr(0, p.size()), p);
  });
  return limit || EqualsIgnoringAsciiCase(name, "retry-after");
}

// Returns the first header whose name matches regardless of case; the value is as the parser
// trimmed it.
std::optional<std::string_view> ReplyHeader(const ParsedReply& reply, std::string_view name) {
  for (const auto& [field, value] : reply.headers) {
    if (EqualsIgnoringAsciiCase(field, name)) return value;
  }
  return std::nullopt;
}

// ---- The legacy status and user ---------------------------------------------------

constexpr std::string_view kSource = "oauth_pellix";

// The user part of a legacy status; an id that is not a valid number is written as 0.
struct LegacyUser {
  std::string id;  // digits, or empty when unknown
  std::string name;
  std::string screenName;
};

// A legacy status assembled from a v2 post. StatusJson writes id through an unchecked IdNumber, so
// id must hold digits that IdNumber accepts before it is serialized.
struct LegacyStatus {
  std::string id;
  std::string text;
  std::string createdAt;
  std::string inReplyTo;  // empty: none
  LegacyUser user;
};

// An id as a JSON number; 0 when it is unknown or no number.
std::string JsonNumber(std::string_view id) {
  // Example: "abc" and "" both give "0", and "0042" gives "42".
  const auto number = IdNumber(id);
  return number ? *number : "0";
}

// id and id_str carry the same normalized digits, so an unknown user comes out as 0 and "0".
std::string UserJson(const LegacyUser& user) {
  const std::string id = JsonNumber(user.id);
  return "{\"id\":" + id + ",\"id_str\":" + JsonString(id) + ",\"name\":" + JsonString(user.name) +
         ",\"screen_name\":" + JsonString(user.screenName) + "}";
}

// id is the normalized number, while id_str keeps status.id as given, leading zeros included.
std::string StatusJson(const LegacyStatus& status) {
  std::string out = "{\"created_at\":" + JsonString(status.createdAt) +
                    ",\"id\":" + *IdNumber(status.id) + ",\"id_str\":" + JsonString(status.id) +
                    ",\"text\":" + JsonString(status.text) + ",\"source\":" + JsonString(kSource) +
                    ",\"truncated\":false";
  // No reply id gives both reply fields as null.
  if (status.inReplyTo.empty()) {
    out += ",\"in_reply_to_status_id\":null,\"in_reply_to_status_id_str\":null";
  } else {
    // A reply id that is no number can only be given as text.
    if (const auto number = IdNumber(status.inReplyTo)) {
      out += ",\"in_reply_to_status_id\":" + *number;
    }
    out += ",\"in_reply_to_status_id_str\":" + JsonString(status.inReplyTo);
  }
  return out + ",\"user\":" + UserJson(status.user) + "}";
}

// The XML replies end each line with CRLF, starting with this declaration.
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Example: Element("  ", "id", "7") gives "  <id>7</id>" followed by CRLF; only the text is
// escaped, so name must already be a valid element name.
std::string Element(std::string_view indent, std::string_view name, std::string_view text) {
  return std::string(indent) + "<" + std::string(name) + ">" + XmlText(text) + "</" +
         std::string(name) + ">\r\n";
}

// Both id elements hold the normalized number from JsonNumber.
std::string UserXmlElements(std::string_view indent, const LegacyUser& user) {
  const std::string id = JsonNumber(user.id);
  return Element(indent, "id", id) + Element(indent, "id_str", id) +
         Element(indent, "name", user.name) + Element(indent, "screen_name", user.screenName);
}

// Unlike the JSON form, id and in_reply_to_status_id are written as text, unnormalized; an empty
// inReplyTo gives an empty element. The document ends with a blank line.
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

// The code field holds the HTTP status passed in, not an API error code.
std::string ErrorJson(int status, std::string_view message) {
  return "{\"errors\":[{\"code\":" + std::to_string(status) +
         ",\"message\":" + JsonString(message) + "}]}";
}

// The layout of the proxy's own error replies.
std::string ErrorXml(std::string_view path, std::string_view message) {
  // The request element holds the client's path as given, escaped as character data.
  return std::string(kXmlDeclaration) +
         "<hash>\r\n"
         "  <request>" +
         XmlText(path) + "</request>\r\n  <error>" + XmlText(message) +
         "</error>\r\n</hash>\r\n\r\n";
}

// A whole reply of this route: it closes after each one (RFC 9112 section 9.6).
std::string WholeReply(std::string_view statusLine, bool xml, std::string_view body,
                       std::string_view moreFields = {}) {
  // moreFields must be complete header lines, each ending in CRLF, because the header block's
  // blank line is added right after it. Content-Length is the body's byte count, e.g. 2 for "[]".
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
  // Valid only for values 0 to 99; for example, 7 gives "07" and 59 gives "59".
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// The legacy reply's created_at for a post: the reply's own time when it has
// one, else its id's.
std::string CreatedAt(std::string_view iso, std::string_view id) {
  // When the timestamp fails to parse and the id is not a number, the seconds fall back to 0, the
  // epoch itself.
  std::optional<std::int64_t> seconds = IsoSeconds(iso);
  if (!seconds) seconds = SnowflakeSeconds(id);
  return LegacyDate(seconds.value_or(0));
}

// ---- Reading the API's JSON -------------------------------------------------------------

std::string StringOf(const QJsonObject& object, const char* key) {
  // A missing key or a non-string value, such as a numeric id, gives an empty string.
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? Utf8Of(value.toString()) : std::string();
}

// The legacy status of a v2 post object; the user the author from includes
// when it is there, else fallback.
LegacyStatus StatusOf(const QJsonObject& data, const QJsonObject& includes,
                      const LegacyUser& fallback) {
  // Builds a legacy status from the v2 data and includes objects, taking the author's name and
  // username from the includes when they are there.
  LegacyStatus status;
  status.id = StringOf(data, "id");
  status.text = StringOf(data, "text");
  status.createdAt = CreatedAt(StringOf(data, "created_at"), status.id);
  // If several references are replied_to, the last one wins.
  for (const QJsonValue reference : data.value(QLatin1String("referenced_tweets")).toArray()) {
    if (StringOf(reference.toObject(), "type") == "replied_to") {
      status.inReplyTo = StringOf(reference.toObject(), "id");
    }
  }
  // Priority, from lowest to highest: the fallback, then the bare author_id with empty names, then
  // a matching includes user with its name and username. The last matching includes entry wins.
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

// "title: detail", or the one of them that says something.
std::string ProblemMessage(const QJsonObject& object) {
  // Example: title "Forbidden" and detail "Not allowed" give "Forbidden: Not allowed"; an empty
  // title, or a detail equal to the title, gives the detail alone, which may be empty.
  const std::string title = StringOf(object, "title");
  const std::string detail = StringOf(object, "detail");
  if (title.empty() || detail == title) return detail;
  if (detail.empty()) return title;
  return title + ": " + detail;
}

// The API's own words for a refusal (the v2 problem object, or the older errors
// list), else the reason phrase.
std::string ErrorMessage(const ParsedReply& reply) {
  // Order of preference: top-level title and detail, then for each errors entry its message, then
  // its title and detail, then the cleaned reason phrase.
  const QJsonObject object = JsonObjectOf(reply.body);
  if (std::string message = ProblemMessage(object); !message.empty()) return message;
  for (const QJsonValue error : object.value(QLatin1String("errors")).toArray()) {
    if (std::string message = StringOf(error.toObject(), "message"); !message.empty()) {
      return message;
    }
    if (std::string message = ProblemMessage(error.toObject()); !message.empty()) return message;
  }
  const std::string reason = CleanReason(reply.reason);
  // An empty cleaned reason falls back to the status, e.g. "HTTP 503".
  return reason.empty() ? "HTTP " + std::to_string(reply.status) : reason;
}

}  // namespace

// Maps a legacy update form to a v2 post body, marking NoStatus or BadUtf8 in problem and listing
// ignored fields in droppedFields.
TweetRequest MapStatusUpdate(const std::vector<FormField>& fields) {
  TweetRequest out;
  std::optional<std::string> status, replyTo, excludeIds, mediaIds, placeId;
  // Names match exactly, case included; each slot holds the first value seen for its name.
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 5> targets = {{
      {"status", &status},
      {"in_reply_to_status_id", &replyTo},
      {"exclude_reply_user_ids", &excludeIds},
      {"media_ids", &mediaIds},
      {"place_id", &placeId},
  }};
  // Records each dropped name once, however often it repeats.
  auto drop = [&out](std::string_view name) {
    if (std::find(out.droppedFields.begin(), out.droppedFields.end(), name) ==
        out.droppedFields.end()) {
      out.droppedFields.emplace_back(name);
    }
  };
  for (const FormField& field : fields) {
    const auto slot = std::find_if(targets.begin(), targets.end(),
                                   [&field](const auto& s) { return s.first == field.name; });
    // Example: status=a&status=b&foo=1 gives text "a" and droppedFields ["status","foo"].
    if (slot == targets.end() || *slot->second) {
      drop(field.name);  // unknown, or a repeat: the first one wins
    } else {
      *slot->second = field.value;
    }
  }
  // Set before the problem checks, so even a refused update keeps the reply id it asked for.
  if (replyTo) out.inReplyToStatusId = *replyTo;
  // A status field with an empty value still counts as present.
  if (!status) {
    out.problem = TweetProblem::NoStatus;
    return out;
  }
  // Invalid UTF-8 in any of the five recognized fields refuses the whole update, not just that
  // field.
  for (const auto& [name, value] : targets) {
    if (*value && !IsValidUtf8(**value)) {
      out.problem = TweetProblem::BadUtf8;
      return out;
    }
  }

  // A field that is present but yields no items, like "media_ids= , ", is reported as dropped and
  // left out of the JSON.
  auto list = [&drop](const std::optional<std::string>& value, std::string_view name) {
    std::vector<std::string_view> items;
    if (value) items = CommaList(*value);
    if (value && items.empty()) drop(name);
    return items;
  };
  const auto exclude = list(excludeIds, "exclude_reply_user_ids");
  const auto media = list(mediaIds, "media_ids");

  std::string& json = out.json;
  // Example: status=hi with in_reply_to_status_id=5 gives
  // {"text":"hi","reply":{"in_reply_to_tweet_id":"5"}}.
  json = "{\"text\":" + JsonString(*status);
  // exclude_reply_user_ids alone still opens a reply object, holding only that list.
  if (replyTo || !exclude.empty()) {
    json += ",\"reply\":{";
    if (replyTo) json += "\"in_reply_to_tweet_id\":" + JsonString(*replyTo);
    if (replyTo && !exclude.empty()) json += ',';
    if (!exclude.empty()) json += "\"exclude_reply_user_ids\":" + JsonStringArray(exclude);
    json += '}';
  }
  if (!media.empty()) json += ",\"media\":{\"media_ids\":" + JsonStringArray(media) + "}";
  // place_id is sent whenever the field is present, even if its value is empty.
  if (placeId) json += ",\"geo\":{\"place_id\":" + JsonString(*placeId) + "}";
  json += '}';
  return out;
}

// Formats seconds since the Unix epoch, in UTC, as weekday, month, two-digit day, HH:MM:SS,
// "+0000", then the year without padding.
std::string LegacyDate(std::int64_t epochSeconds) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::sys_seconds time{std::chrono::seconds{epochSeconds}};
  // floor, not truncation, so a negative time falls on the previous day and the second of the day
  // stays between 0 and 86399.
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  // Example: 3725 seconds into the day gives 01:02:05.
  const std::int64_t second = (time - day).count();
  return std::string(kDays[std::chrono::weekday{day}.c_encoding()]) + " " +
         std::string(kMonths[static_cast<unsigned>(date.month()) - 1]) + " " +
         TwoDigits(static_cast<unsigned>(date.day())) + " " + TwoDigits(second / 3600) + ":" +
         TwoDigits(second / 60 % 60) + ":" + TwoDigits(second % 60) + " +0000 " +
         std::to_string(static_cast<int>(date.year()));
}

// Takes value >> 22, adds kEpochMillis, and divides by 1000, truncating toward zero. For example,
// an id below 2^22 gives 1288834974. stoull cannot overflow, since IdNumber caps the digits at
// 2^64 - 1.
std::optional<std::int64_t> SnowflakeSeconds(std::string_view id) {
  const auto digits = IdNumber(id);
  if (!digits) return std::nullopt;
  const std::uint64_t value = std::stoull(*digits);
  constexpr std::uint64_t kEpochMillis = 1288834974657;
  return static_cast<std::int64_t>(((value >> 22) + kEpochMillis) / 1000);
}

// Reads fixed offsets only, with no leading or trailing slack.
std::optional<std::int64_t> IsoSeconds(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, optional fraction, then Z (RFC 3339 section 5.6).
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
    if (at + length > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto separated = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  // Each field has a fixed width, and a missing or non-digit character fails it.
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !separated(4, '-') ||
      !separated(7, '-') || !(separated(10, 'T') || separated(10, 't')) || !separated(13, ':') ||
      !separated(16, ':')) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // A fraction needs at least one digit, and its digits are skipped without counting toward the
  // result.
  if (separated(at, '.')) {
    ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
  }
  // Exactly one character may follow, and it must be Z or z; a numeric offset such as +01:00 is
  // rejected.
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  // A second of 60 is allowed and adds 60, landing on the next minute's first second.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  // A day past its month's end counts on into the next, as the arithmetic of
  // std::chrono's day offsets defines it.
  const std::chrono::sys_days date{std::chrono::year{static_cast<int>(*year)} /
                                   std::chrono::month{*month} / std::chrono::day{*day}};
  // Example: hour 1, minute 2, second 5 add 3725 seconds to the day's start.
  return std::int64_t{date.time_since_epoch().count()} * 86400 + *hour * 3600 + *minute * 60 +
         *second;
}

// A type with slashes keeps its last segment, so "a/b/c" gives "c"; an empty type or about:blank
// uses the title instead. A reason is appended, giving e.g. "c/x".
std::string ProblemTypeOf(const ParsedReply& reply) {
  const QJsonObject object = JsonObjectOf(reply.body);
  std::string type = StringOf(object, "type");
  if (type.empty() || type == "about:blank") {
    type = StringOf(object, "title");
  } else {
    type = type.substr(type.rfind('/') + 1);
  }
  const std::string reason = StringOf(object, "reason");
  if (!reason.empty()) type += "/" + reason;
  return Printable(type);
}

// Returns nullopt when the reply cannot become a legacy reply the client could read; otherwise
// returns a whole reply that closes the connection. now is in epoch seconds and is used only for
// Retry-After.
std::optional<std::string> TranslateV2Reply(const ParsedReply& reply, bool xml,
                                            const TweetRequest& request, std::int64_t now) {
  // A reply the client can be given a body with (RFC 9110 sections 15.3.5, 15.4.5).
  if (reply.status < 200 || reply.status > 599 || reply.status == 204 || reply.status == 304) {
    // 1xx, 204, 304 and anything outside 200 to 599 carry no body to translate.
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
  const LegacyUser account{request.userId, "", request.screenName};
  // Only the exact success status takes the success path; any other 2xx falls to the error branch.
  const int success = request.call == V2Call::Post ? 201 : 200;

  std::string statusLine;
  std::string body;
  if (reply.status == success) {
    LegacyStatus status;
    switch (request.call) {
      case V2Call::Post:
        // A created post without an id that IdNumber accepts cannot be shown, so no reply is
        // built.
        if (!IdNumber(id)) return std::nullopt;
        status = StatusOf(data, includes, account);
        // The reply id comes from the client's own request, replacing whatever StatusOf read from
        // referenced_tweets.
        status.inReplyTo = request.inReplyToStatusId;
        break;
      case V2Call::Show:
        // A 200 with no usable id becomes a 404 only when data is empty and errors is an array;
        // the early return skips the rate-limit headers.
        if (!IdNumber(id)) {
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
        // The flag must be exactly the boolean true; a string or a missing value gives nullopt.
        if (data.value(QLatin1String("deleted")) != QJsonValue(true)) return std::nullopt;
        status.id = request.tweetId;
        // The reply has no post time, so created_at comes from the id alone.
        status.createdAt = CreatedAt("", request.tweetId);
        status.user = account;
        break;
      // verify_credentials returns a user object rather than a status, and returns early without
      // the rate-limit headers.
      case V2Call::Me: {
        if (!IdNumber(id)) return std::nullopt;
        const LegacyUser user{id, StringOf(data, "name"), StringOf(data, "username")};
        body = xml ? UserXml(user) : UserJson(user);
        return WholeReply("200 OK", xml, body);
      }
    }
    // A post's 201 is reported to the client as 200 OK.
    statusLine = "200 OK";
    body = xml ? StatusXml(status) : StatusJson(status);
  } else {
    // Errors keep the API's status code with the cleaned reason, e.g. "429 Too Many Requests".
    statusLine = std::to_string(reply.status) + " " + CleanReason(reply.reason);
    const std::string message = ErrorMessage(reply);
    body = xml ? ErrorXml(request.clientPath, message) : ErrorJson(reply.status, message);
  }

  std::string fields;
  bool retryAfter = false;
  for (const auto& [name, value] : reply.headers) {
    // The three-byte view includes NUL, so a value with CR, LF or NUL is skipped, and a header
    // value can never add lines to the reply.
    const bool oneLine = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!PassedOn(name) || !oneLine) continue;
    // The name is passed on with the letter case the API used.
    fields += name + ": " + value + "\r\n";
    retryAfter = retryAfter || EqualsIgnoringAsciiCase(name, "retry-after");
  }
  // X says when the window opens again in x-rate-limit-reset alone; an old
  // client reads Retry-After (RFC 9110 section 10.2.3).
  const std::optional<std::string_view> reset = ReplyHeader(reply, "x-rate-limit-reset");
  // At most 18 digits keeps stoll within 64 bits. Example: a reset of 1000 with now 970 gives
  // Retry-After: 30, and a reset already past gives 0. Nothing is added when the API's own
  // Retry-After was already passed on.
  if ((reply.status == 429 || reply.status == 503) && !retryAfter && reset && IsDigits(*reset) &&
      reset->size() <= 18) {
    const std::int64_t wait = std::stoll(std::string(*reset)) - now;
    fields += "Retry-After: " + std::to_string(std::max<std::int64_t>(wait, 0)) + "\r\n";
  }
  return WholeReply(statusLine, xml, body, fields);
}

// ---- The client's call -------------------------------------------------------------

namespace {

// The families of the legacy API's calls that this route names.
constexpr std::array<std::string_view, 7> kFamilies = {
    "statuses", "account", "friends", "followers", "mutes", "friendships", "blocks"};

// A list call that this route answers with an empty list, and the shape that list takes.
struct KnownList {
  std::string_view name;
  ListShape shape;
};

// Names are matched against ClientCall::name, with the segments joined by '/' and the extension
// removed.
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

// Segments such as "1", "1.1" and "api" are skipped as version prefixes when no family name is
// found; an empty segment is not a version.
bool IsVersionSegment(std::string_view segment) {
  return segment == "api" ||
         (!segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '.';
         }));
}

}  // namespace

// Splits the request target into path and query, works out the call's name, its JSON or XML form
// and any id in the path, then sets kind from the method.
ClientCall ReadClientCall(std::string_view method, std::string_view target) {
  ClientCall out;
  // The fragment is dropped before anything else is read.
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
  // Empty segments are skipped, so "//statuses//update" reads like "/statuses/update".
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
    // dot > 0 keeps a segment such as ".json" whole. "update.json" gives JSON, any other extension
    // gives XML, and no extension leaves xml as it was.
    if (dot != std::string_view::npos && dot > 0) {
      const std::string_view extension = last.substr(dot + 1);
      out.xml = extension != "json";
      last = last.substr(0, dot);
    }
  }
  // The call starts at the first family segment. Example: "/1.1/statuses/show/20.json" gives
  // ["statuses","show","20"], name "statuses/show/20" and id "20".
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

  // Matches the whole segment sequence exactly, so extra segments fail.
  const auto is = [&call](std::initializer_list<std::string_view> names) {
    return std::equal(call.begin(), call.end(), names.begin(), names.end());
  };
  // The three-segment form takes its id from the path; the two-segment form matches with id left
  // empty, for the caller to find in the form.
  const auto withId = [&](std::string_view family, std::string_view verb) {
    if (call.size() == 3 && call[0] == family && call[1] == verb) {
      out.id = std::string(call[2]);
      return true;
    }
    return is({family, verb});
  };
  if (is({"statuses", "update"}) || is({"statuses", "update_with_media"})) {
    // An update made with any method other than POST gets WrongMethod.
    out.kind = method == "POST" ? CallKind::StatusUpdate : CallKind::WrongMethod;
  } else if (withId("statuses", "show")) {
    out.kind = method == "GET" ? CallKind::Show : CallKind::NotBridged;
  } else if (withId("statuses", "destroy")) {
    out.kind = method == "POST" || method == "DELETE" ? CallKind::Destroy : CallKind::NotBridged;
  } else if (is({"account", "verify_credentials"})) {
    out.kind = method == "GET" ? CallKind::VerifyCredentials : CallKind::NotBridged;
  } else {
    // Beyond an exact match, only user_timeline accepts exactly one more segment, e.g.
    // "statuses/user_timeline/someone".
    const auto list = std::find_if(kLists.begin(), kLists.end(), [&out](const KnownList& known) {
      return out.name == known.name ||
             // The timelines of 1.0 took the user in the path, too.
             (known.name == "statuses/user_timeline" && out.name.starts_with(known.name) &&
              out.name.size() > known.name.size() && out.name[known.name.size()] == '/' &&
              out.name.find('/', known.name.size() + 1) == std::string::npos);
    });
    // A known list asked for with another method keeps kind as it was.
    if (list != kLists.end() && (method == "GET" || method == "HEAD")) {
      out.kind = CallKind::EmptyList;
      out.list = list->shape;
    }
  }
  return out;
}

// Builds a 200 reply with an empty list in the shape that the legacy clients read for that call.
std::string EmptyListReply(const ClientCall& call) {
  // Zero cursors in both numeric and string form close the cursored JSON shapes.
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
  // Only the XML bodies get the declaration and a final CRLF.
  if (call.xml) body = std::string(kXmlDeclaration) + body + "\r\n";
  return WholeReply("200 OK", call.xml, body);
}

// An empty name is shown as "/".
std::string NotBridgedReply(const ClientCall& call) {
  const std::string message = (call.name.empty() ? std::string("/") : call.name) +
                              ": the x-v2 route does not reach X for this call";
  return WholeReply("404 Not Found", call.xml,
                    call.xml ? ErrorXml(call.path, message) : ErrorJson(404, message));
}

// ---- The route --------------------------------------------------------------------

namespace {

// Parameters after ';' are ignored and the type is compared regardless of case.
bool IsMultipartForm(std::string_view contentType) {
  const std::string_view type = TrimControlsAndSpace(contentType.substr(0, contentType.find(';')));
  return EqualsIgnoringAsciiCase(type, "multipart/form-data");
}

// "METHOD SP target SP version": the method and the target; none for a line
// of another shape.
struct RequestLineParts {
  std::string_view method;
  std::string_view target;
};

// Needs at least two spaces and an uppercase method; the target is everything between the first
// and last space, so "GET /a b HTTP/1.1" gives "/a b".
std::optional<RequestLineParts> ReadRequestLine(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || first == last) return std::nullopt;
  const std::string_view method = line.substr(0, first);
  if (!std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  return RequestLineParts{method, TrimControlsAndSpace(line.substr(first + 1, last - first - 1))};
}

// The account id an X access token carries before its '-'.
std::string AccountOfToken(std::string_view signedLine) {
  constexpr std::string_view kToken = "oauth_token=\"";
  const std::size_t at = signedLine.find(kToken);
  if (at == std::string_view::npos) return {};
  const std::string_view token = signedLine.substr(at + kToken.size());
  const std::size_t dash = token.find('-');
  const std::size_t quote = token.find('"');
  if (dash == std::string_view::npos || dash > quote) return {};
  const std::string_view id = token.substr(0, dash);
  return IdNumber(id) ? std::string(id) : std::string();
}

// The user-id of a Basic credential's line (RFC 7617 section 2): what comes
// before the first ':' of the decoded token. Empty when the token does not
// decode, or the name holds a control character.
std::string BasicUserId(std::string_view line) {
  const std::optional<std::size_t> offset = BasicTokenOffset(line);
  if (!offset) return {};
  const std::string_view token = TrimAsciiWhitespace(line.substr(*offset));
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(QByteArray(token.data(), static_cast<qsizetype>(token.size())),
                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {};
  const qsizetype colon = decoded.decoded.indexOf(':');
  const std::string userId = decoded.decoded.left(colon < 0 ? 0 : colon).toStdString();
  return HasAsciiControl(userId) ? std::string() : userId;
}

// The value of the first field of that name.
std::optional<std::string> FieldValue(const std::vector<FormField>& fields, std::string_view name) {
  for (const FormField& field : fields) {
    if (field.name == name) return field.value;
  }
  return std::nullopt;
}

// The x-v2 route: builds the v2 request in CreateRequest and turns the gathered reply into a
// legacy one in Finalize.
class XV2 final : public Route {
 public:
  // epochSeconds supplies the current time in seconds, read once per Finalize for the Retry-After
  // computation.
  explicit XV2(std::function<std::int64_t()> epochSeconds)
      : epochSeconds_(std::move(epochSeconds)) {}

  std::string_view Name() const override { return "x-v2"; }
  RequestShape Shape() const override { return RequestShape::StatusUpdate; }
  // Every line is classified the same way whether or not it comes first.
  LineRole RoleOf(std::string_view line, bool /*first*/) const override {
    return StatusUpdateLineRole(line);
  }
  Rewrite CreateRequest(std::string_view request, const Authorized& authorized,
                        const RewriteContext& context) const override;
  // The reply is read whole and translated; the connection ends with it.
  ReplyMode ProcessHeader(const Rewrite& /*request*/) const override { return ReplyMode::Gather; }
  // Parses the whole reply and translates it with the TweetRequest that CreateRequest stored on
  // the Rewrite.
  FinalReply Finalize(const Rewrite& request, std::string_view wholeReply) const override;
  // The description is the route's name alone, whatever the request.
  std::string Describe(const Rewrite& /*request*/) const override { return std::string(Name()); }

 private:
  // Supplies the current time in epoch seconds.
  std::function<std::int64_t()> epochSeconds_;
};

Rewrite XV2::CreateRequest(std::string_view request, const Authorized& authorized,
                           const RewriteContext& context) const {
  // Requires context.api to be set.
  const ApiOrigin& api = *context.api;
  Rewrite out;
  const RequestParts parts = SplitRequest(request);
  const std::vector<std::string> lines = SplitRequestLines(parts.head);

  // A POST line anywhere in the head is preferred over the first line.
  std::optional<std::size_t> requestLine;
  for (std::size_t i = 0; i < lines.size() && !requestLine; ++i) {
    if (StatusUpdateLineRole(lines[i]) == LineRole::RequestLine) requestLine = i;
  }
  // Without a POST line, the first line asks for another call.
  std::optional<RequestLineParts> requestParts;
  if (requestLine) {
    requestParts = ReadRequestLine(lines[*requestLine]);
  } else if (!lines.empty() && (requestParts = ReadRequestLine(lines.front()))) {
    requestLine = 0;
  }
  ClientCall call;
  if (requestParts) {
    call = ReadClientCall(requestParts->method, requestParts->target);
  } else {
    // A POST line that does not parse is still treated as a status update, with an empty path and
    // query; with no request line at all the call gets WrongMethod.
    call.kind = requestLine ? CallKind::StatusUpdate : CallKind::WrongMethod;
  }
  // Worked out from the raw line, apart from ClientCall::xml: ".json" anywhere in it gives JSON,
  // and no request line gives XML.
  out.xml = !requestLine || lines[*requestLine].find(".json") == std::string::npos;
  if (call.kind == CallKind::WrongMethod) out.replies.push_back(LocalReply::MethodNotAllowed);

  // The form: the body's fields, then those of the query the body does not
  // name, as the legacy API read them.
  const std::optional<std::string_view> contentType = HeaderValue(parts.head, "Content-Type");
  FormFields form;
  if (contentType && IsMultipartForm(*contentType)) {
    form = ReadMultipartForm(*contentType, parts.body);
  } else if (!contentType || IsFormMediaType(*contentType)) {
    // The body line, as the 1.1 endpoints took it.
    std::string text(parts.body);
    // Adding CRLF lets a body without a line end still split into one line.
    if (!text.ends_with(kCrLf)) text += kCrLf;
    std::vector<std::string> bodyLines = SplitRequestLines(text);
    form = ReadUrlEncodedForm(bodyLines.empty() ? std::string() : bodyLines.front());
  } else {
    form.problem = FormProblem::Malformed;  // not a form: no status update in it
  }
  // Body fields win. For example, body status=a with query status=b&place_id=p gives status a and
  // place_id p.
  if (form.problem == FormProblem::None) {
    for (FormField& field : ReadUrlEncodedForm(call.query).fields) {
      if (!FieldValue(form.fields, field.name)) form.fields.push_back(std::move(field));
    }
  }

  TweetRequest tweet;
  tweet.clientPath = call.path;
  std::string upstreamLine;
  std::string path;
  std::string query;
  // A WrongMethod reply queued above skips all the call handling.
  if (out.replies.empty()) {
    switch (call.kind) {
      case CallKind::StatusUpdate:
        if (form.problem == FormProblem::FileUpload) {
          out.replies.push_back(LocalReply::MediaUnsupported);
        } else if (form.problem != FormProblem::None) {
          out.replies.push_back(LocalReply::BadRequest);
        } else {
          tweet = MapStatusUpdate(form.fields);
          // MapStatusUpdate returned a fresh TweetRequest, so the client's path has to be set
          // again.
          tweet.clientPath = call.path;
          if (tweet.problem != TweetProblem::None) out.replies.push_back(LocalReply::BadRequest);
        }
        // The path and method are set even when a reply is queued; they are unused then, because
        // the request is not forwarded.
        path = "/2/tweets";
        upstreamLine = "POST";
        break;
      case CallKind::Show:
      case CallKind::Destroy: {
        // An id in the path takes precedence, then the form's id field.
        std::string id = call.id;
        if (id.empty() && form.problem == FormProblem::None) {
          id = FieldValue(form.fields, "id").value_or("");
        }
        // The id must pass IdNumber, i.e. digits within 64 bits.
        if (!IdNumber(id)) {
          out.replies.push_back(LocalReply::BadRequest);
          break;
        }
        tweet.call = call.kind == CallKind::Show ? V2Call::Show : V2Call::Destroy;
        tweet.tweetId = id;
        path = "/2/tweets/" + id;
        upstreamLine = call.kind == CallKind::Show ? "GET" : "DELETE";
        if (call.kind == CallKind::Show) {
          // Asks for the author and the fields that StatusOf reads.
          query = "expansions=author_id&tweet.fields=author_id,created_at,referenced_tweets";
        }
        break;
      }
      case CallKind::VerifyCredentials:
        tweet.call = V2Call::Me;
        path = "/2/users/me";
        upstreamLine = "GET";
        break;
      case CallKind::EmptyList:
        out.answer = EmptyListReply(call);
        out.answerNote = "x-v2: " + Printable(call.name) + " not bridged: empty list";
        break;
      case CallKind::NotBridged:
        out.answer = NotBridgedReply(call);
        out.answerNote = "x-v2: " + Printable(call.name) + " not bridged: answered 404";
        break;
      case CallKind::WrongMethod:
        break;
    }
    // The reply to a HEAD is the header block alone (RFC 9110 section 9.3.2).
    if (requestParts && requestParts->method == "HEAD" && !out.answer.empty()) {
      // WholeReply always writes the header block's blank line, so find cannot miss here.
      out.answer.resize(out.answer.find("\r\n\r\n") + 4);
    }
    // A refused form or call ends the connection; a refused credential keeps it.
    out.outcome = out.replies.empty() && out.answer.empty() ? RewriteOutcome::Forward
                                                            : RewriteOutcome::AnswerAndClose;
  }
  // A request that is not forwarded shows the client's lines with the credential tokens removed
  // and leaves upstream empty.
  if (!out.ForwardOk()) {
    out.shownLines = ShownWithoutTokens(lines, authorized.lines());
    out.RequestBody = std::string(parts.body);
    return out;
  }
  // An empty client path is replaced by TweetRequest's default.
  if (tweet.clientPath.empty()) tweet.clientPath = TweetRequest{}.clientPath;

  // Only a post sends a body, and only then does the header carry this route's own Content-Type
  // and Content-Length.
  const bool post = tweet.call == V2Call::Post;
  const std::string& json = tweet.json;
  const std::string target = query.empty() ? path : path + "?" + query;
  std::vector<std::pair<std::string_view, std::string>> ownFields;
  if (post) {
    ownFields = {{"Content-Type", "Content-Type: application/json"},
                 {"Content-Length", "Content-Length: " + std::to_string(json.size())}};
  }
  // The client's request line is replaced, e.g. "GET /2/tweets/20?expansions=... HTTP/1.1".
  UpstreamHeader header = BuildUpstreamHeader(
      lines, *this, api, {*requestLine, upstreamLine + " " + target + " HTTP/1.1", ownFields});
  out.droppedFieldNames = std::move(header.droppedFieldNames);
  std::vector<std::string> sent;
  std::optional<std::size_t> authorizationAt;
  for (std::size_t i = 0; i < header.lines.size(); ++i) {
    // A call without a body sends none of the client's body's fields.
    const std::optional<Field> field = SplitField(header.lines[i]);
    const bool bodyField = field && (EqualsIgnoringAsciiCase(field->name, "Content-Type") ||
                                     EqualsIgnoringAsciiCase(field->name, "Content-Length"));
    // i > 0 keeps the request line. For GET and DELETE the client's body fields are dropped so
    // that no Content-Length describes a body that is not sent.
    if (!post && i > 0 && bodyField) continue;
    // Maps the authorization index onto the filtered list of sent lines.
    if (i == header.authorizationAt) authorizationAt = sent.size();
    sent.push_back(std::move(header.lines[i]));
  }

  // A JSON body takes no part in the signature (RFC 5849 section 3.4.1.3.1);
  // the query does (section 3.4.1.3.1, first item).
  const std::string url = api.Text() + path;
  sent[*authorizationAt] = context.sign(RequestToSign{upstreamLine, url, query, ""});
  // userId comes from the signed token and screenName from the client's Basic user-id. Both feed
  // the fallback account that TranslateV2Reply uses.
  tweet.userId = AccountOfToken(sent[*authorizationAt]);
  tweet.screenName = BasicUserId(lines[authorized.lines().front()]);
  out.RequestBody = json;
  // The empty line ends the shown header block; it is left out of the upstream texts passed to
  // AddHeaderTexts.
  sent.emplace_back();
  out.shownLines = sent;
  AddHeaderTexts({sent.begin(), sent.end() - 1}, out.upstream);
  // Only a post has JSON, so the other calls send the header alone.
  if (!json.empty()) out.upstream.push_back(json);
  out.tweet = std::move(tweet);
  return out;
}

// Returns no reply, with a note saying why, when the reply does not parse or does not translate.
FinalReply XV2::Finalize(const Rewrite& request, std::string_view wholeReply) const {
  const std::optional<ParsedReply> parsed = ParseReply(wholeReply, request.kind);
  std::optional<std::string> translated;
  if (parsed) translated = TranslateV2Reply(*parsed, request.xml, *request.tweet, epochSeconds_());
  if (!translated) {
    return {std::nullopt, parsed ? "v2 status " + std::to_string(parsed->status) +
                                       " without a post the client could read"
                                 : std::string("not an HTTP reply")};
  }
  // Example detail: "v2 status 201, new id 5 -> HTTP/1.1 200 OK (.json form)".
  std::string detail = "v2 status " + std::to_string(parsed->status);
  const QJsonObject data = JsonObjectOf(parsed->body).value(u"data").toObject();
  if (parsed->status == 201) {
    detail += ", new id " + Printable(Utf8Of(data.value(u"id").toString()));
  } else if (parsed->status >= 400) {
    const std::string type = ProblemTypeOf(*parsed);
    if (!type.empty()) detail += ", problem " + type;
  }
  const std::string_view translatedText = *translated;
  // Only the translated reply's status line goes into the detail.
  detail += " -> " + Printable(translatedText.substr(0, translatedText.find("\r\n"))) + " (" +
            (request.xml ? ".xml" : ".json") + " form)";
  return {std::move(translated), detail};
}

}  // namespace

// Builds a separate instance with the caller's clock, apart from the shared one below.
std::unique_ptr<Route> MakeXV2Route(std::function<std::int64_t()> epochSeconds) {
  return std::make_unique<XV2>(std::move(epochSeconds));
}

// The shared instance that the route list expects, built on first call and reading the system
// clock in whole seconds since the epoch.
const Route& XV2Route() {
  static const XV2 route([] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  });
  return route;
}

}  // namespace pellix::proxy
