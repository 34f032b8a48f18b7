#include "proxy/XV2Route.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <array>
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

constexpr char32_t kReplacement = 0xFFFD;

// The code point at text[at] and its length in bytes; nothing for a byte that
// does not start a well-formed sequence (no overlongs, no surrogates, at most
// U+10FFFF: RFC 3629 section 4).
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
  bool ok = false;
};

CodePoint DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length, true};
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint point = DecodeUtf8(text, at);
    if (!point.ok) return false;
    at += point.length;
  }
  return true;
}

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
    const bool xmlChar = c == '\t' || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                         (c >= 0x10000 && c <= 0x10FFFF);
    if (xmlChar) AppendUtf8(out, c);
  });
  return out;
}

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
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  return std::string(digits);
}

// The reason phrase as a status line may hold it (RFC 9112 section 4): no
// control characters but the tab.
std::string CleanReason(std::string_view reason) {
  std::string out;
  for (char c : reason) {
    if (IsQuotedTextChar(c)) out += c;
  }
  return out;
}

// The API's own words for a refusal (the v2 problem object, or the older errors
// list), else the reason phrase.
std::string ErrorMessage(const ParsedReply& reply) {
  const QJsonObject object = JsonObjectOf(reply.body);
  for (const char* key : {"detail", "title"}) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString() && !value.toString().isEmpty()) return Utf8Of(value.toString());
  }
  for (const QJsonValue error : object.value(QLatin1String("errors")).toArray()) {
    const QJsonValue message = error.toObject().value(QLatin1String("message"));
    if (message.isString() && !message.toString().isEmpty()) return Utf8Of(message.toString());
  }
  const std::string reason = CleanReason(reply.reason);
  return reason.empty() ? "HTTP " + std::to_string(reply.status) : reason;
}

bool PassedOn(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {
      "x-rate-limit-limit", "x-rate-limit-remaining", "x-rate-limit-reset", "retry-after"};
  return std::any_of(kNames.begin(), kNames.end(), [name](std::string_view known) {
    return EqualsIgnoringAsciiCase(name, known);
  });
}

std::string StatusJson(std::string_view id, std::string_view text, std::string_view replyTo) {
  std::string out = "{\"id\":" + *IdNumber(id) + ",\"id_str\":" + JsonString(id) +
                    ",\"text\":" + JsonString(text);
  if (!replyTo.empty()) {
    // A reply id that is no number can only be given as text.
    if (const auto number = IdNumber(replyTo)) out += ",\"in_reply_to_status_id\":" + *number;
    out += ",\"in_reply_to_status_id_str\":" + JsonString(replyTo);
  }
  return out + "}";
}

std::string StatusXml(std::string_view id, std::string_view text, std::string_view replyTo) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<status>\r\n"
      "  <id>" +
      std::string(id) + "</id>\r\n  <text>" + XmlText(text) + "</text>\r\n";
  if (!replyTo.empty()) {
    out += "  <in_reply_to_status_id>" + XmlText(replyTo) + "</in_reply_to_status_id>\r\n";
  }
  return out + "</status>\r\n\r\n";
}

std::string ErrorJson(int status, std::string_view message) {
  return "{\"errors\":[{\"code\":" + std::to_string(status) +
         ",\"message\":" + JsonString(message) + "}]}";
}

// The layout of the proxy's own error replies.
std::string ErrorXml(std::string_view message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<hash>\r\n"
         "  <request>/1/statuses/update.xml</request>\r\n"
         "  <error>" +
         XmlText(message) + "</error>\r\n</hash>\r\n\r\n";
}

}  // namespace

