#include "proxy/rules/ApiReplies.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/AsciiText.h"
#include "oauth/PercentEncode.h"
#include "proxy/rules/Forms.h"
#include "proxy/rules/JsonText.h"

namespace pellix::proxy {

namespace {

constexpr std::size_t kShownBytes = 200;
constexpr std::string_view kBlot = "****";

// Characters that end or pad a line, shown as one blank: the C0 ones, NEL,
// and Unicode's line and paragraph separators.
bool IsBreakOrBlank(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Characters a terminal acts on or that reorder what follows them: the C0
// and C1 controls and DEL (ESC and CSI start escape sequences), the
// bidirectional marks, embeddings, overrides and isolates, and U+FFFD, which
// QString::fromUtf8 puts for each byte that is not UTF-8.
bool IsShownAsQuestionMark(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFFFD;
}

std::size_t Utf8Length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The text as one printable line of at most kShownBytes bytes of UTF-8.
std::string OneLine(const QString& text) {
  QString out;
  std::size_t bytes = 0;
  bool blankDue = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar unit = text.at(i);
    char32_t c = unit.unicode();
    if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      c = QChar::surrogateToUcs4(unit, text.at(++i));
    } else if (unit.isSurrogate()) {
      c = 0xFFFD;  // a lone half, as a JSON "\ud800" gives: no character at all
    }
    if (IsBreakOrBlank(c)) {
      blankDue = !out.isEmpty();
      continue;
    }
    if (IsShownAsQuestionMark(c)) c = '?';
    const std::size_t length = Utf8Length(c) + (blankDue ? 1 : 0);
    if (bytes + length > kShownBytes) break;  // cut before a character, never inside one
    if (blankDue) out += QLatin1Char(' ');
    blankDue = false;
    if (c > 0xFFFF) {
      out += QChar(QChar::highSurrogate(c));
      out += QChar(QChar::lowSurrogate(c));
    } else {
      out += QChar(static_cast<char16_t>(c));
    }
    bytes += length;
  }
  return Utf8Of(out);
}

// The first kShownBytes bytes, less the start of a character the cut splits,
// which would otherwise show as a '?' that is not in the body.
std::string_view ShownPrefix(std::string_view body) {
  if (body.size() <= kShownBytes) return body;
  std::size_t cut = kShownBytes;
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80;
  };
  // A UTF-8 character has at most three continuation bytes.
  while (cut > kShownBytes - 3 && continuation(cut)) --cut;
  if (continuation(cut)) cut = kShownBytes;  // not UTF-8 here anyway
  return body.substr(0, cut);
}

// The occurrences of the secrets blotted, overlapping ones as one.
std::string BlotOccurrences(std::string_view text, const std::vector<std::string_view>& secrets) {
  std::vector<bool> covered(text.size(), false);
  for (const std::string_view secret : secrets) {
    std::size_t coveredTo = 0;
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      for (std::size_t i = std::max(at, coveredTo); i < at + secret.size(); ++i) covered[i] = true;
      coveredTo = at + secret.size();
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out += text[i];
    } else if (i == 0 || !covered[i - 1]) {
      out += kBlot;
    }
  }
  return out;
}

// A string member that says something: not one of blanks and line breaks alone.
std::string Said(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isString()) return {};
  std::string text = Utf8Of(value.toString());
  return TrimAsciiWhitespace(text).empty() ? std::string() : text;
}

// A problem object's words (RFC 9457 section 3.1, as X writes them): "title:
// detail", or the one of the two that says something when the other does not
// or says the same.
std::string ProblemWords(const QJsonObject& object) {
  const std::string title = Said(object, "title");
  const std::string detail = Said(object, "detail");
  if (title.empty() || detail == title) return detail;
  if (detail.empty()) return title;
  return title + ": " + detail;
}

}  // namespace

