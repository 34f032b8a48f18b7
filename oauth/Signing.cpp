/*
 * Builds OAuth 1.0 signatures and the Authorization line for one request, from a clock reading,
 * credentials and the request's method, URL, query and form body. SortedParameters gathers the
 * oauth_ parameters and the form pairs into one encoded text, sorts them, and writes them plainly
 * or encoded again for the base string. SigningState holds the nonce, timestamp and signature
 * between calls: Sign runs MakeNonce and MakeTimestamp first because BuildSignatureBase and
 * BuildAuthorizationHeader read those members, then SignBaseString, then the header. NUL ends
 * every input text, so bytes after one are never signed or sent.
 */
#include "oauth/Signing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include "common/AsciiText.h"
#include "common/Base64.h"
#include "common/Sha1.h"
#include "common/Sha256.h"
#include "oauth/ApiHost.h"
#include "oauth/PercentEncode.h"

namespace pellix {
namespace {

// The texts this subsystem handles are C texts: a NUL ends them.
std::string_view UpToNul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Rounds toward negative infinity where C++ division truncates toward zero: FloorDivide(-1500,
// 1000) gives -1 with remainder -500, the signs differ, so the result is -2. Times before 1970
// need this to land in the right second and day.
std::int64_t FloorDivide(std::int64_t numerator, std::int64_t denominator) {
  std::int64_t quotient = numerator / denominator;
  if (numerator % denominator != 0 && (numerator < 0) != (denominator < 0)) --quotient;
  return quotient;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's
// civil_from_days), integers only and valid on both sides of 1970.
CivilDate CivilFromDays(std::int64_t days) {
  // Traced for days 0: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, shiftedMonth 10, so
  // day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  // FloorDivide keeps dayOfEra in [0, 146097) for negative counts as well.
  const std::int64_t era = FloorDivide(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // The year starts in March here, so January and February belong to the next civil year.
  return CivilDate{yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Writes the nonce time text and its NUL into buffer; returns its length.
std::size_t FormatNonceTime(const ClockReading& reading, char (&buffer)[48]) {
  // The offset is added before flooring, so the text shows local time; a reading of -1 ms with
  // offset 0 gives day -1 and second 86399, "1969/12/31-23:59:59".
  const std::int64_t localSeconds =
      FloorDivide(reading.unixMilliseconds + std::int64_t{reading.utcOffsetSeconds} * 1000, 1000);
  const std::int64_t days = FloorDivide(localSeconds, 86400);
  const std::int64_t secondOfDay = localSeconds - days * 86400;
  const CivilDate date = CivilFromDays(days);
  const int length = std::snprintf(
      buffer, sizeof buffer, "%04lld/%02d/%02d-%02d:%02d:%02d", static_cast<long long>(date.year),
      date.month, date.day, static_cast<int>(secondOfDay / 3600),
      static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
  // A failed snprintf yields length 0 rather than a huge size_t.
  return length < 0 ? 0 : static_cast<std::size_t>(length);
}

// The HMAC of method in Base64 (28 or 44 characters and a NUL); both inputs end
// at their first NUL.
void HmacBase64Of(SignatureMethod method, std::string_view message, std::string_view key,
                  char (&output)[64]) {
  message = UpToNul(message);
  key = UpToNul(key);
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* messageBytes = reinterpret_cast<const unsigned char*>(message.data());
  // Lengths go on as 32-bit counts, as the HMAC functions take them.
  const auto keyLength = static_cast<std::uint32_t>(key.size());
  const auto messageLength = static_cast<std::uint32_t>(message.size());
  if (method == SignatureMethod::HmacSha256) {
    HmacSha256Base64(messageBytes, messageLength, keyBytes, keyLength, output);
  } else {
    HmacSha1Base64(messageBytes, messageLength, keyBytes, keyLength, output);
  }
}

// The method as RFC 5849 section 3.4.1.1 wants it: upper case, and encoded, as
// a custom method may hold characters outside the unreserved set.
void AppendMethod(std::string_view method, std::string& output) {
  // One character at a time, so "post" becomes "POST" and a blank in a custom method becomes
  // "%20".
  for (char c : UpToNul(method)) {
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    PercentEncode(std::string_view(&upper, 1), output, false);
  }
}

// A realm as an RFC 7230 quoted-string body: '"' and '\' escaped; control
// characters, which could end the header line, left out.
void AppendQuotedRealm(std::string_view realm, std::string& output) {
  for (char c : UpToNul(realm)) {
    if (IsAsciiControl(c)) continue;
    // For example a"b becomes a\"b, so the realm cannot close its quotes early.
    if (c == '"' || c == '\\') output.push_back('\\');
    output.push_back(c);
  }
}

// One parameter, encoded: text[begin, nameEnd) is the name, text[nameEnd, end) the value.
struct EncodedPair {
  std::uint32_t begin;
  std::uint32_t nameEnd;
  std::uint32_t end;
};

// One more than the number of "&": "a=1&b=2" gives 2 and "a&&" gives 3 even though empty pieces
// are skipped later, so this is only an upper bound; empty text gives 0.
std::size_t FormPieceBound(std::string_view formEncoded) {
  return formEncoded.empty() ? 0
                             : 1 + static_cast<std::size_t>(
                                       std::count(formEncoded.begin(), formEncoded.end(), '&'));
}

// The encoded parameters of one request, sorted as RFC 5849 section 3.4.1.3.2
// orders them. The pairs live in one text and, for the usual handful of query
// and body parameters, an array on the stack, so collecting them costs one allocation.
class SortedParameters {
 public:
  // pairs_ is a span that may point at local_ of this object, so a copy would point into the
  // source.
  SortedParameters(const SortedParameters&) = delete;  // pairs_ may point into local_
  SortedParameters& operator=(const SortedParameters&) = delete;

  SortedParameters(const OAuthParameters& oauth, std::string_view query, std::string_view formBody,
                   const TokenFlow& flow) {
    query = UpToNul(query);
    formBody = UpToNul(formBody);
    // kOAuthCount matches the eight AddOAuth calls below, so together with the form bounds count_
    // can never pass the end of pairs_.
    const std::size_t pieces = kOAuthCount + FormPieceBound(query) + FormPieceBound(formBody);
    if (pieces > local_.size()) heap_.resize(pieces);
    // Pairs hold offsets into text_, not views, so text_ may reallocate while it grows without
    // invalidating them.
    pairs_ = heap_.empty() ? std::span<EncodedPair>(local_) : std::span<EncodedPair>(heap_);

    const std::string_view methodName = SignatureMethodName(oauth.signatureMethod);
    // Encoding can turn one byte into three; a form "%XX" decodes to one byte and encodes back to
    // at most three, so 3 times each input covers every value.
    text_.reserve(kOAuthNamesLength + methodName.size() +
                  3 * (oauth.consumerKey.size() + oauth.nonce.size() + oauth.timestamp.size() +
                       oauth.token.size() + flow.callback.size() + flow.verifier.size() +
                       query.size() + formBody.size()));
    AddOAuth("oauth_consumer_key", oauth.consumerKey);
    AddOAuth("oauth_nonce", oauth.nonce);
    AddOAuth("oauth_signature_method", methodName);
    AddOAuth("oauth_timestamp", oauth.timestamp);
    if (!flow.withoutToken) AddOAuth("oauth_token", oauth.token);
    AddOAuth("oauth_version", "1.0");
    if (!flow.callback.empty()) AddOAuth("oauth_callback", flow.callback);
    if (!flow.verifier.empty()) AddOAuth("oauth_verifier", flow.verifier);
    AddForm(query);
    AddForm(formBody);

    // Trims the span to the pairs actually added: an absent token, callback or verifier, empty
    // pieces and a dropped oauth_signature leave slots unused.
    pairs_ = pairs_.first(count_);
    // Sorted by encoded name, then encoded value, compared byte by byte; repeated pairs stay side
    // by side.
    std::sort(pairs_.begin(), pairs_.end(), [this](const EncodedPair& a, const EncodedPair& b) {
      const int byName = Name(a).compare(Name(b));
      return byName != 0 ? byName < 0 : Value(a) < Value(b);
    });
  }

  // name "=" value, joined with "&".
  void AppendNormalized(std::string& output) const {
    // Two extra bytes a pair, for its "=" and the "&" before it.
    output.reserve(output.size() + text_.size() + 2 * pairs_.size());
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (i != 0) output.push_back('&');
      output.append(Name(pairs_[i])).push_back('=');
      output.append(Value(pairs_[i]));
    }
  }

  // Encoding again turns each "%" into "%25" and the joiners into "%3D" and "%26".
  std::size_t EncodedLengthBound() const { return 3 * text_.size() + 6 * pairs_.size(); }

  // The percent-encoding of what AppendNormalized writes, without the intermediate text.
  void AppendNormalizedEncoded(std::string& output) const {
    output.reserve(output.size() + EncodedLengthBound());
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (i != 0) output.append("%26");
      PercentEncode(Name(pairs_[i]), output, false);
      output.append("%3D");
      PercentEncode(Value(pairs_[i]), output, false);
    }
  }

 private:
  static constexpr std::size_t kOAuthCount = 8;
  // The names and oauth_version's value.
  static constexpr std::size_t kOAuthNamesLength = 90 + 3 + 28;

  std::string_view Name(const EncodedPair& pair) const {
    return std::string_view(text_).substr(pair.begin, pair.nameEnd - pair.begin);
  }
  std::string_view Value(const EncodedPair& pair) const {
    return std::string_view(text_).substr(pair.nameEnd, pair.end - pair.nameEnd);
  }

  void AddOAuth(std::string_view name, std::string_view value) {
    const auto begin = static_cast<std::uint32_t>(text_.size());
    text_.append(name);
    const auto nameEnd = static_cast<std::uint32_t>(text_.size());
    // Names are given as plain unreserved text and appended as they are; only the value is
    // encoded.
    PercentEncode(value, text_, false);
    pairs_[count_++] = EncodedPair{begin, nameEnd, static_cast<std::uint32_t>(text_.size())};
  }

  // application/x-www-form-urlencoded: pieces split at "&", name and value at the first "=".
  void AddForm(std::string_view formEncoded) {
    std::size_t start = 0;
    while (start < formEncoded.size()) {
      std::size_t stop = formEncoded.find('&', start);
      if (stop == std::string_view::npos) stop = formEncoded.size();
      const std::string_view piece = formEncoded.substr(start, stop - start);
      start = stop + 1;
      // "a=1&&b" yields "a=1" and "b"; the empty piece between is skipped, and "b" becomes a name
      // with an empty value.
      if (piece.empty()) continue;
      const std::size_t equals = piece.find('=');
      const auto begin = static_cast<std::uint32_t>(text_.size());
      // With no "=", substr(0, npos) takes the whole piece as the name.
      PercentEncodeFormComponent(piece.substr(0, equals), text_);
      const auto nameEnd = static_cast<std::uint32_t>(text_.size());
      // The signature a request carries cannot sign itself (RFC 5849 section 3.4.1.3.1).
      if (Name(EncodedPair{begin, nameEnd, nameEnd}) == "oauth_signature") {
        // Cuts away the name already written, leaving text_ as it was before this piece.
        text_.resize(begin);
        continue;
      }
      if (equals != std::string_view::npos) {
        PercentEncodeFormComponent(piece.substr(equals + 1), text_);
      }
      pairs_[count_++] = EncodedPair{begin, nameEnd, static_cast<std::uint32_t>(text_.size())};
    }
  }

  std::string text_;
  std::array<EncodedPair, 16> local_{};
  std::vector<EncodedPair> heap_;
  std::span<EncodedPair> pairs_;
  std::size_t count_ = 0;
};

}  // namespace

// The origin has no trailing "/", so EndpointUrl can append a path to it.
std::string DefaultApiOrigin() {
  return "http://" + std::string(ApiHost);
}

std::string EndpointUrl(std::string_view apiOrigin, bool xml) {
  std::string url(apiOrigin);
  url.append(xml ? "/1/statuses/update.xml" : "/1/statuses/update.json");
  return url;
}

std::string NormalizedParameterString(const OAuthParameters& oauth, std::string_view query,
                                      std::string_view formBody, const TokenFlow& flow) {
  std::string normalized;
  // The temporary lives until the end of this statement, long enough for AppendNormalized to read
  // its text.
  SortedParameters(oauth, query, formBody, flow).AppendNormalized(normalized);
  return normalized;
}

std::string SignatureBaseString(const RequestToSign& request, const OAuthParameters& oauth,
                                const TokenFlow& flow) {
  const SortedParameters parameters(oauth, request.query, request.formBody, flow);
  std::string base;
  // Method and URL may triple in size when encoded; the 2 is for the two "&".
  base.reserve(3 * request.method.size() + 3 * request.baseUrl.size() + 2 +
               parameters.EncodedLengthBound());
  AppendMethod(request.method, base);
  base.push_back('&');
  PercentEncode(request.baseUrl, base, false);
  base.push_back('&');
  parameters.AppendNormalizedEncoded(base);
  return base;
}

std::string SigningKey(std::string_view consumerSecret, std::string_view tokenSecret) {
  std::string key;
  // The "&" is always written: an empty token secret still gives "secret&", as PLAINTEXT and HMAC
  // keys need.
  key.reserve(3 * (consumerSecret.size() + tokenSecret.size()) + 1);
  PercentEncode(consumerSecret, key, false);
  key.push_back('&');
  PercentEncode(tokenSecret, key, false);
  return key;
}

std::string HmacSha1Signature(std::string_view baseString, std::string_view key) {
  char signature[64];
  HmacBase64Of(SignatureMethod::HmacSha1, baseString, key, signature);
  // HmacBase64Of ends the text with a NUL, and the std::string is built up to it.
  return signature;
}

std::string NonceTimeText(const ClockReading& reading) {
  char text[48];
  // Only the length snprintf reported is copied, not the whole buffer.
  return std::string(text, FormatNonceTime(reading, text));
}

SigningState::SigningState(Clock clock)
    : NonceCounter(kNonceCounterStart), clock_(std::move(clock)) {}

void SigningState::MakeNonce() {
  char timeText[48];
  FormatNonceTime(clock_(), timeText);
  // Wraps instead of overflowing; a run would need two billion requests to get there.
  NonceCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(NonceCounter) + 1u);
  char counterText[16];
  *std::to_chars(counterText, counterText + sizeof counterText - 1, NonceCounter).ptr = '\0';
  char digest[64];
  HmacSha1Base64(timeText, counterText, digest);
  // Dropping "+", "/" and "=" leaves letters and digits, which no encoding changes.
  CurrentNonce.clear();
  // Cleared first because PercentEncode appends.
  PercentEncode(digest, CurrentNonce, true);
}

void SigningState::MakeTimestamp() {
  // OAuth wants seconds since the epoch in UTC (RFC 5849 section 3.3); the
  // fraction is dropped, rounding down also before 1970.
  const std::int64_t seconds = FloorDivide(clock_().unixMilliseconds, 1000);
  char text[24];
  // An int64 needs at most 20 characters, within the 24 of text.
  CurrentTimestamp.assign(text, std::to_chars(text, text + sizeof text, seconds).ptr);
}

std::string SigningState::BuildSignatureBase(const Credentials& credentials,
                                             const RequestToSign& request,
                                             SignatureMethod method) const {
  // Default realm and token flow; the realm never takes part in the base string anyway.
  return BuildSignatureBase(credentials, request, SigningOptions(method));
}

std::string SigningState::BuildSignatureBase(const Credentials& credentials,
                                             const RequestToSign& request,
                                             const SigningOptions& options) const {
  // The consumer key and access token come from the credentials, the nonce and timestamp from the
  // last MakeNonce and MakeTimestamp.
  return SignatureBaseString(
      request,
      OAuthParameters{credentials.ConsumerKey, CurrentNonce, CurrentTimestamp,
                      credentials.AccessToken, options.method},
      options.flow);
}

void SigningState::SignBaseString(std::string_view baseString, std::string_view key,
                                  SignatureMethod method) {
  // Cleared because both branches append through PercentEncode.
  CurrentSignature.clear();
  if (method == SignatureMethod::Plaintext) {
    // For example key "cs&ts" becomes "cs%26ts".
    PercentEncode(key, CurrentSignature, false);
    return;
  }
  char signature[64];
  HmacBase64Of(method, baseString, key, signature);
  // Base64 may hold "+", "/" and "=", which become "%2B", "%2F" and "%3D" in the header.
  PercentEncode(signature, CurrentSignature, false);
}

std::string SigningState::BuildAuthorizationHeader(const Credentials& credentials,
                                                   const SigningOptions& options) const {
  // The nonce, timestamp and signature are held encoded already; the rest is
  // encoded here and may take three bytes for one.
  constexpr std::string_view kFixed =
      "Authorization: OAuth realm=\"\", oauth_nonce=\"\", oauth_signature_method=\"\", "
      "oauth_timestamp=\"\", oauth_consumer_key=\"\", oauth_token=\"\", oauth_signature=\"\", "
      "oauth_version=\"1.0\"";
  const std::string_view methodName = SignatureMethodName(options.method);
  std::string line;
  // Escaping can at most double the realm; the nonce, timestamp and signature are already encoded,
  // and 40 bytes cover the optional parameter names.
  line.reserve(kFixed.size() + 2 * options.realm.size() + CurrentNonce.size() +
               3 * methodName.size() + CurrentTimestamp.size() +
               3 * (credentials.ConsumerKey.size() + credentials.AccessToken.size() +
                    options.flow.callback.size() + options.flow.verifier.size()) +
               CurrentSignature.size() + 40);
  line.append("Authorization: OAuth ");
  // A realm whose first byte is NUL counts as empty, so no realm="" is written.
  if (!UpToNul(options.realm).empty()) {
    line.append("realm=\"");
    AppendQuotedRealm(options.realm, line);
    line.append("\", ");
  }
  line.append("oauth_nonce=\"").append(CurrentNonce);
  line.append("\", oauth_signature_method=\"");
  PercentEncode(methodName, line, false);
  line.append("\", oauth_timestamp=\"").append(CurrentTimestamp);
  line.append("\", oauth_consumer_key=\"");
  PercentEncode(credentials.ConsumerKey, line, false);
  if (!options.flow.withoutToken) {
    line.append("\", oauth_token=\"");
    PercentEncode(credentials.AccessToken, line, false);
  }
  if (!options.flow.callback.empty()) {
    line.append("\", oauth_callback=\"");
    PercentEncode(options.flow.callback, line, false);
  }
  if (!options.flow.verifier.empty()) {
    line.append("\", oauth_verifier=\"");
    PercentEncode(options.flow.verifier, line, false);
  }
  line.append("\", oauth_signature=\"").append(CurrentSignature);
  line.append("\", oauth_version=\"1.0\"");
  return line;
}

SignedRequest SigningState::Sign(const Credentials& credentials, const RequestToSign& request,
                                 const SigningOptions& options) {
  // Both must come first: BuildSignatureBase and BuildAuthorizationHeader read CurrentNonce and
  // CurrentTimestamp.
  MakeNonce();
  MakeTimestamp();
  SignedRequest result;
  // PLAINTEXT signs nothing, so it has no base string to build.
  if (options.method != SignatureMethod::Plaintext) {
    result.baseString = BuildSignatureBase(credentials, request, options);
  }
  // For PLAINTEXT baseString is still empty, and SignBaseString does not read it then.
  SignBaseString(result.baseString,
                 SigningKey(credentials.ConsumerSecret, credentials.AccessTokenSecret),
                 options.method);
  // Comes last, since it reads CurrentSignature as SignBaseString left it.
  result.authorizationLine = BuildAuthorizationHeader(credentials, options);
  return result;
}

}  // namespace pellix