TweetRequest MapStatusUpdate(const std::vector<FormField>& fields) {
  TweetRequest out;
  std::optional<std::string> status, replyTo, excludeIds, mediaIds, placeId;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 5> targets = {{
      {"status", &status},
      {"in_reply_to_status_id", &replyTo},
      {"exclude_reply_user_ids", &excludeIds},
      {"media_ids", &mediaIds},
      {"place_id", &placeId},
  }};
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
  if (replyTo) out.inReplyToStatusId = *replyTo;
  if (!status) {
    out.problem = TweetProblem::NoStatus;
    return out;
  }
  for (const auto& [name, value] : targets) {
    if (*value && !IsValidUtf8(**value)) {
      out.problem = TweetProblem::BadUtf8;
      return out;
    }
  }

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

std::optional<std::string> TranslateV2Reply(const ParsedReply& reply, bool xml,
                                            const TweetRequest& request) {
  // A reply the client can be given a body with (RFC 9110 sections 15.3.5, 15.4.5).
  if (reply.status < 200 || reply.status > 599 || reply.status == 204 || reply.status == 304) {
    return std::nullopt;
  }
  std::string statusLine;
  std::string body;
  if (reply.status == 201) {
    // The id stays text: a double holds 53 bits, tweet ids need 64.
    const QJsonObject data = JsonObjectOf(reply.body).value(QLatin1String("data")).toObject();
    const QJsonValue id = data.value(QLatin1String("id"));
    if (!id.isString()) return std::nullopt;
    const std::string idText = Utf8Of(id.toString());
    if (!IdNumber(idText)) return std::nullopt;
    const std::string text = Utf8Of(data.value(QLatin1String("text")).toString());
    statusLine = "200 OK";
    body = xml ? StatusXml(idText, text, request.inReplyToStatusId)
               : StatusJson(idText, text, request.inReplyToStatusId);
  } else {
    statusLine = std::to_string(reply.status) + " " + CleanReason(reply.reason);
    const std::string message = ErrorMessage(reply);
    body = xml ? ErrorXml(message) : ErrorJson(reply.status, message);
  }

  std::string out = "HTTP/1.1 " + statusLine + "\r\n";
  out += xml ? "Content-Type: application/xml; charset=utf-8\r\n"
             : "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // This route closes after each reply (RFC 9112 section 9.6).
  out += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) {
    const bool oneLine = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (PassedOn(name) && oneLine) out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  return out + body;
}

// ---- The route --------------------------------------------------------------------

namespace {

bool IsMultipartForm(std::string_view contentType) {
  const std::string_view type = TrimControlsAndSpace(contentType.substr(0, contentType.find(';')));
  return EqualsIgnoringAsciiCase(type, "multipart/form-data");
}

class XV2 final : public Route {
 public:
  std::string_view Name() const override { return "x-v2"; }
  RequestShape Shape() const override { return RequestShape::StatusUpdate; }
  LineRole RoleOf(std::string_view line, bool /*first*/) const override {
    return StatusUpdateLineRole(line);
  }
  Rewrite CreateRequest(std::string_view request, const Authorized& authorized,
                        const RewriteContext& context) const override;
  // The reply is read whole and translated; the connection ends with it.
  ReplyMode ProcessHeader(const Rewrite& /*request*/) const override { return ReplyMode::Gather; }
  FinalReply Finalize(const Rewrite& request, std::string_view wholeReply) const override;
  std::string Describe(const Rewrite& /*request*/) const override { return std::string(Name()); }
};

Rewrite XV2::CreateRequest(std::string_view request, const Authorized& authorized,
                           const RewriteContext& context) const {
  const ApiOrigin& api = *context.api;
  Rewrite out;
  const RequestParts parts = SplitRequest(request);
  const std::vector<std::string> lines = SplitRequestLines(parts.head);

  std::optional<std::size_t> requestLine;
  for (std::size_t i = 0; i < lines.size() && !requestLine; ++i) {
    if (StatusUpdateLineRole(lines[i]) == LineRole::RequestLine) requestLine = i;
  }
  out.xml = !requestLine || lines[*requestLine].find(".json") == std::string::npos;
  if (!requestLine) out.replies.push_back(LocalReply::MethodNotAllowed);

  // The form the post is made of.
  const std::optional<std::string_view> contentType = HeaderValue(parts.head, "Content-Type");
  if (out.replies.empty()) {
    FormFields form;
    if (contentType && IsMultipartForm(*contentType)) {
      form = ReadMultipartForm(*contentType, parts.body);
    } else if (!contentType || IsFormMediaType(*contentType)) {
      // The body line, as the 1.1 endpoints took it.
      std::string text(parts.body);
      if (!text.ends_with(kCrLf)) text += kCrLf;
      std::vector<std::string> bodyLines = SplitRequestLines(text);
      form = ReadUrlEncodedForm(bodyLines.empty() ? std::string() : bodyLines.front());
    } else {
      form.problem = FormProblem::Malformed;  // not a form: no status update in it
    }
    if (form.problem == FormProblem::FileUpload) {
      out.replies.push_back(LocalReply::MediaUnsupported);
    } else if (form.problem != FormProblem::None) {
      out.replies.push_back(LocalReply::BadRequest);
    } else {
      out.tweet = MapStatusUpdate(form.fields);
      if (out.tweet->problem != TweetProblem::None) out.replies.push_back(LocalReply::BadRequest);
    }
    // A refused form ends the connection; a refused credential keeps it.
    out.outcome = out.replies.empty() ? RewriteOutcome::Forward : RewriteOutcome::AnswerAndClose;
  }
  if (!out.ForwardOk()) {
    out.shownLines = ShownWithoutTokens(lines, authorized.lines());
    out.RequestBody = std::string(parts.body);
    out.tweet.reset();
    return out;
  }

  const std::string& json = out.tweet->json;
  UpstreamHeader header =
      BuildUpstreamHeader(lines, *this, api,
                          {*requestLine,
                           "POST /2/tweets HTTP/1.1",
                           {{"Content-Type", "Content-Type: application/json"},
                            {"Content-Length", "Content-Length: " + std::to_string(json.size())}}});
  std::vector<std::string> sent = std::move(header.lines);
  const std::optional<std::size_t> authorizationAt = header.authorizationAt;
  out.droppedFieldNames = std::move(header.droppedFieldNames);

  // A JSON body takes no part in the signature (RFC 5849 section 3.4.1.3.1).
  const std::string url = api.Text() + "/2/tweets";
  sent[*authorizationAt] = context.sign(RequestToSign{"POST", url, "", ""});
  out.RequestBody = json;
  sent.emplace_back();
  out.shownLines = sent;
  AddHeaderTexts({sent.begin(), sent.end() - 1}, out.upstream);
  if (!json.empty()) out.upstream.push_back(json);
  return out;
}

FinalReply XV2::Finalize(const Rewrite& request, std::string_view wholeReply) const {
  const std::optional<ParsedReply> parsed = ParseReply(wholeReply, request.kind);
  std::optional<std::string> translated;
  if (parsed) translated = TranslateV2Reply(*parsed, request.xml, *request.tweet);
  if (!translated) {
    return {std::nullopt, parsed ? "v2 status " + std::to_string(parsed->status) +
                                       " without a post the client could read"
                                 : std::string("not an HTTP reply")};
  }
  std::string detail = "v2 status " + std::to_string(parsed->status);
  if (parsed->status == 201) {
    const QByteArray body(parsed->body.data(), static_cast<qsizetype>(parsed->body.size()));
    const QJsonObject data = QJsonDocument::fromJson(body).object().value(u"data").toObject();
    detail += ", new id " + data.value(u"id").toString().toStdString();
  }
  const std::string_view translatedText = *translated;
  detail += " -> " + Printable(translatedText.substr(0, translatedText.find("\r\n"))) + " (" +
            (request.xml ? ".xml" : ".json") + " form)";
  return {std::move(translated), detail};
}

}  // namespace

const Route& XV2Route() {
  static const XV2 route;
  return route;
}

}  // namespace pellix::proxy