std::optional<TokenReply> ParseTokenReply(std::string_view body) {
  body = TrimAsciiWhitespace(body);  // a line break after the form is no part of it
  for (const char c : body) {
    // What a form encoder writes: printable ASCII, blanks as "+".
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  std::optional<std::string> token, secret, confirmed, screenName, userId;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 5> targets = {{
      {"oauth_token", &token},
      {"oauth_token_secret", &secret},
      {"oauth_callback_confirmed", &confirmed},
      {"screen_name", &screenName},
      {"user_id", &userId},
  }};
  for (FormField& field : ReadUrlEncodedForm(body).fields) {
    for (const auto& [name, slot] : targets) {
      if (field.name == name && !*slot) *slot = std::move(field.value);
    }
  }
  if (!token || token->empty() || !secret || secret->empty()) return std::nullopt;
  TokenReply reply;
  reply.token = std::move(*token);
  reply.tokenSecret = std::move(*secret);
  // RFC 5849 section 2.1: the parameter "MUST be present and set to true".
  reply.callbackConfirmed = confirmed == "true";
  reply.screenName = screenName.value_or("");
  reply.userId = userId.value_or("");
  return reply;
}

std::optional<std::string> AccountName(std::string_view body) {
  const QJsonObject object = JsonObjectOf(body);
  const std::array<QJsonValue, 3> candidates = {
      object.value(QLatin1String("data")).toObject().value(QLatin1String("username")),
      object.value(QLatin1String("screen_name")),
      object.value(QLatin1String("username")),
  };
  for (const QJsonValue& name : candidates) {
    if (name.isString() && !name.toString().isEmpty()) return Utf8Of(name.toString());
  }
  return std::nullopt;
}

std::string ApiRefusalWords(std::string_view body) {
  const QJsonObject object = JsonObjectOf(body);
  if (std::string words = ProblemWords(object); !words.empty()) return words;
  for (const QJsonValue error : object.value(QLatin1String("errors")).toArray()) {
    const QJsonObject entry = error.toObject();
    if (std::string message = Said(entry, "message"); !message.empty()) return message;
    if (std::string words = ProblemWords(entry); !words.empty()) return words;
  }
  return {};
}

std::string RefusalMessage(std::string_view body) {
  if (const std::string words = ApiRefusalWords(body); !words.empty()) {
    // Blanks collapse before the cut, so the line shows as many words as fit.
    std::string line =
        OneLine(QString::fromUtf8(words.data(), static_cast<qsizetype>(words.size())));
    if (!line.empty()) return line;
  }
  const std::string_view shown = ShownPrefix(body);
  return OneLine(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
}

std::string ShownText(std::string_view text) {
  const std::string_view shown = ShownPrefix(text);
  return OneLine(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
}

std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> forms = {std::string(secret)};
  const auto add = [&forms](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  };
  for (const HexCase hexCase : {HexCase::Upper, HexCase::Lower}) {
    const std::string once = PercentEncodeEveryByte(secret, PercentStyle::Uri, hexCase);
    add(once);
    add(PercentEncodeEveryByte(once, PercentStyle::Uri, hexCase));
    const std::string form = PercentEncodeEveryByte(secret, PercentStyle::Form, hexCase);
    add(form);
    add(PercentEncodeEveryByte(form, PercentStyle::Uri, hexCase));
  }
  return forms;
}

std::string BlotOut(std::string_view text, std::span<const std::string_view> secrets) {
  std::vector<std::string> forms;
  for (const std::string_view secret : secrets) {
    if (secret.find_first_not_of('*') == std::string_view::npos) continue;
    for (std::string& form : SecretForms(secret)) forms.push_back(std::move(form));
  }
  // Longer forms first: a blot of one never leaves part of a longer one.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::vector<std::string_view> hidden(forms.begin(), forms.end());
  if (hidden.empty()) return std::string(text);

  // A secret that holds '*' can reappear from a blot and its neighbours ("b*"
  // in "bb*" gives "b****"). Pushing the bytes one at a time and blotting each
  // occurrence as it ends leaves none: whatever was pushed before holds none.
  // Every blot takes away a byte other than '*' for four '*', so it ends.
  const std::string firstPass = BlotOccurrences(text, hidden);
  std::string pending(firstPass.rbegin(), firstPass.rend());
  std::string out;
  out.reserve(firstPass.size());
  while (!pending.empty()) {
    out += pending.back();
    pending.pop_back();
    for (const std::string_view secret : hidden) {
      if (std::string_view(out).ends_with(secret)) {
        out.resize(out.size() - secret.size());
        pending.append(kBlot);
        break;
      }
    }
  }
  return out;
}

}  // namespace pellix::proxy
