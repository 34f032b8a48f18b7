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

// "http://" ApiHost "/1/statuses/update.xml" or ".json".
std::string EndpointUrl(bool xml);

// The nonce, timestamp and signature of the request being signed. The proxy
// owns one; every signed request overwrites the three texts.
class SigningState {
 public:
  explicit SigningState(Clock clock = SystemClockReading);

  void MakeNonce();
  void MakeTimestamp();
  // Reads CurrentNonce and CurrentTimestamp.
  std::string BuildSignatureBase(const Credentials& credentials, std::string_view body,
                                 bool xml) const;
  void SignBaseString(std::string_view baseString, std::string_view key);
  // Reads CurrentNonce, CurrentTimestamp and CurrentSignature.
  std::string BuildAuthorizationHeader(const Credentials& credentials,
                                       std::string_view body) const;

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
