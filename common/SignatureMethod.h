#pragma once
// The OAuth 1.0 signature methods (RFC 5849 section 3.4) and their names, as
// the settings file and the Authorization header write them.

#include <string_view>

namespace pellix {

enum class SignatureMethod { HmacSha1, HmacSha256, Plaintext };

// "HMAC-SHA1", "HMAC-SHA256", "PLAINTEXT": the value of oauth_signature_method.
constexpr std::string_view SignatureMethodName(SignatureMethod method) {
  switch (method) {
    case SignatureMethod::HmacSha1:
      return "HMAC-SHA1";
    case SignatureMethod::HmacSha256:
      return "HMAC-SHA256";
    case SignatureMethod::Plaintext:
      return "PLAINTEXT";
  }
  return "HMAC-SHA1";  // not reached: every enumerator is handled above
}

}  // namespace pellix
