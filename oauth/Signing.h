#pragma once
// OAuth 1.0 signing of one request (RFC 5849): HMAC-SHA1, HMAC-SHA256 or
// PLAINTEXT, for any method, URL, query and form body.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/SignatureMethod.h"
#include "oauth/Clock.h"

namespace pellix {

// The five credential texts, in this order.
struct Credentials {
  std::string_view AppName;
  std::string_view ConsumerKey;
  std::string_view ConsumerSecret;
  std::string_view AccessToken;
  std::string_view AccessTokenSecret;
};

// "http://" ApiHost: the API the proxy signs for unless told otherwise.
std::string DefaultApiOrigin();

// apiOrigin + "/1/statuses/update.xml" or ".json".
std::string EndpointUrl(std::string_view apiOrigin, bool xml);

// The token flow of RFC 5849 section 2: a temporary-credential request has
// no token and an oauth_callback; a token request adds oauth_verifier. Every
// other request has neither.
struct TokenFlow {
  bool withoutToken = false;  // no oauth_token at all, not even an empty one
  std::string_view callback;  // oauth_callback when non-empty
  std::string_view verifier;  // oauth_verifier when non-empty
};

// The protocol parameters that vary per request; oauth_version is always "1.0".
struct OAuthParameters {
  std::string_view consumerKey;
  std::string_view nonce;
  std::string_view timestamp;
  std::string_view token;
  SignatureMethod signatureMethod = SignatureMethod::HmacSha1;
};

// What one signature covers (RFC 5849 section 3.4.1).
struct RequestToSign {
  std::string_view method;    // as sent, e.g. "POST", "GET"
  std::string_view baseUrl;   // base string URI (section 3.4.1.2): scheme://host[:port]/path, no
                              // query; the caller has already lower-cased scheme and host and
                              // dropped a default port
  std::string_view query;     // the request target's query without "?", may be empty
  std::string_view formBody;  // an application/x-www-form-urlencoded body; empty for any other body
};

struct SigningOptions {
  SigningOptions(SignatureMethod method = SignatureMethod::HmacSha1, std::string_view realm = {},
                 TokenFlow flow = {})
      : method(method), realm(realm), flow(flow) {}

  SignatureMethod method;
  std::string_view
      realm;  // non-empty: realm="<realm>" as the header's first parameter, never signed
  TokenFlow flow;
};

struct SignedRequest {
  std::string authorizationLine;  // "Authorization: OAuth ..." with no line break
  std::string baseString;         // the signature base string; empty for PLAINTEXT, which has none
};

// The normalized request parameters of RFC 5849 section 3.4.1.3.2: the pairs
// of query and of formBody (each application/x-www-form-urlencoded, up to its
// first NUL) and the six oauth_ parameters, each name and value
// percent-encoded, sorted by name and then value, joined with "=" and "&". In
// query and formBody "+" is a blank and "%XX" a byte; a "%" without two
// hexadecimal digits after it is kept as a literal "%", an empty piece between
// two "&" is skipped, a piece without "=" is a name with an empty value, and a
// pair named oauth_signature is left out (section 3.4.1.3.1). Repeated pairs
// are all kept.
std::string NormalizedParameterString(const OAuthParameters& oauth, std::string_view query,
                                      std::string_view formBody, const TokenFlow& flow = {});

// The signature base string of RFC 5849 section 3.4.1.1:
// encode(upper-case method) "&" encode(baseUrl) "&" encode(normalized parameters).
std::string SignatureBaseString(const RequestToSign& request, const OAuthParameters& oauth,
                                const TokenFlow& flow = {});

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
  explicit SigningState(Clock clock = SystemClockReading);

  // HMAC-SHA1 of the local time text keyed with the next counter value, in
  // Base64 with every character outside the unreserved set dropped.
  void MakeNonce();
  // Seconds since 1970-01-01 00:00:00 UTC, rounded down.
  void MakeTimestamp();
  // Reads CurrentNonce and CurrentTimestamp.
  std::string BuildSignatureBase(const Credentials& credentials, const RequestToSign& request,
                                 SignatureMethod method) const;
  // The same with the token flow's parameters of options.
  std::string BuildSignatureBase(const Credentials& credentials, const RequestToSign& request,
                                 const SigningOptions& options) const;
  // key is the signing key as SigningKey makes it; CurrentSignature becomes the
  // percent-encoded signature: Base64 of the MAC, or for PLAINTEXT the key itself
  // (RFC 5849 section 3.4.4), in which case baseString is not read.
  void SignBaseString(std::string_view baseString, std::string_view key,
                      SignatureMethod method = SignatureMethod::HmacSha1);
  // Reads CurrentNonce, CurrentTimestamp and CurrentSignature; every value is
  // percent-encoded (RFC 5849 section 3.5.1).
  std::string BuildAuthorizationHeader(const Credentials& credentials,
                                       const SigningOptions& options) const;

  // The whole sequence for any request: MakeNonce, MakeTimestamp, BuildSignatureBase,
  // SignBaseString, BuildAuthorizationHeader.
  SignedRequest Sign(const Credentials& credentials, const RequestToSign& request,
                     const SigningOptions& options);

  std::string CurrentNonce;
  std::string CurrentTimestamp;
  std::string CurrentSignature;
  std::int32_t NonceCounter;

 private:
  Clock clock_;
};

}  // namespace pellix
