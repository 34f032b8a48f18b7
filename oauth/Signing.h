#pragma once
// OAuth 1.0 HMAC-SHA1 signing of one status update (RFC 5849).

#include <cstdint>
#include <string>
#include <string_view>

#include "Clock.h"

namespace pellix {

// The five credential texts, in this order.
struct Credentials {
  std::string_view AppName;
  std::string_view ConsumerKey;
  std::string_view ConsumerSecret;
  std::string_view AccessToken;
  std::string_view AccessTokenSecret;
};

enum class SignatureMethod { HmacSha1, HmacSha256, Plaintext };
// "HMAC-SHA1", "HMAC-SHA256", "PLAINTEXT"
std::string_view SignatureMethodName(SignatureMethod method);

// What one signature covers (RFC 5849 section 3.4.1).
struct RequestToSign {
  std::string_view method;
  std::string_view baseUrl;
  std::string_view query;
  std::string_view formBody;
};

struct SigningOptions {
  SignatureMethod method = SignatureMethod::HmacSha1;
  std::string_view realm;
};

struct SignedRequest {
  std::string authorizationLine;
  std::string baseString;
};

// "http://" ApiHost "/1/statuses/update.xml" or ".json".
std::string EndpointUrl(bool xml);

// The protocol parameters that vary per request; oauth_signature_method is
// always "HMAC-SHA1" and oauth_version always "1.0".
struct OAuthParameters {
  std::string_view consumerKey;
  std::string_view nonce;
  std::string_view timestamp;
  std::string_view token;
};

// The normalized request parameters of RFC 5849 section 3.4.1.3.2: the six
// oauth_ parameters and the pairs of formBody (application/x-www-form-urlencoded,
// up to its first NUL), each name and value percent-encoded, sorted by name and
// then value, joined with "=" and "&". In formBody "+" is a blank and "%XX" a
// byte; a "%" without two hexadecimal digits after it is kept as a literal "%",
// an empty piece between two "&" is skipped, and a piece without "=" is a name
// with an empty value.
std::string NormalizedParameterString(const OAuthParameters& oauth, std::string_view formBody);

// The signature base string of RFC 5849 section 3.4.1.1:
// method "&" encode(url) "&" encode(NormalizedParameterString(oauth, formBody)).
// url must already be in the form of section 3.4.1.2 (lower-case scheme and
// host, no default port, no query).
std::string SignatureBaseString(std::string_view method, std::string_view url,
                                const OAuthParameters& oauth, std::string_view formBody);

// RFC 5849 section 3.4.2: encode(consumerSecret) "&" encode(tokenSecret).
std::string SigningKey(std::string_view consumerSecret, std::string_view tokenSecret);

// The Base64 text of HMAC-SHA1(key, baseString), 28 characters, not percent-encoded.
// Both inputs end at their first NUL.
std::string HmacSha1Signature(std::string_view baseString, std::string_view key);

// The local time of reading as "yyyy/mm/dd-hh:nn:ss", the message the nonce is made of.
std::string NonceTimeText(const ClockReading& reading);

// Every run starts its nonce counter here, so every run repeats the same counter sequence.
inline constexpr std::int32_t kNonceCounterStart = 5171234;

// The nonce, timestamp and signature of the request being signed. The proxy
// owns one; every signed request overwrites the three texts.
class SigningState {
 public:
  explicit SigningState(Clock clock = SystemClockReading, std::string apiOrigin = {});
  SignedRequest Sign(const Credentials& credentials, const RequestToSign& request,
                     const SigningOptions& options);

  // HMAC-SHA1 of the local time text keyed with the next counter value, in
  // Base64 with every character outside the unreserved set dropped.
  void MakeNonce();
  // Seconds since 1970-01-01 00:00:00 UTC, rounded down.
  void MakeTimestamp();
  // Reads CurrentNonce and CurrentTimestamp.
  std::string BuildSignatureBase(const Credentials& credentials, std::string_view body,
                                 bool xml) const;
  // key is the signing key as SigningKey makes it; CurrentSignature becomes the
  // percent-encoded Base64 signature.
  void SignBaseString(std::string_view baseString, std::string_view key);
  // Reads CurrentNonce, CurrentTimestamp and CurrentSignature.
  std::string BuildAuthorizationHeader(const Credentials& credentials, std::string_view body) const;

  // The whole sequence for one request; returns the Authorization line
  // (no line break).
  std::string SignRequest(const Credentials& credentials, std::string_view body, bool xml);

  std::string CurrentNonce;
  std::string CurrentTimestamp;
  std::string CurrentSignature;
  std::int32_t NonceCounter;

 private:
  Clock clock_;
};

}  // namespace pellix
